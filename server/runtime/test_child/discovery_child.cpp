// The discovery helper as the discovery tests start it: the same child entry
// point the server's main program calls first. The environment variable
// VESSOR_DISCOVERY_CHILD_MODE makes it misbehave the way a broken helper would:
//   garbage        writes a line that is not an envelope and exits
//   silent         writes nothing and exits
//   hang           writes nothing and sleeps for a minute
//   preamble       writes a text line, then runs the helper
//   stderr-flood   writes 1 MiB to standard error, then runs the helper
//   report:PATH    writes what it inherited to PATH, then runs the helper
//   gate:DIR       leaves a file of its own in DIR, waits (at most a minute) for
//                  DIR/release to exist, then runs the helper
// Anything else (or nothing) runs the helper as it is.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "server/platform/environment.h"
#include "server/runtime/discovery.h"

namespace {

namespace fs = std::filesystem;

// "stdin_eof=1 stdin=/dev/null stderr=/dev/null extra=none" where the system lists
// its descriptors under /proc; "stdin_eof=1 fds=unknown" elsewhere (on Windows,
// also under Wine, where /proc is the emulator's own). extra names every
// descriptor past the standard three, with its target.
std::string InheritedReport() {
  const bool eof = std::fgetc(stdin) == EOF;
  std::string report = std::string("stdin_eof=") + (eof ? "1" : "0");
  const fs::path fdDir = "/proc/self/fd";
  std::error_code ec;
  if (fs::path::preferred_separator != '/' || !fs::is_directory(fdDir, ec))
    return report + " fds=unknown";
  report += " stdin=" + fs::read_symlink(fdDir / "0", ec).string();
  report += " stderr=" + fs::read_symlink(fdDir / "2", ec).string();
  std::string extra;
  for (const auto& entry : fs::directory_iterator(fdDir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name == "0" || name == "1" || name == "2") continue;
    const std::string target = fs::read_symlink(entry.path(), ec).string();
    // The listing's own descriptor points back into /proc.
    if (target.rfind("/proc/", 0) == 0) continue;
    extra += (extra.empty() ? "" : ",") + name + "->" + target;
  }
  return report + " extra=" + (extra.empty() ? "none" : extra);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = vessor::platform::CommandLineArguments(argc, argv);
  const std::string mode = vessor::platform::GetEnv("VESSOR_DISCOVERY_CHILD_MODE");
  if (mode == "garbage") {
    std::fputs("discovery went wrong\n", stdout);
    return 0;
  }
  if (mode == "silent") return 0;
  if (mode == "hang") {
    std::this_thread::sleep_for(std::chrono::minutes(1));
    return 0;
  }
  if (mode == "preamble") {
    std::fputs("driver says hello\n", stdout);
    std::fflush(stdout);
  }
  if (mode == "stderr-flood") {
    const std::string block(64 * 1024, 'e');
    for (int i = 0; i < 16; ++i) std::fwrite(block.data(), 1, block.size(), stderr);
    std::fflush(stderr);
  }
  if (mode.rfind("gate:", 0) == 0) {
    const fs::path dir = fs::u8path(mode.substr(5));
    std::ofstream(dir / ("started-" + std::to_string(std::random_device{}()))) << "x";
    std::error_code ec;
    for (int i = 0; i < 3000 && !fs::exists(dir / "release", ec); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (mode.rfind("report:", 0) == 0) {
    const std::string report = InheritedReport();  // before the report file is open
    std::ofstream(mode.substr(7)) << report << "\n";
  }
  if (std::optional<int> code = vessor::HandleDiscoveryHelperMode(args)) return *code;
  std::fputs("not started as a discovery helper\n", stdout);
  return 2;
}
