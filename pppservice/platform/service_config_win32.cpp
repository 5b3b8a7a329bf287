/*
 * Queries the service's configuration in two steps, size first and then data, and cuts the
 * program's path out of the command line.
 */
#include <windows.h>

#include <vector>

#include "pppservice/platform/service_config.h"
#include "server/platform/fs_path.h"

namespace quellmark::platform {

std::string InstalledServiceExecutable(const std::string& Name) {
  SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!manager) return std::string();
  std::string result;
  std::wstring name = vessor::platform::Utf8Path(Name).wstring();
  SC_HANDLE service = ::OpenServiceW(manager, name.c_str(), SERVICE_QUERY_CONFIG);
  if (service) {
    DWORD needed = 0;
    ::QueryServiceConfigW(service, nullptr, 0, &needed);
    // The query without a buffer is expected to fail and report the bytes it needs; zero means
    // there is nothing to fetch.
    if (needed > 0) {
      std::vector<unsigned char> buffer(needed);
      auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
      if (::QueryServiceConfigW(service, config, needed, &needed) && config->lpBinaryPathName)
        result = vessor::platform::PathToUtf8(std::filesystem::path(config->lpBinaryPathName));
    }
    ::CloseServiceHandle(service);
  }
  ::CloseServiceHandle(manager);
  if (!result.empty() && result.front() == '"') {
    // For "C:\a.exe" -s the closing quote is at 9, so 8 characters are taken from position 1. An
    // unquoted command line is returned whole.
    std::size_t close = result.find('"', 1);
    result = result.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  }
  return result;
}

}  // namespace quellmark::platform
