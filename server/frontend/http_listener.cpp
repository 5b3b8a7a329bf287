#include "server/frontend/http_listener.h"

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/status.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>

#include "server/foundation/logger.h"
#include "server/frontend/http_listener_budget.h"
#include "server/frontend/http_listener_serving.h"
#include "server/frontend/http_listener_stream.h"
#include "server/frontend/http_listener_waiting.h"
#include "server/platform/listen_socket.h"
#include "server/platform/mutex.h"
#include "server/platform/socket_io.h"
#include "server/platform/thread.h"
#include "server/platform/thread_annotations.h"
#include "server/text/text_utils.h"

namespace vessor {

using namespace http_detail;
namespace http = beast::http;

namespace {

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

std::string PeerAddress(const tcp::endpoint& Ep) {
  asio::ip::address a = Ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a.to_string();
}

}  // namespace

// The listener's own part: the listening socket and its accept loop on the one
// I/O context, the connections' admission (the caps), and the owner's calls.
// The waiting connections and the connection threads are the parts of
// http_listener_waiting.h and http_listener_serving.h.
struct THttpListener::TImpl {
  TImpl(THttpListenerOptions O, THttpRequestHandler H)
      : Options(std::move(O)),
        Handler(std::move(H)),
        Budget(Options),
        Pool(Options, Handler, Budget, Io, [this] { ArmAccept(); }),
        Waiting(Options, Budget, Pool) {}

  const THttpListenerOptions Options;
  const THttpRequestHandler Handler;

  // Owner side (Start, Stop).
  TMutex LifeMutex;
  bool Started GUARDED_BY(LifeMutex) = false;
  bool Stopped GUARDED_BY(LifeMutex) = false;
  std::uint16_t BoundPort = 0;  // written by Start before it returns

