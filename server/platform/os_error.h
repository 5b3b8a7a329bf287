// The calling thread's last operating-system error code, as diagnostics show
// it (errno on POSIX systems, GetLastError on Windows). Any thread; never blocks
// and never fails; reading it changes nothing.
#pragma once

#include <cstdint>

namespace vessor::platform {

std::int64_t LastOsErrorCode();

}  // namespace vessor::platform
