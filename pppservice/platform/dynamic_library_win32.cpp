/*
 * Loads a DLL from a UTF-8 path, finds its exports and expands short path names, converting to
 * wide text for the system calls.
 */
#include <windows.h>

#include <vector>

#include "pppservice/platform/dynamic_library.h"
#include "server/platform/fs_path.h"
#include "server/platform/service_host.h"

namespace quellmark::platform {

std::string SkelbyLibraryFileName() {
  return "skelby.dll";
}

void* LoadDynamicLibrary(const std::string& Path, std::string& Error) {
  std::wstring wide = vessor::platform::Utf8Path(Path).wstring();
  HMODULE module = ::LoadLibraryW(wide.c_str());
  // The error code is read straight after the failed load, before another system call can replace
  // it.
  if (!module) Error = vessor::platform::SystemErrorText(::GetLastError());
  return reinterpret_cast<void*>(module);
}

void* FindLibraryExport(void* Library, const char* Name) {
  if (!Library) return nullptr;
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(Library), Name));
}

std::string LongPathName(const std::string& Path) {
  std::wstring wide = vessor::platform::Utf8Path(Path).wstring();
  // The link library's folder is bounded as the service framework bounds it.
  std::vector<wchar_t> buffer(512);
  DWORD n = ::GetLongPathNameW(wide.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
  // Zero means failure, and a count at or above the buffer size means the result did not fit. Both
  // give the path back unchanged; 511 characters is the longest that fits.
  if (n == 0 || n >= buffer.size()) return Path;
  return vessor::platform::PathToUtf8(std::filesystem::path(std::wstring(buffer.data(), n)));
}

}  // namespace quellmark::platform