  // The one I/O context of the listener, run by IoThread from Start to the
  // destructor. The acceptor and the retry timer are touched only there.
  asio::io_context Io{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> Work;
  tcp::acceptor Acceptor{Io};
  asio::steady_timer RetryTimer{Io};
  tcp::endpoint AcceptedPeer;  // the peer of the accept in flight
  tcp ListenProtocol = tcp::v4();
  bool Closing = false;
  platform::TThread IoThread;

  // Request bodies, working memory and replies in flight (made with Options).
  TInFlightBudget Budget;
  // The connection threads, and the count of connections held.
  THttpConnectionPool Pool;
  // Connections whose request is still coming in. I/O thread only.
  TWaitingConnections Waiting;

  void Bind();
  bool TryBind(const tcp::endpoint& Ep, bool DualStack, error_code& Ec, std::string& What);
  void StartIoThread();
  void ArmAccept();
  bool AtConnectionCap();
  void AcceptWaiting();
  // Accepts outside the I/O context; false once the loop is to wait or end.
  bool AcceptOne();
  void OnAcceptFailed(const error_code& Ec);
  void OnAccept(const error_code& Ec, tcp::socket Socket);
  void Admit(std::shared_ptr<TStream> Stream, const std::string& Address);
  void RetryLater();
  // On the I/O thread: nobody is accepted any more, no waiting request is handed on.
  void CloseListening();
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
  // Accepting outside the I/O context must not block it when a client has gone meanwhile.
  if (platform::kAcceptOutsideIoContext && Acceptor.non_blocking(true, Ec)) return false;
  ListenProtocol = Ep.protocol();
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

void THttpListener::TImpl::StartIoThread() {
  TImpl* impl = this;
  IoThread.Start([impl](std::stop_token) {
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
}

bool THttpListener::TImpl::AtConnectionCap() {
  const std::size_t cap = std::max<std::size_t>(Options.MaxConnections, 1);
  // Below the cap as this thread sees it is below it: only this thread raises it.
  if (Pool.Held() < cap) return false;
  // A newcomer takes the place of a waiting one.
  if (!Waiting.Empty()) return false;
  return Pool.PauseAcceptAtCap(cap);
}

void THttpListener::TImpl::ArmAccept() {
  if (Closing || AtConnectionCap()) return;
  if (platform::kAcceptOutsideIoContext) {
    AcceptWaiting();
    return;
  }
  // The accept itself gives the peer's address (no further call per connection).
  Acceptor.async_accept(AcceptedPeer, [this](const error_code& ec, tcp::socket socket) {
    OnAccept(ec, std::move(socket));
  });
}

// Accepts a connection that waits, then waits for the next one. The I/O
// context's own accept would register every socket with it at once; here a
// socket is registered only when an operation on it has to wait (see TStream).
// After a connection no second accept is tried: arming the wait makes the
// reactor look at the listener's state afresh, so one that came meanwhile
// completes the wait at once.
void THttpListener::TImpl::AcceptWaiting() {
  if (!AcceptOne()) return;
  Acceptor.async_wait(tcp::acceptor::wait_read, [this](const error_code& Ec) {
    if (Ec)
      OnAcceptFailed(Ec);
    else
      AcceptWaiting();
  });
}

bool THttpListener::TImpl::AcceptOne() {
  for (;;) {
    if (Closing || AtConnectionCap()) return false;
    tcp::endpoint peer;
    std::size_t length = peer.capacity();
    int err = 0;
    const std::uintptr_t native = platform::AcceptSocket(
        static_cast<std::uintptr_t>(Acceptor.native_handle()), peer.data(), length, err);
    if (native == platform::kInvalidSocket) {
      const error_code ec = SystemError(err);
      if (ec == asio::error::connection_aborted || ec == asio::error::connection_reset) continue;
      if (WouldBlock(ec)) return true;
      OnAcceptFailed(ec);
      return false;
    }
    peer.resize(length);
    Admit(std::make_shared<TStream>(Io, native, ListenProtocol), PeerAddress(peer));
    return !(Closing || AtConnectionCap());
  }
}

void THttpListener::TImpl::OnAcceptFailed(const error_code& Ec) {
  if (Closing || Ec == asio::error::operation_aborted) return;
  if (Ec == asio::error::connection_aborted || Ec == asio::error::connection_reset) {
    ArmAccept();
  } else {
    // Out of descriptors, for instance: try again shortly instead of spinning.
    LogWarn("HTTP accept failed: " + Ec.message());
    RetryLater();
  }
}

void THttpListener::TImpl::RetryLater() {
  RetryTimer.expires_after(std::chrono::milliseconds(kAcceptRetryMs));
  RetryTimer.async_wait([this](const error_code& ec) {
    if (!ec) ArmAccept();
  });
}

void THttpListener::TImpl::OnAccept(const error_code& Ec, tcp::socket Socket) {
  if (Ec) {
    OnAcceptFailed(Ec);
    return;
  }
  if (Closing) return;  // the socket closes as it goes
  const std::string address = PeerAddress(AcceptedPeer);
  {
    // The connection's thread tries its operations without waiting (see TStream).
    error_code ignored;
    Socket.non_blocking(true, ignored);
  }
  Admit(std::make_shared<TStream>(std::move(Socket)), address);
  ArmAccept();
}

void THttpListener::TImpl::Admit(std::shared_ptr<TStream> Stream, const std::string& Address) {
  if (Pool.OverAddressShare(Address)) {
    // Over its share: closed at once, without a thread.
    CloseNow(*Stream);
    return;
  }
  // At the cap, the waiting connection furthest behind the pace gives way.
  // (With none waiting, only an accept already under way comes here: it takes
  // one place above the cap rather than be turned away.)
  if (Pool.Held() >= std::max<std::size_t>(Options.MaxConnections, 1)) Waiting.DropFurthestBehind();
  // Only this thread raises the counts: the share checked above still holds.
  Pool.AddSlot(Address);
  Waiting.Start(std::move(Stream), Address);
}

void THttpListener::TImpl::CloseListening() {
  Closing = true;
  error_code ignored;
  Acceptor.close(ignored);
  RetryTimer.cancel();
  // A request still coming in is never handed on now.
  Waiting.CloseAll();
}

THttpListener::THttpListener(THttpListenerOptions Options, THttpRequestHandler Handler)
    : Impl(std::make_unique<TImpl>(std::move(Options), std::move(Handler))) {}

THttpListener::~THttpListener() {
  Stop();
  Impl->Pool.WaitForAllExited();
  Impl->Pool.ReapExited();
  // Whatever the I/O thread still holds (a cancelled timer's wait) ends now.
  Impl->Work.reset();
  Impl->IoThread.Join();
}

void THttpListener::Start() {
  TMutexLock lock(Impl->LifeMutex);
  if (Impl->Started || Impl->Stopped)
    throw std::runtime_error("HTTP listener cannot be started twice");
  Impl->Bind();
  error_code ec;
  Impl->BoundPort = Impl->Acceptor.local_endpoint(ec).port();
  Impl->Work.emplace(Impl->Io.get_executor());
  Impl->ArmAccept();
  try {
    Impl->StartIoThread();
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
    TMutexLock lock(Impl->LifeMutex);
    running = Impl->Started && !Impl->Stopped;
    Impl->Stopped = true;
  }
  if (running) {
    // Nobody listens any more once this returns.
    std::promise<void> closed;
    asio::post(Impl->Io, [this, &closed] {
      Impl->CloseListening();
      closed.set_value();
    });
    closed.get_future().wait();
  }
  // Idle connection threads end now, and connections that are not inside the
  // handler are closed; a dripping client never holds the stop.
  Impl->Pool.Stop();
}

bool THttpListener::WaitForConnections(std::uint32_t TimeoutMs) {
  const bool none = Impl->Pool.WaitForNone(TimeoutMs);
  Impl->Pool.ReapExited();
  return none;
}

std::size_t THttpListener::ActiveConnections() const {
  return Impl->Pool.ActiveConnections();
}

std::size_t THttpListener::ConnectionThreads() const {
  return Impl->Pool.ConnectionThreads();
}

}  // namespace vessor
