/*
 * Widens the calling thread's GetLastError value, an unsigned DWORD, so never negative.
 */
#include <windows.h>

#include "server/platform/os_error.h"

namespace vessor::platform {

std::int64_t LastOsErrorCode() {
  return static_cast<std::int64_t>(GetLastError());
}

}  // namespace vessor::platform
