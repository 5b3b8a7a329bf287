#include "server/frontend/http_listener.h"

#include <algorithm>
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
#include <limits>
#include <list>
#include <mutex>
#include <stdexcept>

#include "server/foundation/logger.h"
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

char LowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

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

// A connection thread with its own io_context, so that it runs its socket
// operations with deadlines and nothing else. It serves one connection at a
// time; between connections it waits, idle, to be handed the next one (thread
// creation is the dearest part of a short connection), and ends after
// kIdleThreadMs without one. There is never a fixed number: a connection that
// finds no idle thread gets a new one.
struct TConnection {
  enum class EState { Armed, Busy, Idle, Exited };

  asio::io_context Io{1};
  tcp::socket Socket{Io};
  platform::TThread Thread;
  std::condition_variable Wake;
  // Guarded by the listener's ConnMutex.
  EState State = EState::Armed;  // Armed: the next accept completes into Socket
  bool HasWork = false;
  bool ThreadStarted = false;
};

constexpr std::uint32_t kIdleThreadMs = 60000;

// Runs one asynchronous socket operation to completion on the connection's
// thread, at most TimeoutMs. A late operation closes the socket and yields
// beast::error::timeout.
template <class Initiate>
error_code RunFor(TConnection& c, std::chrono::steady_clock::time_point Deadline, Initiate&& init) {
  bool done = false;
  error_code result;
  init([&](error_code ec, std::size_t) {
    result = ec;
    done = true;
  });
  c.Io.restart();
  while (!done)
    if (c.Io.run_one_until(Deadline) == 0) break;
  if (done) return result;
  error_code ignored;
  c.Socket.close(ignored);
  c.Io.restart();
  c.Io.run();
  return beast::error::timeout;
}

template <class Initiate>
error_code RunFor(TConnection& c, std::uint32_t TimeoutMs, Initiate&& init) {
  return RunFor(c, std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs),
                std::forward<Initiate>(init));
}

// A request the parser refused, as opposed to one cut short by the client.
bool IsMalformed(const error_code& Ec) {
  return &Ec.category() == &http::make_error_code(http::error::bad_method).category() &&
         Ec != http::error::end_of_stream && Ec != http::error::partial_message;
}

std::string PeerAddress(tcp::socket& s) {
  error_code ec;
  tcp::endpoint ep = s.remote_endpoint(ec);
  if (ec) return {};
  asio::ip::address a = ep.address();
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

  // Accept side: touched only by the accept thread once it runs.
  asio::io_context AcceptIo{1};
  tcp::acceptor Acceptor{AcceptIo};
  asio::steady_timer RetryTimer{AcceptIo};
  bool Closing = false;
  platform::TThread AcceptThread;

  mutable std::mutex ConnMutex;
  std::condition_variable ConnCond;
  std::list<std::unique_ptr<TConnection>> Workers;
  std::vector<TConnection*> IdleWorkers;
  std::size_t Running = 0;  // connections being served
  bool StopWorkers = false;

  void Bind();
  bool TryBind(const tcp::endpoint& Ep, bool DualStack, error_code& Ec, std::string& What);
  void ArmAccept();
  void OnAccept(TConnection* W, const error_code& Ec);
  void RetryLater();
  TConnection* NewWorker();
  void WorkerLoop(TConnection& W);
  void ReapExited();
  bool AllExited() const;  // ConnMutex held
  void StopAccepting();
  void Serve(TConnection& C);
  void ServeRequest(TConnection& C);
  void WriteResponse(TConnection& C, const THttpResponse& Res, bool HeadOnly);
  void WriteBare(TConnection& C, int Status);
  void LingeringClose(TConnection& C);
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
  TConnection* w = nullptr;
  {
    std::lock_guard<std::mutex> lock(ConnMutex);
    if (!IdleWorkers.empty()) {
      w = IdleWorkers.back();
      IdleWorkers.pop_back();
      w->State = TConnection::EState::Armed;
    }
  }
  if (w == nullptr) {
    try {
      w = NewWorker();
    } catch (const std::exception& e) {
      // Out of descriptors, memory or threads: try again shortly instead of spinning.
      LogWarn(std::string("HTTP accept failed: ") + e.what());
      RetryLater();
      return;
    }
  }
  Acceptor.async_accept(w->Socket, [this, w](const error_code& ec) { OnAccept(w, ec); });
}

