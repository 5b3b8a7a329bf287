/*
 * Turns the operating system's version numbers into a display name and a version text, and wraps
 * both with fixed architecture values in a JSON string. The numbers come from
 * platform::ReadOsVersion and pass through a step that can fail, a step that fills in fallback
 * texts, and the JSON builder. The result of the first GetSystemInfoJson call is kept for the life
 * of the process.
 */
#include "server/foundation/system_info.h"

#include <cstdio>
#include <exception>

#include "server/foundation/json_utils.h"
#include "server/platform/os_version.h"

namespace vessor {

std::string WindowsVersionName(std::uint32_t Major, std::uint32_t Build,
                               std::uint32_t ProductType) {
  if (ProductType == 1) {
    // Windows 11 still reports major version 10, so the build decides: 10 with 22000 is Windows
    // 11, 10 with 21999 is Windows 10.
    if (Major >= 10 && Build >= 22000) return "Windows 11";
    if (Major >= 10) return "Windows 10";
    return "Windows";
  }
  // The first match wins, so the thresholds must stay in falling order; 20348 fails this test and
  // passes the next.
  if (Build >= 26100) return "Windows Server 2025";
  if (Build >= 20348) return "Windows Server 2022";
  if (Build >= 17763) return "Windows Server 2019";
  return "Windows Server";
}

bool TryGetWindowsVersionInfo(std::string& Name, std::string& Version) {
  Name = "Windows";
  Version.clear();
  platform::TOsVersion v;
  if (!platform::ReadOsVersion(v)) return false;
  if (!v.IsWindows) {
    Name = v.SystemName;
    Version = v.Release.empty() ? "unknown" : v.Release;
    return true;
  }
  char buf[48];
  std::snprintf(buf, sizeof(buf), "%u.%u.%u", static_cast<unsigned>(v.Major),
                static_cast<unsigned>(v.Minor), static_cast<unsigned>(v.Build));
  Version = buf;
  Name = WindowsVersionName(v.Major, v.Build, v.ProductType);
  return true;
}

void GetWindowsVersionInfo(std::string& Name, std::string& Version) {
  if (!TryGetWindowsVersionInfo(Name, Version)) {
    Name = "Windows";
    Version = "unknown";
  }
}

std::string BuildSystemInfoJson() {
  std::string name, version;
  GetWindowsVersionInfo(name, version);
  TJson j = TJson::object();
  j["os_name"] = name;
  j["os_version"] = version;
  j["bitness"] = 64;
  j["architecture"] = "x86_64";
  j["target"] = "windows_x86_64";
  return DumpJson(j);
}

std::string GetSystemInfoJson() {
  // A local static is initialised once even when threads race here. The catch matters because an
  // initialiser that throws would run again at the next call.
  static const std::string cached = [] {
    try {
      return BuildSystemInfoJson();
    } catch (const std::exception&) {
      return std::string("{\"os_name\":\"unknown\",\"os_version\":\"unknown\"}");
    }
  }();
  return cached;
}

}  // namespace vessor
