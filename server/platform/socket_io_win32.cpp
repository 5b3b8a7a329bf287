// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <climits>

#include "server/platform/socket_io.h"

namespace vessor::platform {

const bool kAcceptOutsideIoContext = false;

// Without an accept4 on Windows, the non-blocking mode and the inheritance flag are set in
// separate steps after the accept. A socket that cannot be made non-blocking is closed and
// reported as a failure, because the receive and send functions here rely on that mode.
// AddressBytes changes only on success.
std::uintptr_t AcceptSocket(std::uintptr_t Listener, void* Address, std::size_t& AddressBytes,
                            int& Error) {
  int length = static_cast<int>(AddressBytes);
  const SOCKET s =
      ::accept(static_cast<SOCKET>(Listener), static_cast<sockaddr*>(Address), &length);
  if (s == INVALID_SOCKET) {
    Error = ::WSAGetLastError();
    return kInvalidSocket;
  }
  u_long on = 1;
  if (::ioctlsocket(s, FIONBIO, &on) != 0) {
    // Read before closesocket, which may replace the thread's last error.
    Error = ::WSAGetLastError();
    ::closesocket(s);
    return kInvalidSocket;
  }
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  AddressBytes = static_cast<std::size_t>(length);
  return static_cast<std::uintptr_t>(s);
}

std::ptrdiff_t ReceiveSome(std::uintptr_t NativeSocket, void* Data, std::size_t Size, int& Error) {
  // recv takes its size as an int, so a larger request is cut to INT_MAX and simply yields fewer
  // bytes. Signals do not interrupt Winsock calls, so no retry loop is needed.
  const int n = ::recv(static_cast<SOCKET>(NativeSocket), static_cast<char*>(Data),
                       static_cast<int>(Size > INT_MAX ? INT_MAX : Size), 0);
  if (n != SOCKET_ERROR) return n;
  Error = ::WSAGetLastError();
  return -1;
}

std::ptrdiff_t SendSome(std::uintptr_t NativeSocket, const TSocketBuffer* Buffers,
                        std::size_t Count, int& Error) {
  constexpr std::size_t kMaxBuffers = 64;
  WSABUF bufs[kMaxBuffers];
  // At most 64 buffers go out in one call; the caller goes on from the count returned.
  if (Count > kMaxBuffers) Count = kMaxBuffers;
  for (std::size_t i = 0; i < Count; ++i) {
    bufs[i].buf = static_cast<char*>(const_cast<void*>(Buffers[i].Data));
    bufs[i].len = static_cast<ULONG>(Buffers[i].Size > ULONG_MAX ? ULONG_MAX : Buffers[i].Size);
  }
  DWORD sent = 0;
  // With no overlapped structure this is an ordinary synchronous send: sent is filled in on return
  // and, on a non-blocking socket, may be less than the buffers hold.
  if (::WSASend(static_cast<SOCKET>(NativeSocket), bufs, static_cast<DWORD>(Count), &sent, 0,
                nullptr, nullptr) == 0)
    return static_cast<std::ptrdiff_t>(sent);
  Error = ::WSAGetLastError();
  return -1;
}

bool ShutdownSocket(std::uintptr_t NativeSocket, ESocketShutdown How, int& Error) {
  if (::shutdown(static_cast<SOCKET>(NativeSocket),
                 How == ESocketShutdown::Send ? SD_SEND : SD_BOTH) == 0)
    return true;
  Error = ::WSAGetLastError();
  return false;
}

void CloseSocket(std::uintptr_t NativeSocket) {
  ::closesocket(static_cast<SOCKET>(NativeSocket));
}

ESocketWait WaitSocketReadable(std::uintptr_t NativeSocket, std::uint32_t TimeoutMs) {
  WSAPOLLFD p{};
  p.fd = static_cast<SOCKET>(NativeSocket);
  // Normal data; WSAPoll refuses flags it does not support (POLLPRI) outright.
  p.events = POLLRDNORM;
  const int n = ::WSAPoll(&p, 1, static_cast<INT>(TimeoutMs));
  // A hang-up or a pending error is reported unasked and also counts as Readable; the next
  // ReceiveSome tells which it was.
  if (n > 0) return (p.revents & POLLNVAL) != 0 ? ESocketWait::Failed : ESocketWait::Readable;
  if (n == 0) return ESocketWait::TimedOut;
  return ESocketWait::Failed;
}

}  // namespace vessor::platform
