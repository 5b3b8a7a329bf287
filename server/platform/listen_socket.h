// Socket options of a listening TCP socket, set between open and bind.
//
// The listener must own its port exclusively: a second listener on the same
// port fails to bind, and no SO_REUSEPORT-style sharing is ever enabled. Linux
// needs SO_REUSEADDR for that to coexist with a quick restart (connections of
// the previous run in TIME_WAIT would otherwise block the bind; a second
// listener is still refused); Windows needs SO_EXCLUSIVEADDRUSE, since its
// SO_REUSEADDR would let another socket take the port over.
//
// Any thread; does not block; returns false (with the system's error text in
// Error) when the option cannot be set.
#pragma once

#include <cstdint>
#include <string>

namespace vessor::platform {

// NativeSocket: the socket descriptor (Linux) or SOCKET handle (Windows).
bool PrepareExclusiveListenSocket(std::uintptr_t NativeSocket, std::string& Error);

}  // namespace vessor::platform
