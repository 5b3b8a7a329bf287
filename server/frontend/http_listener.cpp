#include "server/frontend/http_listener.h"

#include <algorithm>
#include <array>
#include <atomic>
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
#include <unordered_map>

#include "server/foundation/logger.h"
#include "server/platform/heap_release.h"
#include "server/platform/listen_socket.h"
#include "server/platform/mutex.h"
#include "server/platform/socket_io.h"
#include "server/platform/thread.h"
#include "server/text/text_utils.h"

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
// What one read of a waiting connection asks for: a header is short, a body
// goes on in larger pieces.
constexpr std::size_t kHeaderReadBytes = 4096;
constexpr std::size_t kBodyReadBytes = 65536;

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

// One accepted connection's socket and the operation in flight on it. While
// the request comes in, only the I/O thread touches it (see TPending). Then
// the connection's thread first tries each socket operation itself, without
// blocking (the socket is non-blocking), on the socket's own descriptor; only
// one that would have to wait goes to the I/O thread, and the connection's
// thread waits for its end there. The I/O thread registers the socket with the
// I/O context (Registered) only when an operation has to wait: a request that
// has arrived whole at its accept is read, answered and closed without the
// I/O context hearing of the socket at all. SocketMutex keeps the direct
// operations apart from a close on the I/O thread (a stop, a time-out); while
// an operation waits on the I/O thread, the connection's thread touches
// nothing. Shared with the completion handlers, which may run after the
// connection's thread has let go of it.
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

  std::mutex SocketMutex;  // direct operations, registration and every close
  const std::uintptr_t Native;
  const tcp Protocol;
  tcp::socket Socket;        // holds Native once Registered
  asio::steady_timer Timer;  // I/O thread only
  bool Registered = false;
  // Closed by a stop, a time-out or at the end: later operations fail at once.
  bool Closed = false;
  // I/O thread only.
  bool Pending = false;  // an operation runs
  bool TimerFired = false;
  std::uint64_t Op = 0;

  // Hand-over of an operation's outcome to the connection's thread.
  std::mutex Mutex;
  std::condition_variable Cond;
  bool Done = false;
  error_code Result;
};

error_code SystemError(int Code) {
  return error_code(Code, asio::error::get_system_category());
}

// SocketMutex held.
void CloseLocked(TStream& S) {
  if (S.Closed) return;
  S.Closed = true;
  if (S.Registered) {
    error_code ignored;
    S.Socket.close(ignored);
  } else {
    platform::CloseSocket(S.Native);
  }
}

// SocketMutex held; I/O thread. Hands the socket to the I/O context, for an
// operation that has to wait.
error_code RegisterLocked(TStream& S) {
  error_code ec;
  if (!S.Registered) {
    S.Socket.assign(S.Protocol, static_cast<tcp::socket::native_handle_type>(S.Native), ec);
    if (!ec) S.Registered = true;
  }
  return ec;
}

// SocketMutex held.
error_code ShutdownLocked(TStream& S, platform::ESocketShutdown How) {
  if (S.Closed) return asio::error::bad_descriptor;
  int err = 0;
  if (!platform::ShutdownSocket(S.Native, How, err)) return SystemError(err);
  return {};
}

// I/O thread only.
void CloseNow(TStream& S) {
  {
    std::lock_guard<std::mutex> lock(S.SocketMutex);
    CloseLocked(S);
  }
  S.Timer.cancel();
}

