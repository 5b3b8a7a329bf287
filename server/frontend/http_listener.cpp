#include "server/frontend/http_listener.h"

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "server/foundation/logger.h"
#include "server/foundation/text_utils.h"
#include "server/platform/listen_socket.h"
#include "server/platform/thread.h"

namespace vessor {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// After a reply to a request whose body was not read, incoming bytes are read
// and dropped for this long before the socket closes: closing with unread data
// resets the connection, and the client could lose the reply.
constexpr std::uint32_t kLingerMs = 2000;
constexpr std::uint32_t kAcceptRetryMs = 250;

std::string FindHeader(const std::vector<THttpHeader>& Headers, std::string_view Name) {
  for (const auto& h : Headers)
    if (EqualsNoCase(h.Name, Name)) return h.Value;
  return {};
}

}  // namespace

std::string THttpRequest::Header(std::string_view Name) const {
  return FindHeader(Headers, Name);
}

std::string THttpResponse::Header(std::string_view Name) const {
  return FindHeader(Headers, Name);
}

void THttpResponse::SetHeader(const std::string& Name, const std::string& Value) {
  std::vector<THttpHeader> kept;
  for (auto& h : Headers)
    if (!EqualsNoCase(h.Name, Name)) kept.push_back(std::move(h));
  kept.push_back({Name, Value});
  Headers = std::move(kept);
}

std::string HttpReasonPhrase(int StatusCode) {
  switch (StatusCode) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Request Entity Too Large";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default: {
      auto text = http::obsolete_reason(static_cast<http::status>(StatusCode));
      return std::string(text.data(), text.size());
    }
  }
}

namespace {

using TClock = std::chrono::steady_clock;

// Where a connection stands; a stop closes at once the ones reading their
// request or lingering after their reply, and lets a handler finish and its
// reply be written.
enum class EPhase { Reading, Handler, Writing, Lingering };

// One accepted connection's socket and the operation in flight on it. The
// connection's thread first tries each socket operation itself, without
// blocking (the socket is non-blocking); only one that would have to wait goes
// to the I/O thread, and the connection's thread waits for its end there. A
// request that has arrived whole is thus read, answered and closed without a
// single hand-over between threads. SocketMutex keeps those direct operations
// apart from a stop's close on the I/O thread; while an operation waits on the
// I/O thread, the connection's thread touches nothing. Shared with the
// completion handlers, which may run after the connection's thread has let go
// of it.
struct TStream {
  explicit TStream(tcp::socket S) : Socket(std::move(S)), Timer(Socket.get_executor()) {}

  std::mutex SocketMutex;  // direct operations and CloseNow
  tcp::socket Socket;
  bool Closed = false;  // closed by a stop or at the end: later operations fail at once
  // I/O thread only.
  asio::steady_timer Timer;
  bool Pending = false;  // an operation runs
  bool TimerFired = false;
  std::uint64_t Op = 0;