void THttpListener::TImpl::RetryLater() {
  RetryTimer.expires_after(std::chrono::milliseconds(kAcceptRetryMs));
  RetryTimer.async_wait([this](const error_code& ec) {
    if (!ec) ArmAccept();
  });
}

TConnection* THttpListener::TImpl::NewWorker() {
  auto owned = std::make_unique<TConnection>();
  TConnection* w = owned.get();
  {
    std::lock_guard<std::mutex> lock(ConnMutex);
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
  return w;
}

void THttpListener::TImpl::OnAccept(TConnection* W, const error_code& Ec) {
  ReapExited();
  if (!Ec) {
    {
      std::lock_guard<std::mutex> lock(ConnMutex);
      W->HasWork = true;
      W->State = TConnection::EState::Busy;
      ++Running;
    }
    W->Wake.notify_one();
    ArmAccept();
    return;
  }
  {
    error_code ignored;
    W->Socket.close(ignored);
    std::lock_guard<std::mutex> lock(ConnMutex);
    W->State = TConnection::EState::Idle;
    IdleWorkers.push_back(W);
  }
  W->Wake.notify_one();
  if (Closing || Ec == asio::error::operation_aborted) return;
  if (Ec == asio::error::connection_aborted || Ec == asio::error::connection_reset) {
    ArmAccept();
  } else {
    LogWarn("HTTP accept failed: " + Ec.message());
    RetryLater();
  }
}

void THttpListener::TImpl::WorkerLoop(TConnection& W) {
  using EState = TConnection::EState;
  std::unique_lock<std::mutex> lock(ConnMutex);
  for (;;) {
    bool woken = W.Wake.wait_for(lock, std::chrono::milliseconds(kIdleThreadMs), [&] {
      return W.HasWork || (W.State == EState::Idle && StopWorkers);
    });
    if (W.HasWork) {
      W.HasWork = false;
      lock.unlock();
      Serve(W);
      lock.lock();
      --Running;
      ConnCond.notify_all();
      if (StopWorkers) break;
      W.State = EState::Idle;
      IdleWorkers.push_back(&W);
      continue;
    }
    // An armed thread waits for its accept; an idle one ends on stop or after
    // its idle time.
    if (W.State == EState::Idle && (StopWorkers || !woken)) {
      IdleWorkers.erase(std::remove(IdleWorkers.begin(), IdleWorkers.end(), &W), IdleWorkers.end());
      break;
    }
  }
  W.State = EState::Exited;
  ConnCond.notify_all();
}

bool THttpListener::TImpl::AllExited() const {
  for (const auto& w : Workers)
    if (w->State != TConnection::EState::Exited || !w->ThreadStarted) return false;
  return true;
}

void THttpListener::TImpl::ReapExited() {
  std::list<std::unique_ptr<TConnection>> exited;
  {
    std::lock_guard<std::mutex> lock(ConnMutex);
    for (auto it = Workers.begin(); it != Workers.end();) {
      auto next = std::next(it);
      if ((*it)->State == TConnection::EState::Exited && (*it)->ThreadStarted)
        exited.splice(exited.end(), Workers, it);
      it = next;
    }
  }
  for (auto& w : exited) w->Thread.Join();
}

void THttpListener::TImpl::Serve(TConnection& C) {
  try {
    ServeRequest(C);
  } catch (const std::exception& e) {
    LogError(std::string("HTTP connection failed: ") + e.what());
  } catch (...) {
    LogError("HTTP connection failed");
  }
  error_code ignored;
  C.Socket.close(ignored);
}

void THttpListener::TImpl::ServeRequest(TConnection& C) {
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(Options.MaxHeaderBytes));
  // The body limit is applied once the header is known (below). Not boost::none:
  // Beast 1.74 compares the length against an empty optional and refuses.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());

  error_code ec = RunFor(C, Options.HeaderTimeoutMs, [&](auto&& h) {
    http::async_read_header(C.Socket, buffer, parser, std::move(h));
  });
  if (ec) {
    if (ec == http::error::header_limit) {
      WriteBare(C, 431);
      LingeringClose(C);
    } else if (IsMalformed(ec)) {
      WriteBare(C, 400);
      LingeringClose(C);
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
  req.RemoteAddress = PeerAddress(C.Socket);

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
      ec = RunFor(C, Options.WriteTimeoutMs, [&](auto&& h) {
        asio::async_write(C.Socket, asio::buffer(kContinue, sizeof kContinue - 1), std::move(h));
      });
      if (ec) return;
    }
    while (!parser.is_done()) {
      ec = RunFor(C, Options.ReadTimeoutMs,
                  [&](auto&& h) { http::async_read_some(C.Socket, buffer, parser, std::move(h)); });
      if (ec == http::error::body_limit) {
        // A chunk would pass the limit: the true length is unknown but larger.
        req.BodyTooLarge = true;
        req.BodyBytes = static_cast<std::uint64_t>(limit) + 1;
        break;
      }
      if (ec) {
        if (IsMalformed(ec)) {
          WriteBare(C, 400);
          LingeringClose(C);
        }
        return;  // otherwise a time-out or the client went away
      }
    }
  }
  if (!req.BodyTooLarge) {
    req.Body = std::move(parser.get().body());
    req.BodyBytes = req.Body.size();
  }

  THttpResponse res;
  try {
    Handler(req, res);
  } catch (...) {
    res = THttpResponse{};
    res.StatusCode = 500;
  }
  WriteResponse(C, res, EqualsNoCase(req.Method, "HEAD"));
  if (req.BodyTooLarge || !parser.is_done()) {
    LingeringClose(C);
  } else {
    error_code ignored;
    C.Socket.shutdown(tcp::socket::shutdown_both, ignored);
  }
}

