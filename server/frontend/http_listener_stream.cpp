/*
 * Takes one socket operation through its wait on the I/O thread and back to the connection's
 * thread. BeginOperation clears Done, ArmOperation registers the socket and starts the deadline,
 * and the completion passes through EndOperation to FinishOperation, which wakes AwaitOperation. A
 * deadline that expires closes the socket, and the completion this forces is reported as a
 * time-out.
 */
#include "server/frontend/http_listener_stream.h"

namespace vessor::http_detail {

error_code SystemError(int Code) {
  return error_code(Code, asio::error::get_system_category());
}

bool WouldBlock(const error_code& Ec) {
  return Ec == asio::error::would_block || Ec == asio::error::try_again;
}

void CloseLocked(TStream& S) {
  if (S.Closed) return;
  S.Closed = true;
  // Once registered, Socket owns the descriptor, and closing through it also aborts its pending
  // operations; before that Socket is empty and only Native can be closed.
  if (S.Registered) {
    error_code ignored;
    S.Socket.close(ignored);
  } else {
    platform::CloseSocket(S.Native);
  }
}

error_code RegisterLocked(TStream& S) {
  error_code ec;
  if (!S.Registered) {
    S.Socket.assign(S.Protocol, static_cast<tcp::socket::native_handle_type>(S.Native), ec);
    // Stays false when assign fails, so a later close still goes to Native.
    if (!ec) S.Registered = true;
  }
  return ec;
}

error_code ShutdownLocked(TStream& S, platform::ESocketShutdown How) {
  if (S.Closed) return asio::error::bad_descriptor;
  int err = 0;
  if (!platform::ShutdownSocket(S.Native, How, err)) return SystemError(err);
  return {};
}

error_code Shutdown(TStream& S, platform::ESocketShutdown How) {
  TMutexLock lock(S.SocketMutex);
  return ShutdownLocked(S, How);
}

void CloseNow(TStream& S) {
  {
    TMutexLock lock(S.SocketMutex);
    CloseLocked(S);
  }
  S.Timer.cancel();
}

void CloseDirect(TStream& S) {
  TMutexLock lock(S.SocketMutex);
  CloseLocked(S);
}

void CloseStream(const std::shared_ptr<TStream>& S) {
  asio::post(S->Timer.get_executor(), [S] { CloseNow(*S); });
}

void BeginOperation(TStream& S) {
  TMutexLock lock(S.Mutex);
  // Must precede the post: a Done left from the previous operation would let AwaitOperation return
  // its old Result.
  S.Done = false;
}

error_code AwaitOperation(TStream& S) {
  TMutexLock lock(S.Mutex);
  S.Cond.wait(S.Mutex, [&] {
    S.Mutex.AssertHeld();
    return S.Done;
  });
  return S.Result;
}

bool ArmOperation(const std::shared_ptr<TStream>& S, TClock::time_point Deadline,
                  error_code& Failed) {
  {
    TStream& s = *S;
    TMutexLock lock(s.SocketMutex);
    Failed = s.Closed ? error_code(asio::error::operation_aborted) : RegisterLocked(s);
  }
  if (Failed) return false;
  const std::uint64_t op = ++S->Op;
  S->Pending = true;
  S->TimerFired = false;
  S->Timer.expires_at(Deadline);
  S->Timer.async_wait([S, op](const error_code& Ec) {
    // Cancelling cannot recall a wait already queued as expired: if wait 4 runs while operation 5
    // is pending, 4 != 5 keeps it from closing the socket.
    if (Ec || !S->Pending || S->Op != op) return;
    S->TimerFired = true;
    TStream& s = *S;
    TMutexLock lock(s.SocketMutex);
    CloseLocked(s);
  });
  return true;
}

void EndOperation(TStream& S, error_code Ec) {
  S.Pending = false;
  S.Timer.cancel();
  // TimerFired outranks even a success, since the socket is closed by then.
  FinishOperation(S, S.TimerFired ? error_code(beast::error::timeout) : Ec);
}

void FinishOperation(TStream& S, error_code Ec) {
  TMutexLock lock(S.Mutex);
  S.Result = Ec;
  S.Done = true;
  S.Cond.notify_all();
}

std::size_t TDirectSocket::ReadInto(asio::mutable_buffer B, error_code& Ec) {
  int err = 0;
  const std::ptrdiff_t n = platform::ReceiveSome(Native, B.data(), B.size(), err);
  if (n < 0) {
    Ec = SystemError(err);
    return 0;
  }
  // read_some passes no empty buffer, so zero bytes means the peer ended its sending side.
  if (n == 0) Ec = asio::error::eof;
  return static_cast<std::size_t>(n);
}

std::size_t TDirectSocket::Send(const platform::TSocketBuffer* Bufs, std::size_t Count,
                                error_code& Ec) {
  int err = 0;
  const std::ptrdiff_t n = platform::SendSome(Native, Bufs, Count, err);
  if (n < 0) {
    Ec = SystemError(err);
    return 0;
  }
  return static_cast<std::size_t>(n);
}

}  // namespace vessor::http_detail
