/*
 * Widens the calling thread's errno to 64 bits without clearing it.
 */
#include <cerrno>

#include "server/platform/os_error.h"

namespace vessor::platform {

std::int64_t LastOsErrorCode() {
  return errno;
}

}  // namespace vessor::platform
