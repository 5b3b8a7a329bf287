// Where the running executable lives.
//
// Both functions may be called from any thread, do not block and never raise;
// they return the empty text when the system cannot tell.
#pragma once

#include <string>

namespace vessor::platform {

// Full path of the running executable, UTF-8.
std::string ExecutablePath();
// Its folder, without a trailing path delimiter.
std::string ExecutableDir();

}  // namespace vessor::platform
