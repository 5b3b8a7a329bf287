/*
 * Finds RtlGetVersion in ntdll.dll, has it fill a locally declared structure and copies four
 * numbers into Out. A failure at any step returns false, with Out already reset to its defaults.
 */
#include <windows.h>

#include "server/platform/os_version.h"

namespace vessor::platform {

namespace {

// RTL_OSVERSIONINFOEXW as RtlGetVersion fills it (284 bytes).
struct TRtlOsVersionInfoEx {
  ULONG dwOSVersionInfoSize;
  ULONG dwMajorVersion;
  ULONG dwMinorVersion;
  ULONG dwBuildNumber;
  ULONG dwPlatformId;
  WCHAR szCSDVersion[128];
  USHORT wServicePackMajor;
  USHORT wServicePackMinor;
  USHORT wSuiteMask;
  UCHAR wProductType;
  UCHAR wReserved;
};
// Five ULONGs (20 bytes), 128 WCHARs (256), three USHORTs (6) and two UCHARs (2) make 284, without
// padding.
static_assert(sizeof(TRtlOsVersionInfoEx) == 284, "RTL_OSVERSIONINFOEXW layout");

using TRtlGetVersion = LONG(WINAPI*)(TRtlOsVersionInfoEx*);

}  // namespace

bool ReadOsVersion(TOsVersion& Out) {
  Out = TOsVersion();
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  if (!ntdll) ntdll = ::LoadLibraryW(L"ntdll.dll");
  if (!ntdll) return false;
  FARPROC proc = ::GetProcAddress(ntdll, "RtlGetVersion");
  if (!proc) return false;
  auto rtlGetVersion = reinterpret_cast<TRtlGetVersion>(reinterpret_cast<void*>(proc));
  TRtlOsVersionInfoEx info{};
  // Must be set before the call: RtlGetVersion fills wProductType only when the size names the
  // extended structure.
  info.dwOSVersionInfoSize = sizeof(info);
  if (rtlGetVersion(&info) != 0) return false;
  Out.IsWindows = true;
  Out.Major = info.dwMajorVersion;
  Out.Minor = info.dwMinorVersion;
  Out.Build = info.dwBuildNumber;
  Out.ProductType = info.wProductType;
  return true;
}

}  // namespace vessor::platform
