// One accepted connection's socket for the HTTP listener (http_listener.h), and
// the way its operations run: first directly, without blocking, then, when one
// has to wait, on the listener's I/O thread.
//
// Ownership: a TStream is shared (std::shared_ptr) by the connection that
// reads or serves it and by the completion handlers of its operations, which
// may run after the connection has let go of it. It owns its descriptor: the
// descriptor closes once (CloseLocked), or with the stream when it was never
// closed.
//
// Threads and order: while the request comes in, only the I/O thread touches
// the stream (see http_listener_waiting.h). Then the connection's thread tries
// each socket operation itself, on the descriptor (the socket is
// non-blocking); only one that would have to wait goes to the I/O thread
// (RunFor), and the connection's thread waits for its end there. The I/O
// thread registers the socket with the I/O context (Registered) only when an
// operation has to wait: a request that has arrived whole at its accept is
// read, answered and closed without the I/O context hearing of the socket at
// all. SocketMutex keeps the direct operations apart from a close on the I/O
// thread (a stop, a time-out); while an operation waits on the I/O thread, the
// connection's thread touches nothing but the hand-over (Mutex). The two locks
// are never held together.
//
// Blocking: RunFor blocks the calling connection thread until its operation
// ends, at the latest at its deadline (the socket is then closed). Nothing else
// here blocks beyond one non-blocking system call under SocketMutex.
// Failures: operations report an error_code and never throw; an operation on a
// closed stream fails at once with operation_aborted, a late one with
// beast::error::timeout.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "server/platform/mutex.h"
#include "server/platform/socket_io.h"
#include "server/platform/thread_annotations.h"

namespace vessor::http_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using TClock = std::chrono::steady_clock;

inline TClock::time_point After(std::uint32_t Ms) {
  return TClock::now() + std::chrono::milliseconds(Ms);
}

error_code SystemError(int Code);
bool WouldBlock(const error_code& Ec);

struct TStream {
  // Native: an accepted socket that the I/O context does not know yet.
  TStream(asio::io_context& Io, std::uintptr_t Native, tcp Protocol)
      : Native(Native), Protocol(Protocol), Socket(Io), Timer(Io) {}
  // S: one the I/O context accepted, registered already.
  explicit TStream(tcp::socket S)
      : Native(static_cast<std::uintptr_t>(S.native_handle())),
        Protocol(tcp::v6()),
        Socket(std::move(S)),
        Timer(Socket.get_executor()),
        Registered(true) {}
  ~TStream() {
    if (!Closed && !Registered) platform::CloseSocket(Native);
  }
  TStream(const TStream&) = delete;
  TStream& operator=(const TStream&) = delete;

  TMutex SocketMutex;  // direct operations, registration and every close
  const std::uintptr_t Native;
  const tcp Protocol;
  // Holds Native once Registered; its asynchronous operations run on the I/O
  // thread, its close under SocketMutex.
  tcp::socket Socket;
  asio::steady_timer Timer;  // I/O thread only
  bool Registered GUARDED_BY(SocketMutex) = false;
  // Closed by a stop, a time-out or at the end: later operations fail at once.
  bool Closed GUARDED_BY(SocketMutex) = false;
  // I/O thread only.
  bool Pending = false;  // an operation runs
  bool TimerFired = false;
  std::uint64_t Op = 0;

  // Hand-over of an operation's outcome to the connection's thread.
  TMutex Mutex;
  std::condition_variable_any Cond;
  bool Done GUARDED_BY(Mutex) = false;
  error_code Result GUARDED_BY(Mutex);
};

void CloseLocked(TStream& S) REQUIRES(S.SocketMutex);
// I/O thread. Hands the socket to the I/O context, for an operation that has to wait.
error_code RegisterLocked(TStream& S) REQUIRES(S.SocketMutex);
error_code ShutdownLocked(TStream& S, platform::ESocketShutdown How) REQUIRES(S.SocketMutex);
// Takes SocketMutex and shuts down one or both directions.
error_code Shutdown(TStream& S, platform::ESocketShutdown How) EXCLUDES(S.SocketMutex);
// I/O thread only: closes the socket and cancels the timer's wait.
void CloseNow(TStream& S) EXCLUDES(S.SocketMutex);
// The connection's thread, with no operation waiting on the I/O thread: the
// timer has no wait left, so the socket alone closes.
void CloseDirect(TStream& S) EXCLUDES(S.SocketMutex);
// Any thread: closes the stream on the I/O thread; returns at once.
void CloseStream(const std::shared_ptr<TStream>& S);

