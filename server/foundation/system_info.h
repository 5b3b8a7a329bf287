// The operating system the server runs on, as the JSON object of the device
// traffic-log headers. Any thread; nothing here raises.
#pragma once

#include <cstdint>
#include <string>

namespace vessor {

// Name and version of the running system. On Windows the name comes from the
// version numbers (see WindowsVersionName) and the version is "major.minor.build";
// on other systems from uname (system name and release). False when the system
// cannot tell; Name is then "Windows" and Version empty.
bool TryGetWindowsVersionInfo(std::string& Name, std::string& Version);
// The same, falling back to "Windows" and "unknown".
void GetWindowsVersionInfo(std::string& Name, std::string& Version);
// Display name for Windows version numbers; ProductType 1 is a workstation.
std::string WindowsVersionName(std::uint32_t Major, std::uint32_t Build, std::uint32_t ProductType);

// {"os_name":..,"os_version":..,"bitness":64,"architecture":"x86_64","target":"windows_x86_64"}
std::string BuildSystemInfoJson();
// BuildSystemInfoJson computed once per process.
std::string GetSystemInfoJson();

}  // namespace vessor