  // Hand-over of an operation's outcome to the connection's thread.
  std::mutex Mutex;
  std::condition_variable Cond;
  bool Done = false;
  error_code Result;
};

// I/O thread only.
void CloseNow(TStream& S) {
  {
    std::lock_guard<std::mutex> lock(S.SocketMutex);
    S.Closed = true;
    error_code ignored;
    S.Socket.close(ignored);
  }
  S.Timer.cancel();
}

// The connection's thread, with no operation waiting on the I/O thread: the
// timer has no wait left, so the socket alone closes.
void CloseDirect(TStream& S) {
  std::lock_guard<std::mutex> lock(S.SocketMutex);
  S.Closed = true;
  error_code ignored;
  S.Socket.close(ignored);
}

bool WouldBlock(const error_code& Ec) {
  return Ec == asio::error::would_block || Ec == asio::error::try_again;
}

// Closes the stream on the I/O thread; returns at once.
void CloseStream(const std::shared_ptr<TStream>& S) {
  asio::post(S->Socket.get_executor(), [S] { CloseNow(*S); });
}

// Runs Fn on the I/O thread and waits for it.
template <class Fn>
void RunOnIo(const std::shared_ptr<TStream>& S, Fn&& F) {
  std::promise<void> done;
  asio::post(S->Socket.get_executor(), [&] {
    F(*S);
    done.set_value();
  });
  done.get_future().wait();
}

// Runs one asynchronous socket operation on the I/O thread and waits for it, at
// most until Deadline. A late operation closes the socket and yields
// beast::error::timeout.
template <class Initiate>
error_code RunFor(const std::shared_ptr<TStream>& S, TClock::time_point Deadline, Initiate&& Init) {
  {
    std::lock_guard<std::mutex> lock(S->Mutex);
    S->Done = false;
  }
  auto finish = [](TStream& St, error_code Ec) {
    std::lock_guard<std::mutex> lock(St.Mutex);
    St.Result = Ec;
    St.Done = true;
    St.Cond.notify_all();
  };
  asio::post(S->Socket.get_executor(), [S, Deadline, &Init, finish] {
    bool closed;
    {
      std::lock_guard<std::mutex> lock(S->SocketMutex);
      closed = S->Closed;
    }
    if (closed) {
      finish(*S, asio::error::operation_aborted);
      return;
    }
    const std::uint64_t op = ++S->Op;
    S->Pending = true;
    S->TimerFired = false;
    S->Timer.expires_at(Deadline);
    S->Timer.async_wait([S, op](const error_code& Ec) {
      if (Ec || !S->Pending || S->Op != op) return;
      S->TimerFired = true;
      error_code ignored;
      S->Socket.close(ignored);
    });
    Init([S, finish](error_code Ec, std::size_t) {
      S->Pending = false;
      S->Timer.cancel();
      finish(*S, S->TimerFired ? error_code(beast::error::timeout) : Ec);
    });
  });
  std::unique_lock<std::mutex> lock(S->Mutex);
  S->Cond.wait(lock, [&] { return S->Done; });
  return S->Result;
}

// Tries Direct(error_code&) on this thread first; when it would block, the
// rest runs as RunFor(Init) on the I/O thread. Direct leaves its progress in
// the buffer, parser or serializer that Init continues from.
template <class Direct, class Initiate>
error_code RunDirectOrFor(const std::shared_ptr<TStream>& S, TClock::time_point Deadline,
                          Direct&& D, Initiate&& Init) {
  {
    std::lock_guard<std::mutex> lock(S->SocketMutex);
    if (S->Closed) return asio::error::operation_aborted;
    error_code ec;
    D(ec);
    if (!WouldBlock(ec)) return ec;
  }
  return RunFor(S, Deadline, std::forward<Initiate>(Init));
}

TClock::time_point After(std::uint32_t Ms) {
  return TClock::now() + std::chrono::milliseconds(Ms);
}

// A connection thread. It serves one connection at a time; between connections
// it waits, idle, to be handed the next one (thread creation is the dearest
// part of a short connection), and ends after the idle time without one.
struct TConnection {
  platform::TThread Thread;
  std::condition_variable Wake;
  // Guarded by the listener's ConnMutex.
  std::shared_ptr<TStream> Stream;  // the connection being served, or none
  std::string Address;
  EPhase Phase = EPhase::Reading;
  bool HasWork = false;
  bool Exited = false;
  bool ThreadStarted = false;
};

// A request the parser refused, as opposed to one cut short by the client.
bool IsMalformed(const error_code& Ec) {
  return &Ec.category() == &http::make_error_code(http::error::bad_method).category() &&
         Ec != http::error::end_of_stream && Ec != http::error::partial_message;
}

std::string PeerAddress(const tcp::endpoint& Ep) {
  asio::ip::address a = Ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a.to_string();
}

}  // namespace

struct THttpListener::TImpl {
  THttpListenerOptions Options;
  THttpRequestHandler Handler;

  // Owner side (Start, Stop).
  std::mutex LifeMutex;
  bool Started = false;
  bool Stopped = false;
  std::uint16_t BoundPort = 0;