void THttpListener::TImpl::WriteResponse(TConnection& C, const THttpResponse& Res, bool HeadOnly) {
  http::response<http::string_body> msg;
  msg.version(11);
  msg.result(static_cast<unsigned>(Res.StatusCode));
  msg.reason(HttpReasonPhrase(Res.StatusCode));
  if (!Res.ContentType.empty()) msg.set(http::field::content_type, Res.ContentType);
  for (const auto& h : Res.Headers) msg.insert(h.Name, h.Value);
  // Every connection closes after its one reply.
  if (Res.Header("Connection").empty()) msg.set(http::field::connection, "close");
  msg.body() = Res.Body;
  msg.prepare_payload();
  http::response_serializer<http::string_body> sr(msg);
  RunFor(C, Options.WriteTimeoutMs, [&](auto&& h) {
    if (HeadOnly)
      http::async_write_header(C.Socket, sr, std::move(h));
    else
      http::async_write(C.Socket, sr, std::move(h));
  });
}

void THttpListener::TImpl::WriteBare(TConnection& C, int Status) {
  THttpResponse res;
  res.StatusCode = Status;
  WriteResponse(C, res, false);
}

void THttpListener::TImpl::LingeringClose(TConnection& C) {
  error_code ec;
  C.Socket.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLingerMs);
  char scratch[16384];
  for (;;) {
    ec = RunFor(C, deadline,
                [&](auto&& h) { C.Socket.async_read_some(asio::buffer(scratch), std::move(h)); });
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
}

void THttpListener::Start() {
  std::lock_guard<std::mutex> lock(Impl->LifeMutex);
  if (Impl->Started || Impl->Stopped)
    throw std::runtime_error("HTTP listener cannot be started twice");
  Impl->Bind();
  error_code ec;
  Impl->BoundPort = Impl->Acceptor.local_endpoint(ec).port();
  Impl->ArmAccept();
  TImpl* impl = Impl.get();
  try {
    Impl->AcceptThread.Start([impl](std::stop_token) {
      // Handlers catch their own failures; this only keeps the loop alive.
      for (;;) {
        try {
          impl->AcceptIo.run();
          return;
        } catch (const std::exception& e) {
          LogError(std::string("HTTP accept loop failed: ") + e.what());
        }
      }
    });
  } catch (...) {
    error_code ignored;
    Impl->Acceptor.close(ignored);
    Impl->AcceptIo.run();  // completes the aborted accept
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
  if (running) Impl->StopAccepting();
  // Idle connection threads end now, busy ones after their connection.
  std::lock_guard<std::mutex> lock(Impl->ConnMutex);
  Impl->StopWorkers = true;
  for (auto& w : Impl->Workers) w->Wake.notify_all();
}

void THttpListener::TImpl::StopAccepting() {
  asio::post(AcceptIo, [this] {
    Closing = true;
    error_code ignored;
    Acceptor.close(ignored);
    RetryTimer.cancel();
  });
  AcceptThread.Join();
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

}  // namespace vessor