// The connection's socket as Beast's synchronous stream algorithms need it,
// for the direct operations (SocketMutex held, not Closed): each call is one
// non-blocking system call, as on an Asio socket in non-blocking mode.
class TDirectSocket {
 public:
  explicit TDirectSocket(std::uintptr_t Native) : Native(Native) {}

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& Buffers, error_code& Ec) {
    Ec = {};
    for (auto it = asio::buffer_sequence_begin(Buffers); it != asio::buffer_sequence_end(Buffers);
         ++it) {
      asio::mutable_buffer b = *it;
      if (b.size() != 0) return ReadInto(b, Ec);
    }
    return 0;
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& Buffers) {
    error_code ec;
    const std::size_t n = read_some(Buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& Buffers, error_code& Ec) {
    Ec = {};
    platform::TSocketBuffer bufs[kMaxBuffers];
    std::size_t count = 0;
    for (auto it = asio::buffer_sequence_begin(Buffers);
         it != asio::buffer_sequence_end(Buffers) && count < kMaxBuffers; ++it) {
      asio::const_buffer b = *it;
      if (b.size() != 0) bufs[count++] = {b.data(), b.size()};
    }
    return count == 0 ? 0 : Send(bufs, count, Ec);
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& Buffers) {
    error_code ec;
    const std::size_t n = write_some(Buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  static constexpr std::size_t kMaxBuffers = 64;
  std::size_t ReadInto(asio::mutable_buffer B, error_code& Ec);
  std::size_t Send(const platform::TSocketBuffer* Bufs, std::size_t Count, error_code& Ec);

  std::uintptr_t Native;
};

// The parts of RunFor. The connection's thread readies the hand-over
// (BeginOperation) and waits for the outcome (AwaitOperation). On the I/O
// thread, ArmOperation registers the socket and arms the deadline (false with
// Failed when the operation cannot run); EndOperation ends what it armed; and
// FinishOperation hands the outcome over.
void BeginOperation(TStream& S) EXCLUDES(S.Mutex);
error_code AwaitOperation(TStream& S) EXCLUDES(S.Mutex);
bool ArmOperation(const std::shared_ptr<TStream>& S, TClock::time_point Deadline,
                  error_code& Failed) EXCLUDES(S->SocketMutex);
void EndOperation(TStream& S, error_code Ec) EXCLUDES(S.Mutex);
void FinishOperation(TStream& S, error_code Ec) EXCLUDES(S.Mutex);

// Runs one asynchronous socket operation on the I/O thread and waits for it, at
// most until Deadline. A late operation closes the socket and yields
// beast::error::timeout. Init(Handler) starts the operation on S->Socket.
template <class Initiate>
error_code RunFor(const std::shared_ptr<TStream>& S, TClock::time_point Deadline, Initiate&& Init) {
  BeginOperation(*S);
  asio::post(S->Timer.get_executor(), [S, Deadline, &Init] {
    error_code failed;
    if (!ArmOperation(S, Deadline, failed)) {
      FinishOperation(*S, failed);
      return;
    }
    Init([S](error_code Ec, std::size_t) { EndOperation(*S, Ec); });
  });
  return AwaitOperation(*S);
}

// Tries Direct(TDirectSocket&, error_code&) on this thread first; when it would
// block, the rest runs as RunFor(Init) on the I/O thread. Direct leaves its
// progress in the buffer, parser or serializer that Init continues from.
template <class Direct, class Initiate>
error_code RunDirectOrFor(const std::shared_ptr<TStream>& S, TClock::time_point Deadline,
                          Direct&& D, Initiate&& Init) {
  {
    TStream& s = *S;
    TMutexLock lock(s.SocketMutex);
    if (s.Closed) return asio::error::operation_aborted;
    error_code ec;
    TDirectSocket direct(s.Native);
    D(direct, ec);
    if (!WouldBlock(ec)) return ec;
  }
  return RunFor(S, Deadline, std::forward<Initiate>(Init));
}

}  // namespace vessor::http_detail