  // The one I/O context of the listener, run by IoThread from Start to the
  // destructor. The acceptor and the retry timer are touched only there.
  asio::io_context Io{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> Work;
  tcp::acceptor Acceptor{Io};
  asio::steady_timer RetryTimer{Io};
  tcp::endpoint AcceptedPeer;  // the peer of the accept in flight
  bool Closing = false;
  platform::TThread IoThread;

  mutable std::mutex ConnMutex;
  std::condition_variable ConnCond;
  std::list<std::unique_ptr<TConnection>> Workers;
  std::vector<TConnection*> IdleWorkers;
  std::map<std::string, std::size_t> PerAddress;  // connections being served, by address
  std::size_t Running = 0;                        // connections being served
  bool AcceptPaused = false;                      // at the cap: no accept is armed
  bool StopWorkers = false;

  void Bind();
  bool TryBind(const tcp::endpoint& Ep, bool DualStack, error_code& Ec, std::string& What);
  void ArmAccept();
  void OnAccept(const error_code& Ec, tcp::socket Socket);
  void RetryLater();
  void NewWorker(std::shared_ptr<TStream> Stream, const std::string& Address);
  void WorkerLoop(TConnection& W);
  void ReleaseSlot(const std::string& Address);  // ConnMutex held
  void ReapExited();
  bool AllExited() const;  // ConnMutex held
  bool EnterPhase(TConnection& W, EPhase Phase);
  void Serve(TConnection& W, const std::shared_ptr<TStream>& S);
  void ServeRequest(TConnection& W, const std::shared_ptr<TStream>& S);
  void WriteResponse(const std::shared_ptr<TStream>& S, THttpResponse& Res, bool HeadOnly);
  void WriteBare(TConnection& W, const std::shared_ptr<TStream>& S, int Status);
  void LingeringClose(TConnection& W, const std::shared_ptr<TStream>& S);
};

bool THttpListener::TImpl::TryBind(const tcp::endpoint& Ep, bool DualStack, error_code& Ec,
                                   std::string& What) {
  error_code ignored;
  Acceptor.close(ignored);
  What = "open";
  if (Acceptor.open(Ep.protocol(), Ec)) return false;
  std::string err;
  if (!platform::PrepareExclusiveListenSocket(static_cast<std::uintptr_t>(Acceptor.native_handle()),
                                              err)) {
    Acceptor.close(ignored);
    throw std::runtime_error("Cannot prepare the listening socket: " + err);
  }
  if (DualStack && Acceptor.set_option(asio::ip::v6_only(false), Ec)) return false;
  What = "bind";
  if (Acceptor.bind(Ep, Ec)) return false;
  What = "listen";
  if (Acceptor.listen(asio::socket_base::max_listen_connections, Ec)) return false;
  return true;
}

void THttpListener::TImpl::Bind() {
  const std::string port = std::to_string(Options.Port);
  error_code ec;
  std::string what;
  if (!Options.BindAddress.empty()) {
    asio::ip::address addr = asio::ip::make_address(Options.BindAddress, ec);
    if (ec) throw std::runtime_error("Invalid listen address '" + Options.BindAddress + "'");
    if (TryBind(tcp::endpoint(addr, Options.Port), false, ec, what)) return;
  } else {
    // Every interface: one dual-stack IPv6 socket; plain IPv4 where the host has no IPv6.
    if (TryBind(tcp::endpoint(tcp::v6(), Options.Port), true, ec, what)) return;
    bool noV6 = what == "open" || ec == asio::error::address_family_not_supported ||
                ec == boost::system::errc::address_not_available;
    if (noV6 && TryBind(tcp::endpoint(tcp::v4(), Options.Port), false, ec, what)) return;
  }
  error_code ignored;
  Acceptor.close(ignored);
  throw std::runtime_error("Cannot " + what + " HTTP port " + port + ": " + ec.message());
}

void THttpListener::TImpl::ArmAccept() {
  if (Closing) return;
  {
    std::lock_guard<std::mutex> lock(ConnMutex);
    if (Running >= std::max<std::size_t>(Options.MaxConnections, 1)) {
      // Resumed by the connection that ends next; the backlog holds the rest.
      AcceptPaused = true;
      return;
    }
  }
  // The accept itself gives the peer's address (no further call per connection).
  Acceptor.async_accept(AcceptedPeer, [this](const error_code& ec, tcp::socket socket) {
    OnAccept(ec, std::move(socket));
  });
}

void THttpListener::TImpl::RetryLater() {
  RetryTimer.expires_after(std::chrono::milliseconds(kAcceptRetryMs));
  RetryTimer.async_wait([this](const error_code& ec) {
    if (!ec) ArmAccept();
  });
}

void THttpListener::TImpl::NewWorker(std::shared_ptr<TStream> Stream, const std::string& Address) {
  auto owned = std::make_unique<TConnection>();
  TConnection* w = owned.get();
  {
    std::lock_guard<std::mutex> lock(ConnMutex);
    w->Stream = std::move(Stream);
    w->Address = Address;
    w->HasWork = true;
    Workers.push_back(std::move(owned));
  }
  try {
    w->Thread.Start([this, w](std::stop_token) { WorkerLoop(*w); });
  } catch (...) {
    std::lock_guard<std::mutex> lock(ConnMutex);
    Workers.remove_if([w](const std::unique_ptr<TConnection>& p) { return p.get() == w; });
    throw;
  }
  std::lock_guard<std::mutex> lock(ConnMutex);
  w->ThreadStarted = true;
}

void THttpListener::TImpl::OnAccept(const error_code& Ec, tcp::socket Socket) {
  if (Ec) {
    if (Closing || Ec == asio::error::operation_aborted) return;
    if (Ec == asio::error::connection_aborted || Ec == asio::error::connection_reset) {
      ArmAccept();
    } else {
      // Out of descriptors, for instance: try again shortly instead of spinning.
      LogWarn("HTTP accept failed: " + Ec.message());
      RetryLater();
    }
    return;
  }
  if (Closing) return;  // the socket closes as it goes
  const std::string address = PeerAddress(AcceptedPeer);
  auto stream = std::make_shared<TStream>(std::move(Socket));
  {
    // The connection's thread tries its operations without waiting (see TStream).
    error_code ignored;
    stream->Socket.non_blocking(true, ignored);
  }
  TConnection* idle = nullptr;
  bool overShare = false;
  {
    std::lock_guard<std::mutex> lock(ConnMutex);
    auto it = PerAddress.try_emplace(address, 0).first;
    overShare = it->second >= std::max<std::size_t>(Options.MaxConnectionsPerAddress, 1);
  }
  if (overShare) {
    // Over its share: closed at once, without a thread.
    CloseNow(*stream);
    ArmAccept();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(ConnMutex);
    ++PerAddress[address];
    ++Running;
    if (!IdleWorkers.empty()) {
      idle = IdleWorkers.back();
      IdleWorkers.pop_back();
      idle->Stream = stream;
      idle->Address = address;
      idle->Phase = EPhase::Reading;
      idle->HasWork = true;
    }
  }
  if (idle != nullptr) {
    idle->Wake.notify_one();
  } else {
    try {
      NewWorker(stream, address);
    } catch (const std::exception& e) {
      // Out of memory or threads: this client is turned away, later ones are tried.
      LogWarn(std::string("HTTP accept failed: ") + e.what());
      CloseNow(*stream);
      std::lock_guard<std::mutex> lock(ConnMutex);
      ReleaseSlot(address);
    }
  }
  ArmAccept();
}

void THttpListener::TImpl::ReleaseSlot(const std::string& Address) {
  auto it = PerAddress.find(Address);
  if (it != PerAddress.end() && --it->second == 0) PerAddress.erase(it);
  --Running;
  if (AcceptPaused && Running < std::max<std::size_t>(Options.MaxConnections, 1)) {
    AcceptPaused = false;
    asio::post(Io, [this] { ArmAccept(); });
  }
  ConnCond.notify_all();
}

void THttpListener::TImpl::WorkerLoop(TConnection& W) {
  std::unique_lock<std::mutex> lock(ConnMutex);
  for (;;) {
    const bool woken = W.Wake.wait_for(lock, std::chrono::milliseconds(Options.IdleThreadMs),
                                       [&] { return W.HasWork || StopWorkers; });
    if (W.HasWork) {
      W.HasWork = false;
      std::shared_ptr<TStream> stream = W.Stream;
      lock.unlock();
      Serve(W, stream);
      lock.lock();
      W.Stream.reset();
      ReleaseSlot(W.Address);
      if (StopWorkers) break;
      IdleWorkers.push_back(&W);
      continue;
    }
    if (StopWorkers || !woken) {
      IdleWorkers.erase(std::remove(IdleWorkers.begin(), IdleWorkers.end(), &W), IdleWorkers.end());
      break;
    }
  }
  W.Exited = true;
  ConnCond.notify_all();
  lock.unlock();
  // The thread is joined and freed on the I/O thread, not at the next accept.
  asio::post(Io, [this] { ReapExited(); });
}

bool THttpListener::TImpl::AllExited() const {
  for (const auto& w : Workers)
    if (!w->Exited || !w->ThreadStarted) return false;
  return true;
}

void THttpListener::TImpl::ReapExited() {
  std::list<std::unique_ptr<TConnection>> exited;
  {
    std::lock_guard<std::mutex> lock(ConnMutex);
    for (auto it = Workers.begin(); it != Workers.end();) {
      auto next = std::next(it);
      if ((*it)->Exited && (*it)->ThreadStarted) exited.splice(exited.end(), Workers, it);
      it = next;
    }
  }
  for (auto& w : exited) w->Thread.Join();
}

bool THttpListener::TImpl::EnterPhase(TConnection& W, EPhase Phase) {
  std::lock_guard<std::mutex> lock(ConnMutex);
  W.Phase = Phase;
  // A stop lets a handler finish and its reply go out; it waits for nothing else.
  return !(StopWorkers && (Phase == EPhase::Reading || Phase == EPhase::Lingering));
}

void THttpListener::TImpl::Serve(TConnection& W, const std::shared_ptr<TStream>& S) {
  try {
    if (EnterPhase(W, EPhase::Reading)) ServeRequest(W, S);
  } catch (const std::exception& e) {
    LogError(std::string("HTTP connection failed: ") + e.what());
  } catch (...) {
    LogError("HTTP connection failed");
  }
  // The descriptor goes back now.
  CloseDirect(*S);
}

void THttpListener::TImpl::ServeRequest(TConnection& W, const std::shared_ptr<TStream>& S) {
  const TClock::time_point requestDeadline = After(Options.RequestTimeoutMs);
  auto readDeadline = [&](std::uint32_t TimeoutMs) {
    return std::min(After(TimeoutMs), requestDeadline);
  };
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(Options.MaxHeaderBytes));
  // The body limit is applied once the header is known (below). Not boost::none:
  // Beast 1.74 compares the length against an empty optional and refuses.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());

