/*
 * Sets SO_REUSEADDR with a single setsockopt call and turns a failure into errno's text; Error
 * stays untouched on success.
 */
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "server/platform/listen_socket.h"

namespace vessor::platform {

bool PrepareExclusiveListenSocket(std::uintptr_t NativeSocket, std::string& Error) {
  int on = 1;
  if (::setsockopt(static_cast<int>(NativeSocket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    Error = std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace vessor::platform
