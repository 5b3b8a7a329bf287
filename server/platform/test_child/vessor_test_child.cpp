// A small program that the process tests start. Its first argument chooses
// what it does:
//   args A B ...      prints each argument on a line of its own
//   write N CODE      writes N bytes ('a'..'z' repeated) and exits with CODE
//   sleep MS          prints "sleeping", then sleeps MS milliseconds
//   close-sleep MS    prints "closing", closes its standard output, sleeps MS
//   fds [HANDLE]      prints what it inherited (see Report)
//   mark [PATH]       waits for PATH.go, then writes the report to PATH
//   echo              writes "err" to standard error, then "in: LINE" for every
//                     line of standard input, and "end" at the end of input
// Without arguments it does "mark" with PATH = its own path + ".mark".
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

#ifdef _WIN32
std::string Kind(DWORD Which) {
  HANDLE h = ::GetStdHandle(Which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return "none";
  switch (::GetFileType(h)) {
    case FILE_TYPE_CHAR:
      return "null";  // the null device or a console
    case FILE_TYPE_PIPE:
      return "pipe";
    default:
      return "other";
  }
}

// "stdin=K stdout=K stderr=K extra=none|HANDLE session=- pid=N": HANDLE is the value
// the parent made inheritable, listed when it is valid here.
std::string Report(const std::string& Handle) {
  std::string extra = "none";
  if (!Handle.empty()) {
    HANDLE h = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::stoull(Handle)));
    DWORD flags = 0;
    if (::GetHandleInformation(h, &flags)) extra = Handle;
  }
  return "stdin=" + Kind(STD_INPUT_HANDLE) + " stdout=" + Kind(STD_OUTPUT_HANDLE) +
         " stderr=" + Kind(STD_ERROR_HANDLE) + " extra=" + extra +
         " session=- pid=" + std::to_string(::GetCurrentProcessId());
}

void CloseStdout() {
  std::fclose(stdout);
  ::CloseHandle(::GetStdHandle(STD_OUTPUT_HANDLE));
}
#else
std::string Kind(int Fd) {
  struct stat st {};
  if (::fstat(Fd, &st) != 0) return "none";
  struct stat null {};
  if (S_ISCHR(st.st_mode) && ::stat("/dev/null", &null) == 0 && st.st_rdev == null.st_rdev)
    return "null";
  if (S_ISFIFO(st.st_mode)) return "pipe";
  return "other";
}

// "stdin=K stdout=K stderr=K extra=none|FD,FD session=new|same pid=N": every open
// descriptor past the standard three is listed.
std::string Report(const std::string&) {
  std::string extra;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      int fd = std::atoi(entry->d_name);
      if (fd <= 2 || fd == ::dirfd(dir)) continue;
      extra += (extra.empty() ? "" : ",") + std::to_string(fd);
    }
    ::closedir(dir);
  }
  return "stdin=" + Kind(0) + " stdout=" + Kind(1) + " stderr=" + Kind(2) +
         " extra=" + (extra.empty() ? "none" : extra) +
         " session=" + (::getsid(0) == ::getpid() ? "new" : "same") +
         " pid=" + std::to_string(::getpid());
}

void CloseStdout() {
  std::fclose(stdout);
  ::close(1);
}
#endif

int Mark(const std::string& Path) {
  namespace fs = std::filesystem;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(Path + ".go")) {
    if (std::chrono::steady_clock::now() > deadline) return 3;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Taken before the mark file is opened, which would otherwise be listed.
  const std::string report = Report("");
  {
    std::ofstream out(Path + ".tmp", std::ios::binary);
    out << report;
  }
  // Renamed into place, so the test never reads a half-written mark.
  std::error_code ec;
  fs::rename(Path + ".tmp", Path, ec);
  return ec ? 4 : 0;
}

void Sleep(const char* Ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(Ms)));
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  // Byte for byte on every platform: no CR before each LF.
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  const std::vector<std::string> args(argv + 1, argv + argc);
  const std::string mode = args.empty() ? "mark" : args[0];
  if (mode == "args") {
    for (std::size_t i = 1; i < args.size(); ++i) std::printf("%s\n", args[i].c_str());
    return 0;
  }
  if (mode == "write" && args.size() == 3) {
    const long n = std::atol(args[1].c_str());
    std::string text;
    for (long i = 0; i < n; ++i) text += static_cast<char>('a' + i % 26);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return std::atoi(args[2].c_str());
  }
  if (mode == "sleep" && args.size() == 2) {
    std::printf("sleeping\n");
    std::fflush(stdout);
    Sleep(args[1].c_str());
    return 0;
  }
  if (mode == "close-sleep" && args.size() == 2) {
    std::printf("closing\n");
    std::fflush(stdout);
    CloseStdout();
    Sleep(args[1].c_str());
    return 0;
  }
  if (mode == "fds") {
    std::printf("%s\n", Report(args.size() > 1 ? args[1] : "").c_str());
    return 0;
  }
  if (mode == "echo") {
    std::fputs("err\n", stderr);
    std::fflush(stderr);
    char line[256];
    while (std::fgets(line, sizeof line, stdin)) {
      std::string text(line);
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      std::printf("in: %s\n", text.c_str());
      std::fflush(stdout);
    }
    std::printf("end\n");
    return 0;
  }
  if (mode == "mark") return Mark(args.size() > 1 ? args[1] : std::string(argv[0]) + ".mark");
  std::fprintf(stderr, "unknown mode\n");
  return 2;
}
