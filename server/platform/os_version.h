// The operating system's version numbers.
//
// ReadOsVersion may be called from any thread; it does not block and never
// raises: it returns false when the version cannot be read. On Windows it calls
// RtlGetVersion (looked up in ntdll.dll at run time, so no manifest can make the
// system lie about its version) and fills the numbers; elsewhere it fills the
// system name and release from uname.
#pragma once

#include <cstdint>
#include <string>

namespace vessor::platform {

struct TOsVersion {
  bool IsWindows = false;  // true: Major, Minor, Build and ProductType are set
  std::uint32_t Major = 0;
  std::uint32_t Minor = 0;
  std::uint32_t Build = 0;
  std::uint32_t ProductType = 0;  // 1 = workstation, 2 = domain controller, 3 = server
  std::string SystemName;         // other systems: uname's sysname, e.g. "Linux"
  std::string Release;            // other systems: uname's release
};

bool ReadOsVersion(TOsVersion& Out);

}  // namespace vessor::platform