  error_code ec = RunDirectOrFor(
      S, readDeadline(Options.HeaderTimeoutMs),
      [&](error_code& Ec) { http::read_header(S->Socket, buffer, parser, Ec); },
      [&](auto&& h) { http::async_read_header(S->Socket, buffer, parser, std::move(h)); });
  if (ec) {
    if (ec == http::error::header_limit) {
      WriteBare(W, S, 431);
      LingeringClose(W, S);
    } else if (IsMalformed(ec)) {
      WriteBare(W, S, 400);
      LingeringClose(W, S);
    }
    return;
  }

  THttpRequest req;
  {
    const auto& h = parser.get();
    req.Method = std::string(h.method_string());
    req.Url = std::string(h.target());
    for (const auto& f : h)
      req.Headers.push_back({std::string(f.name_string()), std::string(f.value())});
  }
  {
    std::lock_guard<std::mutex> lock(ConnMutex);
    req.RemoteAddress = W.Address;
  }

  const std::int64_t limit = Options.MaxBodyBytes;
  const auto declared = parser.content_length();
  if (limit > 0 && declared && *declared > static_cast<std::uint64_t>(limit)) {
    req.BodyTooLarge = true;
    req.BodyBytes = *declared;
  } else {
    if (limit > 0) parser.body_limit(static_cast<std::uint64_t>(limit));
    // HTTP/1.0 has no interim replies: an Expect there is ignored.
    if (!parser.is_done() && parser.get().version() >= 11 &&
        EqualsNoCase(req.Header("Expect"), "100-continue")) {
      static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      ec = RunFor(S, After(Options.WriteTimeoutMs), [&](auto&& h) {
        asio::async_write(S->Socket, asio::buffer(kContinue, sizeof kContinue - 1), std::move(h));
      });
      if (ec) return;
    }
    while (!parser.is_done()) {
      ec = RunDirectOrFor(
          S, readDeadline(Options.ReadTimeoutMs),
          [&](error_code& Ec) { http::read_some(S->Socket, buffer, parser, Ec); },
          [&](auto&& h) { http::async_read_some(S->Socket, buffer, parser, std::move(h)); });
      if (ec == http::error::body_limit) {
        // A chunk would pass the limit: the true length is unknown but larger.
        req.BodyTooLarge = true;
        req.BodyBytes = static_cast<std::uint64_t>(limit) + 1;
        break;
      }
      if (ec) {
        if (IsMalformed(ec)) {
          WriteBare(W, S, 400);
          LingeringClose(W, S);
        }
        return;  // otherwise a time-out, a stop, or the client went away
      }
    }
  }
  if (!req.BodyTooLarge) {
    req.Body = std::move(parser.get().body());
    req.BodyBytes = req.Body.size();
  }

