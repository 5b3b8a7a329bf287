// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <string>

#include "server/platform/listen_socket.h"

namespace vessor::platform {

bool PrepareExclusiveListenSocket(std::uintptr_t NativeSocket, std::string& Error) {
  // Winsock reads this option as a four-byte BOOL, so a C++ bool would be too short.
  BOOL on = TRUE;
  if (::setsockopt(static_cast<SOCKET>(NativeSocket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                   reinterpret_cast<const char*>(&on), sizeof on) != 0) {
    // Winsock reports its failures through WSAGetLastError, not errno, so the message carries that
    // number.
    Error =
        "setsockopt(SO_EXCLUSIVEADDRUSE) failed: WSA error " + std::to_string(::WSAGetLastError());
    return false;
  }
  return true;
}

}  // namespace vessor::platform
