// What the log header tells about the program and the machine: a file's
// version numbers, the operating system in one line, its architecture, and
// whether the machine is natively ARM64.
//
// Any thread; each call blocks briefly; none raises.
#pragma once

#include <cstdint>
#include <string>

namespace quellmark::platform {

struct TFileVersion {
  std::uint32_t Major = 0;
  std::uint32_t Minor = 0;
  std::uint32_t Release = 0;
  std::uint32_t Build = 0;
};

// The four numbers of a file's fixed version information; all zero when it has
// none. Windows reads the file's version resource; elsewhere only the running
// executable has one: the numbers of this build.
TFileVersion ReadFileVersion(const std::string& FileName);

// One line: the system's name, version, build and service pack where it has one.
std::string OsDescription();
// "Intel X86", "Intel X64", "ARM32" or "ARM64"; another machine's own name.
std::string OsArchitecture();
// True on a native ARM64 machine (Windows: IsWow64Process2, looked up by name).
bool IsNativeArm64();

}  // namespace quellmark::platform
