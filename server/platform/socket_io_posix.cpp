/*
 * Wraps the Linux socket calls so that each gives its result or an errno value and raises nothing.
 * Accept, receive and send repeat a call that a signal interrupted and hand back any other error,
 * would-block included. They pass no flag against blocking, so they return at once only because
 * the socket itself is non-blocking; WaitSocketReadable is the one meant to wait.
 */
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "server/platform/socket_io.h"

namespace vessor::platform {

const bool kAcceptOutsideIoContext = true;

std::uintptr_t AcceptSocket(std::uintptr_t Listener, void* Address, std::size_t& AddressBytes,
                            int& Error) {
  for (;;) {
    // Set afresh for each try, because accept4 uses the length both as capacity and as result.
    socklen_t length = static_cast<socklen_t>(AddressBytes);
    // Both flags apply from the socket's creation, so a child process started by another thread
    // cannot inherit it in between.
    const int s = ::accept4(static_cast<int>(Listener), static_cast<sockaddr*>(Address), &length,
                            SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (s >= 0) {
      AddressBytes = length;
      return static_cast<std::uintptr_t>(s);
    }
    if (errno == EINTR) continue;
    Error = errno;
    return kInvalidSocket;
  }
}

std::ptrdiff_t ReceiveSome(std::uintptr_t NativeSocket, void* Data, std::size_t Size, int& Error) {
  for (;;) {
    const ssize_t n = ::recv(static_cast<int>(NativeSocket), Data, Size, 0);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    Error = errno;
    return -1;
  }
}

std::ptrdiff_t SendSome(std::uintptr_t NativeSocket, const TSocketBuffer* Buffers,
                        std::size_t Count, int& Error) {
  constexpr std::size_t kMaxBuffers = 64;
  iovec iov[kMaxBuffers];
  // Buffers past the 64th are left out of this call, so the count returned can be below the total
  // even when the socket had room; the caller has to go on from that count.
  if (Count > kMaxBuffers) Count = kMaxBuffers;
  for (std::size_t i = 0; i < Count; ++i) {
    iov[i].iov_base = const_cast<void*>(Buffers[i].Data);
    iov[i].iov_len = Buffers[i].Size;
  }
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = Count;
  for (;;) {
    const ssize_t n = ::sendmsg(static_cast<int>(NativeSocket), &msg, MSG_NOSIGNAL);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    Error = errno;
    return -1;
  }
}

bool ShutdownSocket(std::uintptr_t NativeSocket, ESocketShutdown How, int& Error) {
  if (::shutdown(static_cast<int>(NativeSocket),
                 How == ESocketShutdown::Send ? SHUT_WR : SHUT_RDWR) == 0)
    return true;
  Error = errno;
  return false;
}

void CloseSocket(std::uintptr_t NativeSocket) {
  // Not retried on EINTR: Linux has released the descriptor either way.
  ::close(static_cast<int>(NativeSocket));
}

ESocketWait WaitSocketReadable(std::uintptr_t NativeSocket, std::uint32_t TimeoutMs) {
  using TClock = std::chrono::steady_clock;
  const auto deadline = TClock::now() + std::chrono::milliseconds(TimeoutMs);
  int timeout = static_cast<int>(TimeoutMs);
  for (;;) {
    pollfd p{};
    p.fd = static_cast<int>(NativeSocket);
    p.events = POLLIN;
    const int n = ::poll(&p, 1, timeout);
    // poll reports a hang-up or a pending error unasked, so these also count as Readable and the
    // next ReceiveSome tells which it was. POLLNVAL means the descriptor is not open.
    if (n > 0) return (p.revents & POLLNVAL) != 0 ? ESocketWait::Failed : ESocketWait::Readable;
    if (n == 0) return ESocketWait::TimedOut;
    if (errno != EINTR) return ESocketWait::Failed;
    // A signal: wait out the rest only.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - TClock::now()).count();
    // Rounding up turns 0.4 ms left into 1, so the wait does not end before its deadline.
    if (left <= 0) return ESocketWait::TimedOut;
    timeout = static_cast<int>(left);
  }
}

}  // namespace vessor::platform