// The connection's thread, with no operation waiting on the I/O thread: the
// timer has no wait left, so the socket alone closes.
void CloseDirect(TStream& S) {
  std::lock_guard<std::mutex> lock(S.SocketMutex);
  CloseLocked(S);
}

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
      if (b.size() == 0) continue;
      int err = 0;
      const std::ptrdiff_t n = platform::ReceiveSome(Native, b.data(), b.size(), err);
      if (n < 0) {
        Ec = SystemError(err);
        return 0;
      }
      if (n == 0) Ec = asio::error::eof;
      return static_cast<std::size_t>(n);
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
    constexpr std::size_t kMax = 64;
    platform::TSocketBuffer bufs[kMax];
    std::size_t count = 0;
    for (auto it = asio::buffer_sequence_begin(Buffers);
         it != asio::buffer_sequence_end(Buffers) && count < kMax; ++it) {
      asio::const_buffer b = *it;
      if (b.size() != 0) bufs[count++] = {b.data(), b.size()};
    }
    if (count == 0) return 0;
    int err = 0;
    const std::ptrdiff_t n = platform::SendSome(Native, bufs, count, err);
    if (n < 0) {
      Ec = SystemError(err);
      return 0;
    }
    return static_cast<std::size_t>(n);
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& Buffers) {
    error_code ec;
    const std::size_t n = write_some(Buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  std::uintptr_t Native;
};

bool WouldBlock(const error_code& Ec) {
  return Ec == asio::error::would_block || Ec == asio::error::try_again;
}

// Closes the stream on the I/O thread; returns at once.
void CloseStream(const std::shared_ptr<TStream>& S) {
  asio::post(S->Timer.get_executor(), [S] { CloseNow(*S); });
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
  asio::post(S->Timer.get_executor(), [S, Deadline, &Init, finish] {
    error_code failed;
    {
      std::lock_guard<std::mutex> lock(S->SocketMutex);
      failed = S->Closed ? error_code(asio::error::operation_aborted) : RegisterLocked(*S);
    }
    if (failed) {
      finish(*S, failed);
      return;
    }
    const std::uint64_t op = ++S->Op;
    S->Pending = true;
    S->TimerFired = false;
    S->Timer.expires_at(Deadline);
    S->Timer.async_wait([S, op](const error_code& Ec) {
      if (Ec || !S->Pending || S->Op != op) return;
      S->TimerFired = true;
      std::lock_guard<std::mutex> lock(S->SocketMutex);
      CloseLocked(*S);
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

// A connection whose request is still coming in. It waits in the I/O context,
// touched by the I/O thread only, until the request is whole (or refused from
// what came); then it goes to a connection thread, with what was read, and the
// I/O thread lets go of it (Finished).
struct TPending {
  TPending(std::shared_ptr<TStream> S, std::string A)
      : Stream(std::move(S)), Address(std::move(A)) {}

  const std::shared_ptr<TStream> Stream;
  const std::string Address;
  beast::flat_buffer Buffer;
  http::request_parser<http::string_body> Parser;

  // I/O thread only.
  TClock::time_point Accepted, HeaderDeadline, RequestDeadline, LastRead, WindowEnd;
  std::uint64_t Received = 0;     // bytes read off the socket
  std::uint64_t WindowBytes = 0;  // of them, in the current progress window
  bool HeaderDone = false;
  bool Paced = true;  // the window asks for the pace: the header's first, each of the body's
  bool Finished = false;
  std::list<std::shared_ptr<TPending>>::iterator Place;  // in the listener's Waiting

  // For the connection thread, once handed over.
  int BareStatus = 0;  // a refusal the listener writes itself, without the handler
  bool BodyTooLarge = false;
  bool OverBudget = false;
  THttpRequest::ETransferCodingFault CodingFault = THttpRequest::ETransferCodingFault::None;
  std::uint64_t BodyBytes = 0;  // of a body not read
  // Held in the budget for data in flight under Address; given back by whoever holds it.
  std::uint64_t Reserved = 0;
  bool ReleaseHeapAfter = false;  // a large request: the heap's free memory goes back
};

// A connection thread. It serves one request at a time; between requests it
// waits, idle, to be handed the next one (thread creation is the dearest part
// of a short request), and ends after the idle time without one.
struct TConnection {
  platform::TThread Thread;
  // Posted when work is handed over or a stop comes; the thread waits on it
  // idle without holding ConnMutex, so the hand-over costs no lock contention.
  platform::TWakeWord Wake;
  // Guarded by the listener's ConnMutex.
  std::shared_ptr<TPending> Request;  // the request being served, or none
  std::shared_ptr<TStream> Stream;    // its connection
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

// Whether Beast's message built from Res (see WriteResponse) would hold the
// handler's fields as given, in their order, followed by Connection and
// Content-Length, so that the header can be written straight from Res: no
// field of the handler's is one the listener sets or Beast merges (duplicates
// are kept together), the status takes a Content-Length, and nothing is long
// enough for Beast to refuse.
bool HasPlainLayout(const THttpResponse& Res) {
  const int code = Res.StatusCode;
  if (code < 200 || code > 999 || code == 204 || code == 304) return false;
  // Beast keeps a field's name and value in 16 bits, with two bytes to spare.
  constexpr std::size_t kLongest = std::numeric_limits<std::uint16_t>::max() - 2;
  if (Res.ContentType.size() > kLongest) return false;
  const auto& hs = Res.Headers;
  for (std::size_t i = 0; i < hs.size(); ++i) {
    const std::string& n = hs[i].Name;
    if (n.size() > kLongest || hs[i].Value.size() > kLongest) return false;
    if (EqualsNoCase(n, "Content-Type") || EqualsNoCase(n, "Content-Length") ||
        EqualsNoCase(n, "Transfer-Encoding") || EqualsNoCase(n, "Connection"))
      return false;
    for (std::size_t j = 0; j < i; ++j)
      if (EqualsNoCase(hs[j].Name, n)) return false;
  }
  return true;
}

void AppendStatusLine(std::string& Out, unsigned Code, beast::string_view Reason) {
  Out += "HTTP/1.1 ";
  Out += static_cast<char>('0' + Code / 100);
  Out += static_cast<char>('0' + Code / 10 % 10);
  Out += static_cast<char>('0' + Code % 10);
  Out += ' ';
  Out.append(Reason.data(), Reason.size());
  Out += "\r\n";
}

// A field as Beast stores it: the value without surrounding blanks.
void AppendField(std::string& Out, std::string_view Name, std::string_view Value) {
  const beast::string_view v = http::detail::trim(beast::string_view(Value.data(), Value.size()));
  Out.append(Name.data(), Name.size());
  Out += ": ";
  Out.append(v.data(), v.size());
  Out += "\r\n";
}

std::uint64_t SaturatingProduct(std::uint64_t A, std::uint64_t B) {
  if (A != 0 && B > std::numeric_limits<std::uint64_t>::max() / A)
    return std::numeric_limits<std::uint64_t>::max();
  return A * B;
}

// What a Transfer-Encoding list (every field of that name, in order) asks of
// the body: only "chunked", once and last, is read here. Parameters after ";"
// and empty list elements are ignored; a list of nothing cannot frame a body.
THttpRequest::ETransferCodingFault TransferCodingFault(const http::fields& Fields) {
  using EFault = THttpRequest::ETransferCodingFault;
  auto [first, last] = Fields.equal_range(http::field::transfer_encoding);
  if (first == last) return EFault::None;
  std::vector<std::string_view> codings;
  for (auto f = first; f != last; ++f) {
    const beast::string_view value = f->value();
    std::string_view rest(value.data(), value.size());
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      std::string_view element = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      element = element.substr(0, element.find(';'));
      const auto blank = [](char C) { return C == ' ' || C == '\t'; };
      while (!element.empty() && blank(element.front())) element.remove_prefix(1);
      while (!element.empty() && blank(element.back())) element.remove_suffix(1);
      if (!element.empty()) codings.push_back(element);
    }
  }
  if (codings.empty()) return EFault::ChunkedNotLast;
  bool unknown = false;
  for (std::size_t i = 0; i < codings.size(); ++i) {
    const bool chunked = EqualsNoCase(codings[i], "chunked");
    // The body's end cannot be found: the one fault a server must answer with 400.
    if (chunked && i + 1 != codings.size()) return EFault::ChunkedNotLast;
    unknown = unknown || !chunked;
  }
  return unknown ? EFault::Unknown : EFault::None;
}

// The budget for data in flight (see the header): the total, and each client
// address's part of it. Any thread; each call takes one short lock.
class TInFlightBudget {
 public:
  explicit TInFlightBudget(const THttpListenerOptions& O)
      : Budget(O.InFlightBudgetBytes),
        Share(std::min(O.InFlightShareBytes != 0
                           ? O.InFlightShareBytes
                           : O.InFlightBudgetBytes / kHttpInFlightShareDivisor,
                       O.InFlightBudgetBytes)),
        Overdraft(O.InFlightBudgetBytes / kHttpInFlightOverdraftDivisor) {}

  // Whether Bytes more could ever be held by one request from an address.
  bool CouldFit(std::uint64_t Bytes) const { return Budget == 0 || Bytes <= Share; }
  // Bytes, or one address's whole share when that is less.
  std::uint64_t AtMostAShare(std::uint64_t Bytes) const {
    return Budget == 0 ? Bytes : std::min(Bytes, Share);
  }

  // Adds Bytes to Address's holding when its share allows and, unless Small,
  // the total; a small request may pass the total by the overdraft alone.
  bool TryReserve(const std::string& Address, std::uint64_t Bytes, bool Small) EXCLUDES(Mutex) {
    if (Budget == 0 || Bytes == 0) return true;
    TMutexLock lock(Mutex);
    auto it = ByAddress.find(Address);
    const std::uint64_t held = it == ByAddress.end() ? 0 : it->second;
    if (Bytes > Share || held > Share - Bytes) return false;
    const std::uint64_t limit = Small ? Budget + Overdraft : Budget;
    if (Bytes > limit || Total > limit - Bytes) return false;
    Total += Bytes;
    if (it == ByAddress.end())
      ByAddress.emplace(Address, Bytes);
    else
      it->second += Bytes;
    return true;
  }
  // Adds Bytes whatever the rules say: memory that exists already (a reply).
  void Add(const std::string& Address, std::uint64_t Bytes) EXCLUDES(Mutex) {
    if (Budget == 0 || Bytes == 0) return;
    TMutexLock lock(Mutex);
    Total += Bytes;
    ByAddress[Address] += Bytes;
  }
  void GiveBack(const std::string& Address, std::uint64_t Bytes) EXCLUDES(Mutex) {
    if (Budget == 0 || Bytes == 0) return;
    TMutexLock lock(Mutex);
    Total -= std::min(Total, Bytes);
    auto it = ByAddress.find(Address);
    if (it == ByAddress.end()) return;
    it->second -= std::min(it->second, Bytes);
    if (it->second == 0) ByAddress.erase(it);
  }

 private:
  const std::uint64_t Budget, Share, Overdraft;
  TMutex Mutex;
  std::uint64_t Total GUARDED_BY(Mutex) = 0;
  std::unordered_map<std::string, std::uint64_t> ByAddress GUARDED_BY(Mutex);
};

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
  tcp ListenProtocol = tcp::v4();
  bool Closing = false;
  platform::TThread IoThread;

  // Connections whose request is still coming in, oldest first. I/O thread only.
  std::list<std::shared_ptr<TPending>> Waiting;
  // Request bodies, working memory and replies in flight (made with Options).
  std::unique_ptr<TInFlightBudget> Budget;
  // Requests for the heap's release since the one running began; 0: none runs.
  std::atomic<std::uint32_t> HeapReleaseWanted{0};

  mutable std::mutex ConnMutex;
  std::condition_variable ConnCond;
  std::list<std::unique_ptr<TConnection>> Workers;
  std::vector<TConnection*> IdleWorkers;
  std::map<std::string, std::size_t> PerAddress;  // connections held, by address
  // Connections held (waiting or served); changed under ConnMutex, raised only
  // on the I/O thread, which therefore may read it without the lock.
  std::atomic<std::size_t> Running{0};
  bool AcceptPaused = false;  // at the cap: no accept is armed
  bool StopWorkers = false;

  void Bind();
  bool TryBind(const tcp::endpoint& Ep, bool DualStack, error_code& Ec, std::string& What);
  void ArmAccept();
  bool AtConnectionCap();
  void AcceptWaiting();
  void OnAcceptFailed(const error_code& Ec);
  void OnAccept(const error_code& Ec, tcp::socket Socket);
  void Admit(std::shared_ptr<TStream> Stream, const std::string& Address);
  void RetryLater();
  // The waiting side, I/O thread only. ReadMore, OnRead and Parse return false
  // once P is handed over, closed, or waits for something else.
  void StartPending(const std::shared_ptr<TPending>& P);
  void ReadMore(const std::shared_ptr<TPending>& P);
  bool OnRead(const std::shared_ptr<TPending>& P, const error_code& Ec, std::size_t Bytes);
  bool Parse(const std::shared_ptr<TPending>& P);
  bool OnHeader(const std::shared_ptr<TPending>& P);
  void WriteContinue(const std::shared_ptr<TPending>& P);
  void ArmPaceTimer(const std::shared_ptr<TPending>& P);
  // Readies the socket for an asynchronous call and arms the pace timer; a
  // closed or failing socket drops the connection instead (false).
  bool ArmForAsync(const std::shared_ptr<TPending>& P);
  bool KeepsPace(const std::shared_ptr<TPending>& P);  // false: closed
  std::shared_ptr<TPending> FurthestBehind() const;
  void Drop(const std::shared_ptr<TPending>& P);
  void HandOver(const std::shared_ptr<TPending>& P);
  void NewWorker(const std::shared_ptr<TPending>& P);
  // The budget for data in flight: Bytes more held by P; P's whole holding back.
  bool Reserve(TPending& P, std::uint64_t Bytes, bool Small);
  void GiveBack(TPending& P);
  // What P's request costs while it runs, once its body is whole; false: no room.
  bool ReserveWorkingMemory(TPending& P);
  void ReleaseHeap();
  void WorkerLoop(TConnection& W);
  void ReleaseSlot(const std::string& Address);  // ConnMutex held
  void ReapExited();
  bool AllExited() const;  // ConnMutex held
  // Takes ConnMutex; false when a stop has closed the connection or refuses the
  // phase: the caller goes no further.
  bool EnterPhase(TConnection& W, EPhase Phase);
  void Serve(TConnection& W, const std::shared_ptr<TPending>& P);
  void ServeRequest(TConnection& W, TPending& P);
  void WriteResponse(const std::shared_ptr<TStream>& S, THttpResponse& Res, bool HeadOnly);
  void SendHeadAndBody(const std::shared_ptr<TStream>& S, const std::string& Head,
                       const std::string& Body, bool HeadOnly);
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

bool THttpListener::TImpl::AtConnectionCap() {
  const std::size_t cap = std::max<std::size_t>(Options.MaxConnections, 1);
  // Below the cap as this thread sees it is below it: only this thread raises it.
  if (Running.load(std::memory_order_relaxed) < cap) return false;
  // A newcomer takes the place of a waiting one.
  if (!Waiting.empty()) return false;
  std::lock_guard<std::mutex> lock(ConnMutex);
  if (Running < cap) return false;
  // Resumed by the connection that ends next; the backlog holds the rest.
  AcceptPaused = true;
  return true;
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
  for (;;) {
    if (Closing || AtConnectionCap()) return;
    tcp::endpoint peer;
    std::size_t length = peer.capacity();
    int err = 0;
    const std::uintptr_t native = platform::AcceptSocket(
        static_cast<std::uintptr_t>(Acceptor.native_handle()), peer.data(), length, err);
    if (native == platform::kInvalidSocket) {
      const error_code ec = SystemError(err);
      if (ec == asio::error::connection_aborted || ec == asio::error::connection_reset) continue;
      if (!WouldBlock(ec)) {
        OnAcceptFailed(ec);
        return;
      }
    } else {
      peer.resize(length);
      Admit(std::make_shared<TStream>(Io, native, ListenProtocol), PeerAddress(peer));
      if (Closing || AtConnectionCap()) return;
    }
    Acceptor.async_wait(tcp::acceptor::wait_read, [this](const error_code& Ec) {
      if (Ec)
        OnAcceptFailed(Ec);
      else
        AcceptWaiting();
    });
    return;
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

void THttpListener::TImpl::NewWorker(const std::shared_ptr<TPending>& P) {
  auto owned = std::make_unique<TConnection>();
  TConnection* w = owned.get();
  {
    std::lock_guard<std::mutex> lock(ConnMutex);
    w->Request = P;
    w->Stream = P->Stream;
    w->Address = P->Address;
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
  bool overShare = false;
  {
    std::lock_guard<std::mutex> lock(ConnMutex);
    auto share = PerAddress.find(Address);
    overShare = share != PerAddress.end() &&
                share->second >= std::max<std::size_t>(Options.MaxConnectionsPerAddress, 1);
  }
  if (overShare) {
    // Over its share: closed at once, without a thread.
    CloseNow(*Stream);
    return;
  }
  // At the cap, the waiting connection furthest behind the pace gives way.
  // (With none waiting, only an accept already under way comes here: it takes
  // one place above the cap rather than be turned away.)
  if (Running.load(std::memory_order_relaxed) >= std::max<std::size_t>(Options.MaxConnections, 1))
    if (auto victim = FurthestBehind()) Drop(victim);
  {
    // Only this thread raises the counts: the share checked above still holds.
    std::lock_guard<std::mutex> lock(ConnMutex);
    ++PerAddress[Address];
    ++Running;
  }
  StartPending(std::make_shared<TPending>(std::move(Stream), Address));
}

std::shared_ptr<TPending> THttpListener::TImpl::FurthestBehind() const {
  const TClock::time_point now = TClock::now();
  const double pace = Options.ProgressWindowMs == 0
                          ? 0.0
                          : static_cast<double>(Options.MinProgressBytes) /
                                static_cast<double>(Options.ProgressWindowMs);
  std::shared_ptr<TPending> worst;
  double worstBehind = 0;
  // Oldest first: among equals the oldest gives way, it had the longest to send.
  for (const auto& p : Waiting) {
    const double ageMs = std::chrono::duration<double, std::milli>(now - p->Accepted).count();
    const double behind = ageMs * pace - static_cast<double>(p->Received);
    if (!worst || behind > worstBehind) {
      worst = p;
      worstBehind = behind;
    }
  }
  return worst;
}

void THttpListener::TImpl::StartPending(const std::shared_ptr<TPending>& P) {
  const TClock::time_point now = TClock::now();
  P->Accepted = P->LastRead = now;
  P->RequestDeadline = now + std::chrono::milliseconds(Options.RequestTimeoutMs);
  P->HeaderDeadline =
      std::min(now + std::chrono::milliseconds(Options.HeaderTimeoutMs), P->RequestDeadline);
  P->WindowEnd = now + std::chrono::milliseconds(Options.ProgressWindowMs);
  P->Parser.header_limit(static_cast<std::uint32_t>(Options.MaxHeaderBytes));
  // The body limit is applied once the header is known (OnHeader). Not boost::none:
  // Beast 1.74 compares the length against an empty optional and refuses.
  P->Parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  Waiting.push_back(P);
  P->Place = std::prev(Waiting.end());
  ReadMore(P);
}

void THttpListener::TImpl::ReadMore(const std::shared_ptr<TPending>& P) {
  TStream& s = *P->Stream;
  const std::size_t want = P->HeaderDone ? kBodyReadBytes : kHeaderReadBytes;
  // What has arrived is read at once, without the reactor.
  for (;;) {
    error_code ec;
    std::size_t n = 0;
    {
      std::lock_guard<std::mutex> lock(s.SocketMutex);
      if (s.Closed) {
        ec = asio::error::operation_aborted;
      } else {
        TDirectSocket direct(s.Native);
        n = direct.read_some(P->Buffer.prepare(want), ec);
      }
    }
    if (WouldBlock(ec)) break;
    if (!OnRead(P, ec, n)) return;
  }
  if (!ArmForAsync(P)) return;
  s.Socket.async_read_some(P->Buffer.prepare(want), [this, P](const error_code& Ec, std::size_t N) {
    if (P->Finished) return;
    if (OnRead(P, Ec, N)) ReadMore(P);
  });
}

bool THttpListener::TImpl::OnRead(const std::shared_ptr<TPending>& P, const error_code& Ec,
                                  std::size_t Bytes) {
  // The client went away (also half-closed before its request was whole), or
  // the socket failed or was closed: nothing to answer.
  if (Ec || Bytes == 0) {
    Drop(P);
    return false;
  }
  P->Buffer.commit(Bytes);
  P->Received += Bytes;
  P->WindowBytes += Bytes;
  P->LastRead = TClock::now();
  return Parse(P);
}

bool THttpListener::TImpl::Parse(const std::shared_ptr<TPending>& P) {
  auto& parser = P->Parser;
  while (P->Buffer.size() > 0 && !parser.is_done()) {
    error_code ec;
    const std::size_t used = parser.put(P->Buffer.data(), ec);
    P->Buffer.consume(used);
    if (ec == http::error::need_more) break;
    if (ec == http::error::body_limit) {
      // A chunk would pass the limit: the true length is unknown but larger.
      P->BodyTooLarge = true;
      P->BodyBytes = static_cast<std::uint64_t>(Options.MaxBodyBytes) + 1;
      HandOver(P);
      return false;
    }
    if (ec) {
      if (ec == http::error::header_limit) {
        P->BareStatus = 431;
        HandOver(P);
      } else if (IsMalformed(ec)) {
        P->BareStatus = 400;
        HandOver(P);
      } else {
        Drop(P);
      }
      return false;
    }
    if (!P->HeaderDone && parser.is_header_done() && !OnHeader(P)) return false;
    if (P->HeaderDone) {
      // A body enters the budget as it comes, whatever length it announces.
      const std::uint64_t have = parser.get().body().size();
      const auto declared = parser.content_length();
      if (have > P->Reserved) {
        const bool small =
            std::max<std::uint64_t>(have, declared.value_or(0)) < kHttpSmallRequestBytes;
        if (!Reserve(*P, have - P->Reserved, small)) {
          P->OverBudget = true;
          P->BodyBytes = declared.value_or(have);
          HandOver(P);
          return false;
        }
      }
    }
    if (used == 0) break;
  }
  if (parser.is_done()) {
    if (!ReserveWorkingMemory(*P)) {
      P->OverBudget = true;
      P->BodyBytes = parser.get().body().size();
    }
    HandOver(P);
    return false;
  }
  return true;
}

bool THttpListener::TImpl::OnHeader(const std::shared_ptr<TPending>& P) {
  auto& parser = P->Parser;
  P->HeaderDone = true;
  // A body whose end cannot be found, or that comes in a coding not read here.
  P->CodingFault = TransferCodingFault(parser.get());
  if (P->CodingFault != THttpRequest::ETransferCodingFault::None) {
    HandOver(P);
    return false;
  }
  const std::int64_t limit = Options.MaxBodyBytes;
  const auto declared = parser.content_length();
  if (limit > 0 && declared && *declared > static_cast<std::uint64_t>(limit)) {
    P->BodyTooLarge = true;
    P->BodyBytes = *declared;
    HandOver(P);
    return false;
  }
  // Nothing is held for the length announced; only one that could never fit in
  // an address's share is refused from the header.
  if (declared && !Budget->CouldFit(SaturatingProduct(
                      *declared, std::max<std::uint32_t>(Options.WorkingMemoryFactor, 1)))) {
    P->OverBudget = true;
    P->BodyBytes = *declared;
    HandOver(P);
    return false;
  }
  if (limit > 0) parser.body_limit(static_cast<std::uint64_t>(limit));
  // The body's first progress window begins now.
  P->WindowEnd = TClock::now() + std::chrono::milliseconds(Options.ProgressWindowMs);
  P->WindowBytes = 0;
  P->Paced = true;
  // HTTP/1.0 has no interim replies: an Expect there is ignored.
  if (!parser.is_done() && parser.get().version() >= 11 &&
      EqualsNoCase(std::string(parser.get()[http::field::expect]), "100-continue")) {
    WriteContinue(P);
    return false;
  }
  return true;
}

bool THttpListener::TImpl::ArmForAsync(const std::shared_ptr<TPending>& P) {
  TStream& s = *P->Stream;
  error_code ec;
  {
    std::lock_guard<std::mutex> lock(s.SocketMutex);
    ec = s.Closed ? error_code(asio::error::operation_aborted) : RegisterLocked(s);
  }
  if (ec) {
    Drop(P);
    return false;
  }
  ArmPaceTimer(P);
  return true;
}

void THttpListener::TImpl::WriteContinue(const std::shared_ptr<TPending>& P) {
  static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
  TStream& s = *P->Stream;
  if (!ArmForAsync(P)) return;
  asio::async_write(s.Socket, asio::buffer(kContinue, sizeof kContinue - 1),
                    [this, P](const error_code& Ec, std::size_t) {
                      if (P->Finished) return;
                      if (Ec) {
                        Drop(P);
                        return;
                      }
                      // The body that came with the header already.
                      if (Parse(P)) ReadMore(P);
                    });
}

void THttpListener::TImpl::ArmPaceTimer(const std::shared_ptr<TPending>& P) {
  TClock::time_point due = std::min(P->RequestDeadline, P->WindowEnd);
  if (!P->HeaderDone)
    due = std::min(due, P->HeaderDeadline);
  else
    due = std::min(due, P->LastRead + std::chrono::milliseconds(Options.ReadTimeoutMs));
  TStream& s = *P->Stream;
  s.Timer.expires_at(due);
  s.Timer.async_wait([this, P](const error_code& Ec) {
    if (Ec || P->Finished) return;
    if (KeepsPace(P)) ArmPaceTimer(P);
  });
}

bool THttpListener::TImpl::KeepsPace(const std::shared_ptr<TPending>& P) {
  const TClock::time_point now = TClock::now();
  bool late = now >= P->RequestDeadline;
  if (!P->HeaderDone)
    late = late || now >= P->HeaderDeadline;
  else
    late = late || now >= P->LastRead + std::chrono::milliseconds(Options.ReadTimeoutMs);
  if (!late && now >= P->WindowEnd) {
    late = P->Paced && P->WindowBytes < Options.MinProgressBytes;
    P->WindowEnd =
        now + std::chrono::milliseconds(std::max<std::uint32_t>(Options.ProgressWindowMs, 1));
    P->WindowBytes = 0;
    P->Paced = P->HeaderDone;
  }
  if (late) Drop(P);
  return !late;
}

void THttpListener::TImpl::Drop(const std::shared_ptr<TPending>& P) {
  if (P->Finished) return;
  P->Finished = true;
  Waiting.erase(P->Place);
  CloseNow(*P->Stream);
  GiveBack(*P);
  std::lock_guard<std::mutex> lock(ConnMutex);
  ReleaseSlot(P->Address);
}

void THttpListener::TImpl::HandOver(const std::shared_ptr<TPending>& P) {
  if (Closing) {
    Drop(P);
    return;
  }
  P->Finished = true;
  Waiting.erase(P->Place);
  P->Stream->Timer.cancel();
  TConnection* idle = nullptr;
  {
    std::lock_guard<std::mutex> lock(ConnMutex);
    if (!IdleWorkers.empty()) {
      // The most recently idle one: its stack is the warmest.
      idle = IdleWorkers.back();
      IdleWorkers.pop_back();
      idle->Request = P;
      idle->Stream = P->Stream;
      idle->Address = P->Address;
      idle->Phase = EPhase::Reading;
      idle->HasWork = true;
    }
  }
  if (idle != nullptr) {
    // After the lock: the woken thread takes it at once.
    idle->Wake.Post();
    return;
  }
  try {
    NewWorker(P);
  } catch (const std::exception& e) {
    // Out of memory or threads: this client is turned away, later ones are tried.
    LogWarn(std::string("HTTP accept failed: ") + e.what());
    CloseNow(*P->Stream);
    GiveBack(*P);
    std::lock_guard<std::mutex> lock(ConnMutex);
    ReleaseSlot(P->Address);
  }
}

bool THttpListener::TImpl::Reserve(TPending& P, std::uint64_t Bytes, bool Small) {
  if (!Budget->TryReserve(P.Address, Bytes, Small)) return false;
  P.Reserved += Bytes;
  return true;
}

void THttpListener::TImpl::GiveBack(TPending& P) {
  Budget->GiveBack(P.Address, P.Reserved);
  P.Reserved = 0;
}

bool THttpListener::TImpl::ReserveWorkingMemory(TPending& P) {
  // Estimated from the body before it is parsed: the document and the reply
  // grow with it. The body itself is held already.
  const std::string& text = P.Parser.get().body();
  const std::uint64_t body = text.size();
  std::uint64_t working =
      SaturatingProduct(body, std::max<std::uint32_t>(Options.WorkingMemoryFactor, 1));
  // An estimate past one address's share holds the whole share: such a request
  // runs alone for its address instead of never.
  if (Options.EstimateWorkingMemory)
    working = std::max(working, Budget->AtMostAShare(Options.EstimateWorkingMemory(text)));
  return working <= P.Reserved || Reserve(P, working - P.Reserved, body < kHttpSmallRequestBytes);
}

void THttpListener::TImpl::ReleaseHeap() {
  // One thread releases at a time; a request for it meanwhile makes that one
  // go round again, so memory freed during a release is not left behind.
  if (HeapReleaseWanted.fetch_add(1) != 0) return;
  for (;;) {
    std::uint32_t seen = HeapReleaseWanted.load();
    platform::ReleaseFreeHeapMemory();
    if (HeapReleaseWanted.compare_exchange_strong(seen, 0)) return;
  }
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
  TClock::time_point idleUntil = After(Options.IdleThreadMs);
  for (;;) {
    if (W.HasWork) {
      W.HasWork = false;
      std::shared_ptr<TPending> request = W.Request;
      lock.unlock();
      Serve(W, request);
      request.reset();
      lock.lock();
      W.Request.reset();
      W.Stream.reset();
      ReleaseSlot(W.Address);
      if (StopWorkers) break;
      IdleWorkers.push_back(&W);
      idleUntil = After(Options.IdleThreadMs);
      continue;
    }
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(idleUntil - TClock::now()).count();
    if (StopWorkers || left <= 0) {
      // Under ConnMutex: once off the idle list, no work can be handed to it.
      IdleWorkers.erase(std::remove(IdleWorkers.begin(), IdleWorkers.end(), &W), IdleWorkers.end());
      break;
    }
    lock.unlock();
    // A post is only a hint to look again; HasWork and StopWorkers say what holds.
    W.Wake.WaitFor(static_cast<std::uint32_t>(left));
    lock.lock();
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
  // A stop closes the connections that are reading or lingering (under this lock),
  // so a request read in full just as it came is not handed to the handler: its
  // command would run with no way left to send the reply.
  const bool closedByStop =
      StopWorkers && (W.Phase == EPhase::Reading || W.Phase == EPhase::Lingering);
  W.Phase = Phase;
  // A stop lets a handler finish and its reply go out; it waits for nothing else.
  return !closedByStop &&
         !(StopWorkers && (Phase == EPhase::Reading || Phase == EPhase::Lingering));
}

void THttpListener::TImpl::Serve(TConnection& W, const std::shared_ptr<TPending>& P) {
  try {
    if (EnterPhase(W, EPhase::Reading)) ServeRequest(W, *P);
  } catch (const std::exception& e) {
    LogError(std::string("HTTP connection failed: ") + e.what());
  } catch (...) {
    LogError("HTTP connection failed");
  }
  // The descriptor goes back now, and whatever is still held in the budget.
  CloseDirect(*P->Stream);
  GiveBack(*P);
  // After a large request, its memory (and that of others like it) goes back
  // to the system, once its client has all of the reply.
  if (P->ReleaseHeapAfter) ReleaseHeap();
}

void THttpListener::TImpl::ServeRequest(TConnection& W, TPending& P) {
  const std::shared_ptr<TStream>& S = P.Stream;
  if (P.BareStatus != 0) {
    WriteBare(W, S, P.BareStatus);
    LingeringClose(W, S);
    return;
  }
  THttpRequest req;
  {
    const auto& h = P.Parser.get();
    req.Method = std::string(h.method_string());
    req.Url = std::string(h.target());
    for (const auto& f : h)
      req.Headers.push_back({std::string(f.name_string()), std::string(f.value())});
  }
  req.RemoteAddress = P.Address;
  req.BodyTooLarge = P.BodyTooLarge;
  req.OverBudget = P.OverBudget;
  req.TransferCodingFault = P.CodingFault;
  const bool bodyUnread =
      P.BodyTooLarge || P.OverBudget || P.CodingFault != THttpRequest::ETransferCodingFault::None;
  if (bodyUnread) {
    req.BodyBytes = P.BodyBytes;
  } else {
    req.Body = std::move(P.Parser.get().body());
    req.BodyBytes = req.Body.size();
  }

  THttpResponse res;
  if (!EnterPhase(W, EPhase::Handler)) return;
  try {
    Handler(req, res);
  } catch (...) {
    res = THttpResponse{};
    res.StatusCode = 500;
  }
  // The request keeps what it holds until its reply is sent or dropped (a
  // reply not taken within the write time-out is dropped), and a reply larger
  // than that holds its own size.
  std::string().swap(req.Body);
  if (res.Body.size() > P.Reserved) {
    Budget->Add(P.Address, res.Body.size() - P.Reserved);
    P.Reserved = res.Body.size();
  }
  EnterPhase(W, EPhase::Writing);
  WriteResponse(S, res, EqualsNoCase(req.Method, "HEAD"));
  std::string().swap(res.Body);
  P.ReleaseHeapAfter = P.Reserved > kHttpHeapReleaseBytes;
  GiveBack(P);
  if (bodyUnread || !P.Parser.is_done()) {
    LingeringClose(W, S);
  } else {
    std::lock_guard<std::mutex> lock(S->SocketMutex);
    ShutdownLocked(*S, platform::ESocketShutdown::Both);
  }
}

void THttpListener::TImpl::SendHeadAndBody(const std::shared_ptr<TStream>& S,
                                           const std::string& Head, const std::string& Body,
                                           bool HeadOnly) {
  const std::size_t bodyBytes = HeadOnly ? 0 : Body.size();
  const std::size_t total = Head.size() + bodyBytes;
  std::size_t sent = 0;
  auto rest = [&] {
    std::array<asio::const_buffer, 2> b;
    if (sent < Head.size()) {
      b[0] = asio::const_buffer(Head.data() + sent, Head.size() - sent);
      b[1] = asio::const_buffer(Body.data(), bodyBytes);
    } else {
      b[0] = asio::const_buffer(Body.data() + (sent - Head.size()), total - sent);
    }
    return b;
  };
  RunDirectOrFor(
      S, After(Options.WriteTimeoutMs),
      [&](error_code& Ec) {
        TDirectSocket direct(S->Native);
        while (!Ec && sent < total) sent += direct.write_some(rest(), Ec);
      },
      [&](auto&& h) { asio::async_write(S->Socket, rest(), std::move(h)); });
}

// Res's body moves into the message.
void THttpListener::TImpl::WriteResponse(const std::shared_ptr<TStream>& S, THttpResponse& Res,
                                         bool HeadOnly) {
  if (HasPlainLayout(Res)) {
    // The header as Beast's message would hold it, without building the message.
    const auto code = static_cast<unsigned>(Res.StatusCode);
    std::string reasonText = HttpReasonPhrase(Res.StatusCode);
    beast::string_view reason = reasonText;
    if (reason.empty()) reason = http::obsolete_reason(static_cast<http::status>(code));
    std::string head;
    head.reserve(128 + Res.ContentType.size());
    AppendStatusLine(head, code, reason);
    if (!Res.ContentType.empty()) AppendField(head, "Content-Type", Res.ContentType);
    for (const auto& h : Res.Headers) AppendField(head, h.Name, h.Value);
    AppendField(head, "Connection", "close");
    AppendField(head, "Content-Length", std::to_string(Res.Body.size()));
    head += "\r\n";
    SendHeadAndBody(S, head, Res.Body, HeadOnly);
    return;
  }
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
  if (!msg.chunked()) {
    // The bytes Beast's serializer would write, as two buffers instead of one
    // per field: the header as its writer lays it out (the status line, each
    // field as the container holds it, "Name: value\r\n", the blank line),
    // then the body as it is.
    const unsigned code = msg.result_int();
    beast::string_view reason = msg.reason();
    if (reason.empty()) reason = http::obsolete_reason(static_cast<http::status>(code));
    std::string head;
    AppendStatusLine(head, code, reason);
    for (const auto& f : msg) {
      const beast::string_view name = f.name_string(), value = f.value();
      head.append(name.data(), name.size());
      head += ": ";
      head.append(value.data(), value.size());
      head += "\r\n";
    }
    head += "\r\n";
    SendHeadAndBody(S, head, msg.body(), HeadOnly);
    return;
  }
  http::response_serializer<http::string_body> sr(msg);
  RunDirectOrFor(
      S, After(Options.WriteTimeoutMs),
      [&](error_code& Ec) {
        TDirectSocket direct(S->Native);
        if (HeadOnly)
          http::write_header(direct, sr, Ec);
        else
          http::write(direct, sr, Ec);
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
  {
    std::lock_guard<std::mutex> lock(S->SocketMutex);
    ec = ShutdownLocked(*S, platform::ESocketShutdown::Send);
  }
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
  Impl->Budget = std::make_unique<TInFlightBudget>(Impl->Options);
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
      // A request still coming in is never handed on now.
      while (!Impl->Waiting.empty()) {
        const std::shared_ptr<TPending> p = Impl->Waiting.front();
        Impl->Drop(p);
      }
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
    w->Wake.Post();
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
