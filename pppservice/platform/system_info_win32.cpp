/*
 * Reads a file's version resource and asks Windows about itself and its processor. The queries
 * hold no shared state and need no order among themselves. A failed lookup ends in zeros, a plain
 * word or false, so a log header can still be written.
 */
#include <windows.h>

#include <vector>

#include "pppservice/platform/system_info.h"
#include "server/platform/fs_path.h"
#include "server/platform/os_version.h"

namespace quellmark::platform {

TFileVersion ReadFileVersion(const std::string& FileName) {
  TFileVersion v;
  std::wstring name = vessor::platform::Utf8Path(FileName).wstring();
  DWORD ignored = 0;
  DWORD size = ::GetFileVersionInfoSizeW(name.c_str(), &ignored);
  if (size == 0) return v;
  std::vector<unsigned char> data(size);
  if (!::GetFileVersionInfoW(name.c_str(), 0, size, data.data())) return v;
  VS_FIXEDFILEINFO* info = nullptr;
  UINT length = 0;
  if (!::VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&info), &length) || !info ||
      length < sizeof(VS_FIXEDFILEINFO))
    return v;
  // Each 32-bit half packs two 16-bit numbers, the more significant one on top: 0x00020005 in
  // dwFileVersionMS gives Major 2 and Minor 5. info points into data, so the numbers are copied
  // out before the buffer goes.
  v.Major = HIWORD(info->dwFileVersionMS);
  v.Minor = LOWORD(info->dwFileVersionMS);
  v.Release = HIWORD(info->dwFileVersionLS);
  v.Build = LOWORD(info->dwFileVersionLS);
  return v;
}

std::string OsDescription() {
  vessor::platform::TOsVersion os;
  if (!vessor::platform::ReadOsVersion(os)) return "Windows";
  std::string text = "Windows " + std::to_string(os.Major) + "." + std::to_string(os.Minor) +
                     " (Build " + std::to_string(os.Build) + ")";
  if (os.ProductType > 1) text += " Server";
  return text;
}

std::string OsArchitecture() {
  // The native call reports the machine's processor even to a 32-bit program under WOW64, where
  // GetSystemInfo would describe the emulated one.
  SYSTEM_INFO info{};
  ::GetNativeSystemInfo(&info);
  switch (info.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_INTEL:
      return "Intel X86";
    case PROCESSOR_ARCHITECTURE_AMD64:
      return "Intel X64";
    case PROCESSOR_ARCHITECTURE_ARM:
      return "ARM32";
    case 12:  // PROCESSOR_ARCHITECTURE_ARM64
      return "ARM64";
    default:
      return "unknown";
  }
}

bool IsNativeArm64() {
  using TIsWow64Process2 = BOOL(WINAPI*)(HANDLE, USHORT*, USHORT*);
  // GetModuleHandleW adds no reference to the module, so there is nothing to free.
  HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
  if (!kernel) return false;
  auto fn = reinterpret_cast<TIsWow64Process2>(
      reinterpret_cast<void*>(::GetProcAddress(kernel, "IsWow64Process2")));
  if (!fn) return false;
  USHORT process = 0, native = 0;
  if (!fn(::GetCurrentProcess(), &process, &native)) return false;
  return native == 0xAA64;
}

}  // namespace quellmark::platform
