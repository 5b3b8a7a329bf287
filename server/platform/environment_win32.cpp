// windows.h must come before the other system headers.
#include <windows.h>

#include <shellapi.h>

#include <string>

#include "server/platform/environment.h"
#include "server/platform/fs_path.h"

namespace vessor::platform {

// GetEnvironmentVariableW reads the process block itself (which children inherit);
// the C runtime's copy can lag behind SetEnvironmentVariableW.
std::string GetEnv(const std::string& Name) {
  std::wstring name = Utf8ToWide(Name);
  DWORD size = ::GetEnvironmentVariableW(name.c_str(), nullptr, 0);
  while (size > 0) {
    std::wstring buffer(size, L'\0');
    DWORD got = ::GetEnvironmentVariableW(name.c_str(), buffer.data(), size);
    if (got == 0) return std::string();
    if (got < size) {
      buffer.resize(got);
      return WideToUtf8(buffer);
    }
    size = got;  // the variable grew between the two calls
  }
  return std::string();
}

bool SetEnv(const std::string& Name, const std::string& Value) {
  return ::SetEnvironmentVariableW(Utf8ToWide(Name).c_str(), Utf8ToWide(Value).c_str()) != 0;
}

bool UnsetEnv(const std::string& Name) {
  if (::SetEnvironmentVariableW(Utf8ToWide(Name).c_str(), nullptr) != 0) return true;
  return ::GetLastError() == ERROR_ENVVAR_NOT_FOUND;
}

std::vector<std::string> CommandLineArguments(int, char**) {
  std::vector<std::string> args;
  int count = 0;
  LPWSTR* list = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (!list) return args;
  for (int i = 1; i < count; ++i) args.push_back(WideToUtf8(list[i]));
  ::LocalFree(list);
  return args;
}

}  // namespace vessor::platform