  THttpResponse res;
  EnterPhase(W, EPhase::Handler);
  try {
    Handler(req, res);
  } catch (...) {
    res = THttpResponse{};
    res.StatusCode = 500;
  }
  EnterPhase(W, EPhase::Writing);
  WriteResponse(S, res, EqualsNoCase(req.Method, "HEAD"));
  if (req.BodyTooLarge || !parser.is_done()) {
    LingeringClose(W, S);
  } else {
    std::lock_guard<std::mutex> lock(S->SocketMutex);
    error_code ignored;
    S->Socket.shutdown(tcp::socket::shutdown_both, ignored);
  }
}

// Res's body moves into the message.
void THttpListener::TImpl::WriteResponse(const std::shared_ptr<TStream>& S, THttpResponse& Res,
                                         bool HeadOnly) {
  http::response<http::string_body> msg;
  msg.version(11);
  msg.result(static_cast<unsigned>(Res.StatusCode));
  msg.reason(HttpReasonPhrase(Res.StatusCode));
  if (!Res.ContentType.empty()) msg.set(http::field::content_type, Res.ContentType);
  for (const auto& h : Res.Headers) msg.insert(h.Name, h.Value);
  // Every connection closes after its one reply.
  if (Res.Header("Connection").empty()) msg.set(http::field::connection, "close");
  msg.body() = std::move(Res.Body);
  msg.prepare_payload();
  http::response_serializer<http::string_body> sr(msg);
  RunDirectOrFor(
      S, After(Options.WriteTimeoutMs),
      [&](error_code& Ec) {
        if (HeadOnly)
          http::write_header(S->Socket, sr, Ec);
        else
          http::write(S->Socket, sr, Ec);
      },
      [&](auto&& h) {
        if (HeadOnly)
          http::async_write_header(S->Socket, sr, std::move(h));
        else
          http::async_write(S->Socket, sr, std::move(h));
      });
}

