/*
 * Answers from uname and from the version macros compiled into the program; no version resource is
 * read from a file.
 */
#include <sys/utsname.h>

#include "pppservice/platform/system_info.h"
#include "server/platform/paths.h"

namespace quellmark::platform {

namespace {
std::string Machine() {
  utsname u{};
  if (::uname(&u) != 0) return std::string();
  return u.machine;
}
}  // namespace

TFileVersion ReadFileVersion(const std::string& FileName) {
  TFileVersion v;
  // FileName must equal ExecutablePath() character for character: another spelling of the same
  // path gives all zeros, as an empty name does.
  if (FileName.empty() || FileName != vessor::platform::ExecutablePath()) return v;
  v.Major = QUELLMARK_VERSION_MAJOR;
  v.Minor = QUELLMARK_VERSION_MINOR;
  v.Release = QUELLMARK_VERSION_RELEASE;
  v.Build = QUELLMARK_VERSION_BUILD;
  return v;
}

std::string OsDescription() {
  utsname u{};
  if (::uname(&u) != 0) return "unknown";
  return std::string(u.sysname) + " " + u.release + " " + u.version;
}

std::string OsArchitecture() {
  const std::string m = Machine();
  if (m == "x86_64") return "Intel X64";
  // Takes i386 to i686 alike: "i686" has four characters, starts with 'i' and ends in "86".
  if (m.size() == 4 && m[0] == 'i' && m.substr(2) == "86") return "Intel X86";
  if (m == "aarch64" || m == "arm64") return "ARM64";
  if (m.rfind("arm", 0) == 0) return "ARM32";
  return m;
}

bool IsNativeArm64() {
  const std::string m = Machine();
  return m == "aarch64" || m == "arm64";
}

}  // namespace quellmark::platform
