/*
 * Builds the EOSError message from the code's number and system text, and keeps Code.
 */
#include <string>

#include "server/platform/service_host.h"

namespace vessor::platform {

EOSError::EOSError(std::uint32_t Code)
    : std::runtime_error("System error, (OS Code " + std::to_string(Code) + "):\r\n" +
                         SystemErrorText(Code)),
      Code(Code) {}

}  // namespace vessor::platform