void THttpListener::TImpl::WriteBare(TConnection& W, const std::shared_ptr<TStream>& S,
                                     int Status) {
  THttpResponse res;
  res.StatusCode = Status;
  EnterPhase(W, EPhase::Writing);
  WriteResponse(S, res, false);
}

void THttpListener::TImpl::LingeringClose(TConnection& W, const std::shared_ptr<TStream>& S) {
  if (!EnterPhase(W, EPhase::Lingering)) return;
  error_code ec;
  RunOnIo(S, [&](TStream& St) { St.Socket.shutdown(tcp::socket::shutdown_send, ec); });
  if (ec) return;
  const TClock::time_point deadline = After(kLingerMs);
  char scratch[16384];
  for (;;) {
    ec = RunFor(S, deadline,
                [&](auto&& h) { S->Socket.async_read_some(asio::buffer(scratch), std::move(h)); });
    if (ec) return;
  }
}

THttpListener::THttpListener(THttpListenerOptions Options, THttpRequestHandler Handler)
    : Impl(std::make_unique<TImpl>()) {
  Impl->Options = std::move(Options);
  Impl->Handler = std::move(Handler);
}

THttpListener::~THttpListener() {
  Stop();
  {
    std::unique_lock<std::mutex> lock(Impl->ConnMutex);
    Impl->ConnCond.wait(lock, [this] { return Impl->AllExited(); });
  }
  Impl->ReapExited();
  // Whatever the I/O thread still holds (a cancelled timer's wait) ends now.
  Impl->Work.reset();
  Impl->IoThread.Join();
}

