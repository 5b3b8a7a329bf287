// Direct operations on TCP sockets, outside any I/O context.
//
// The HTTP listener's connection threads read and write their own
// non-blocking socket here, and hand to the I/O thread only an operation that
// would have to wait; a socket that never waits is thus never registered with
// the I/O context (on Linux, each registration is two system calls and wakes
// the I/O thread on every change of the socket's state). The connection
// threads also wait here a short while for bytes a client is about to send.
//
// Every function: any thread; NativeSocket is the socket descriptor (Linux) or
// SOCKET handle (Windows), owned by the caller, who keeps it open while a call
// runs on it (closing it from another thread meanwhile does not end a wait
// early, and its number may be reused). Failures return the system's error
// code in Error (errno, or WSAGetLastError): in Asio's system category it
// compares equal to Asio's errors (asio::error::would_block and so on).
#pragma once

#include <cstddef>
#include <cstdint>

namespace vessor::platform {

inline constexpr std::uintptr_t kInvalidSocket = ~std::uintptr_t{0};

// Whether the I/O context can wait for a listening socket to become readable,
// so that its connections can be accepted here (AcceptSocket). Linux's reactor
// can; Windows' completion ports cannot, so there a listener accepts through
// the I/O context itself.
extern const bool kAcceptOutsideIoContext;

// Accepts one waiting connection from the non-blocking listening socket
// Listener, without blocking. The new socket is non-blocking and not inherited
// by child processes. The peer's address goes to Address (AddressBytes: its
// capacity in, its length out). kInvalidSocket on failure; Error is the
// would-block code when no connection waits.
std::uintptr_t AcceptSocket(std::uintptr_t Listener, void* Address, std::size_t& AddressBytes,
                            int& Error);

// Receives at most Size bytes without blocking. Returns the count (0: the peer
// ended its stream), or -1 with Error (the would-block code when none waits).
std::ptrdiff_t ReceiveSome(std::uintptr_t NativeSocket, void* Data, std::size_t Size, int& Error);

struct TSocketBuffer {
  const void* Data;
  std::size_t Size;
};
// Sends from Count buffers in order, as much as the socket takes without
// blocking (never a signal for a closed peer). Returns the count sent, or -1
// with Error.
std::ptrdiff_t SendSome(std::uintptr_t NativeSocket, const TSocketBuffer* Buffers,
                        std::size_t Count, int& Error);

enum class ESocketShutdown { Send, Both };
// Ends the sending side (and with Both the receiving side) of the connection.
bool ShutdownSocket(std::uintptr_t NativeSocket, ESocketShutdown How, int& Error);

// Closes the socket; never blocks (no lingering is set) and never fails in a
// way the caller could mend.
void CloseSocket(std::uintptr_t NativeSocket);

enum class ESocketWait {
  Readable,  // bytes to read, the peer's end of stream, or a pending error
  TimedOut,
  Failed,  // not a socket any more, or the wait itself failed
};
// Waits until the socket has something to read, at most TimeoutMs (0: only
// looks). Blocks the caller meanwhile.
ESocketWait WaitSocketReadable(std::uintptr_t NativeSocket, std::uint32_t TimeoutMs);

}  // namespace vessor::platform