void THttpListener::Start() {
  std::lock_guard<std::mutex> lock(Impl->LifeMutex);
  if (Impl->Started || Impl->Stopped)
    throw std::runtime_error("HTTP listener cannot be started twice");
  Impl->Bind();
  error_code ec;
  Impl->BoundPort = Impl->Acceptor.local_endpoint(ec).port();
  Impl->Work.emplace(Impl->Io.get_executor());
  Impl->ArmAccept();
  TImpl* impl = Impl.get();
  try {
    Impl->IoThread.Start([impl](std::stop_token) {
      // Handlers catch their own failures; this only keeps the loop alive.
      for (;;) {
        try {
          impl->Io.run();
          return;
        } catch (const std::exception& e) {
          LogError(std::string("HTTP accept loop failed: ") + e.what());
        }
      }
    });
  } catch (...) {
    error_code ignored;
    Impl->Acceptor.close(ignored);
    Impl->Work.reset();
    Impl->Io.run();  // completes the aborted accept
    throw;
  }
  Impl->Started = true;
}

std::uint16_t THttpListener::Port() const {
  return Impl->BoundPort;
}

void THttpListener::Stop() {
  bool running;
  {
    std::lock_guard<std::mutex> lock(Impl->LifeMutex);
    running = Impl->Started && !Impl->Stopped;
    Impl->Stopped = true;
  }
  if (running) {
    // Nobody listens any more once this returns.
    std::promise<void> closed;
    asio::post(Impl->Io, [this, &closed] {
      Impl->Closing = true;
      error_code ignored;
      Impl->Acceptor.close(ignored);
      Impl->RetryTimer.cancel();
      closed.set_value();
    });
    closed.get_future().wait();
  }
  // Idle connection threads end now, and connections that are not inside the
  // handler are closed; a dripping client never holds the stop.
  std::lock_guard<std::mutex> lock(Impl->ConnMutex);
  Impl->StopWorkers = true;
  for (auto& w : Impl->Workers) {
    if (w->Stream && (w->Phase == EPhase::Reading || w->Phase == EPhase::Lingering))
      CloseStream(w->Stream);
    w->Wake.notify_all();
  }
}

bool THttpListener::WaitForConnections(std::uint32_t TimeoutMs) {
  bool none;
  {
    std::unique_lock<std::mutex> lock(Impl->ConnMutex);
    none = Impl->ConnCond.wait_for(lock, std::chrono::milliseconds(TimeoutMs),
                                   [this] { return Impl->Running == 0; });
  }
  Impl->ReapExited();
  return none;
}

std::size_t THttpListener::ActiveConnections() const {
  std::lock_guard<std::mutex> lock(Impl->ConnMutex);
  return Impl->Running;
}

std::size_t THttpListener::ConnectionThreads() const {
  std::lock_guard<std::mutex> lock(Impl->ConnMutex);
  std::size_t alive = 0;
  for (const auto& w : Impl->Workers)
    if (!w->Exited) ++alive;
  return alive;
}

}  // namespace vessor
