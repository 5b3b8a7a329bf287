// The listening side of the HTTP front: accepts connections, reads one request
// per connection, hands it to a handler callback and sends the handler's
// response, then closes ("Connection: close").
//
// Threads: one I/O thread that accepts and reads every request on one shared
// io_context, and one thread per request, every one with the server's 4 MiB
// stack. A connection waits in the I/O context until its request has come in
// whole (header and body, or only the header when the body is not to be read),
// so a slow or idle client costs its socket and its buffer, never a thread;
// then the request goes to a connection thread, which runs the handler and
// writes the reply (itself while the socket takes it, through the I/O thread
// when it has to wait), then closes. Many handlers may run at once. A
// connection thread that has finished waits idle for a while (IdleThreadMs)
// and is handed a later request, since creating a thread costs more than a
// whole short request; then it ends, so a burst gives its memory back.
// Nothing here ever kills a thread: a connection ends when its handler
// returns, when a deadline or time-out passes, or when a stop closes it.
//
// Connections held at once are capped: at most MaxConnections in all and at
// most MaxConnectionsPerAddress from one client address (a further one from
// that address is closed at once). A connection still sending its request
// must show progress: MinProgressBytes within the first ProgressWindowMs of
// its header and within each ProgressWindowMs of its body (a request that
// completes within the window has shown it), or it is closed. At the cap, a
// newcomer closes the waiting connection furthest behind that pace (the
// oldest among equals) and takes its place, so waiting clients never keep a
// newcomer out; only when every connection held is being served does the
// listener stop accepting until one ends (the system's backlog holds the
// clients that come meanwhile). On Windows an accept may already be under way
// as the last place fills: that one connection is then served beyond the cap.
//
// Limits decided before the handler runs: request line and headers at most
// MaxHeaderBytes (431 otherwise), all of them within HeaderTimeoutMs, no gap
// between body bytes longer than ReadTimeoutMs, the whole request within
// RequestTimeoutMs. A body above MaxBodyBytes is not read: a Content-Length
// above it is refused from the header alone, a chunked body is cut as soon as
// it passes the limit; the handler then sees BodyTooLarge and an empty body,
// so that it can still choose the reply. A Transfer-Encoding other than a
// lone final "chunked" is not read either (TransferCodingFault).
//
// Request bodies and replies in flight share one budget (InFlightBudgetBytes).
// A body counts by the bytes that have come, never by the length it announces;
// once it has come whole, its request counts what it will cost while it runs
// (WorkingMemoryFactor times the body, or EstimateWorkingMemory's figure when
// more: the parsed document and the request's own copies) until its reply is sent or dropped (a
// reply the client does not take within WriteTimeoutMs is dropped and its share comes back at
// once), and on top of that its reply beyond the first kHttpReplyOnWorkingBytes: as it is built
// when the handler asks for room (ReplyRoom, which a batch asks before each element it runs and
// before the short answers of the elements a cut leaves unrun), or
// once it is whole. One client address holds at most its share
// (InFlightShareBytes), except a request alone in flight, which may hold the
// whole budget (the share protects other clients, and there are none). A small
// request (body under kHttpSmallRequestBytes) within its address's share is not
// refused because other addresses hold the budget: small requests may pass it
// by at most an eighth (kHttpInFlightOverdraftDivisor). An ordinary request
// (small, and working memory under kHttpOrdinaryWorkingBytes) from an address
// that holds nothing else is always admitted: each address has at most one
// such request beyond those limits at a time, so what they add is bounded by
// the connection caps (MaxConnections of them, each under
// kHttpOrdinaryWorkingBytes and kHttpReplyOnWorkingBytes of reply); the room its
// reply asks for beyond that is held by the rules of the budget and the share, as
// any other request's. A request that does not fit is not
// read further: the handler sees OverBudget and an empty body; one that could
// not fit even alone (its working memory over the whole budget) sees
// TooLargeForBudget instead. While the handler runs, ClientGone says whether
// the client has gone. After a request that held more than
// kHttpHeapReleaseBytes, and whenever what is held falls to an eighth of its
// peak after a burst that passed that size, the heap's free memory goes back
// to the system, on every path a connection ends by: its reply sent or its
// write timed out, its client gone, turned away, or dropped while it was still
// coming in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vessor {

struct THttpHeader {
  std::string Name;
  std::string Value;
};

struct THttpRequest {
  std::string Method;         // as sent ("post" stays "post")
  std::string Url;            // the raw request target
  std::string RemoteAddress;  // IPv4 peers (also IPv4-mapped IPv6 ones) in dotted form
  std::vector<THttpHeader> Headers;
  std::string Body;
  // The body was above the listener's limit and was not read (Body is empty).
  bool BodyTooLarge = false;
  // The body would have passed the budget for data in flight and was not read
  // (Body is empty); the client should try again shortly.
  bool OverBudget = false;
  // The request needs more than the whole budget (InFlightBudgetBytes, here
  // BudgetBytes), which it could not have even alone: no retry can pass. The
  // body is not read (Body is empty).
  bool TooLargeForBudget = false;
  std::uint64_t BudgetBytes = 0;
  // The Transfer-Encoding fields ask for what this listener cannot read: a
  // coding other than "chunked" (Unknown), or "chunked" other than once and
  // last (ChunkedNotLast). The body is not read (Body is empty).
  enum class ETransferCodingFault { None, Unknown, ChunkedNotLast };
  ETransferCodingFault TransferCodingFault = ETransferCodingFault::None;
  // The body's length in bytes: Body's size, or for a body not read its
  // Content-Length, or for a chunked one the bytes that passed the limit (its
  // true length is not known, only that it is larger).
  std::uint64_t BodyBytes = 0;
  // While the handler runs, on its thread: true once the client has closed
  // its end of the connection (or it failed), so that a long request can stop
  // working for nobody. A client that only ends its sending side looks gone
  // too. Bytes it sends after its request are read and dropped (the
  // connection serves one request). One non-blocking system call. Empty for a
  // request whose body was not read.
  std::function<bool()> ClientGone;
  // While the handler runs, on its thread: the reply being built needs Bytes
  // in all; true once the budget for data in flight holds them (its first
  // kHttpReplyOnWorkingBytes always fit: they ride on the request's working
  // memory), false when the budget has no room, and then nothing more is held
  // and the handler should build no further part of the reply. What a reply
  // holds only grows; a reply larger than it held once whole is counted then.
  // Empty for a request whose body was not read; false once the handler has
  // returned.
  std::function<bool(std::uint64_t Bytes)> ReplyRoom;

  // First header of that name, compared without regard to ASCII case; empty
  // when absent.
  std::string Header(std::string_view Name) const;
};

struct THttpResponse {
  int StatusCode = 200;
  std::string ContentType;  // no Content-Type header when empty
  std::vector<THttpHeader> Headers;
  std::string Body;

  // Replaces every header of that name (ASCII case ignored) with one.
  void SetHeader(const std::string& Name, const std::string& Value);
  std::string Header(std::string_view Name) const;
};

// Must not throw; a handler that does gets a 500 with an empty body.
using THttpRequestHandler = std::function<void(const THttpRequest&, THttpResponse&)>;

// The front's fixed limits, row by row as README's "Fixed limits of the HTTP
// front" lists them, and where each is enforced (all under server/frontend/):
// - connections held at once, kHttpMaxConnections: http_listener.cpp (Admit,
//   AtConnectionCap), the waiting one furthest behind giving way in
//   http_listener_waiting.cpp (DropFurthestBehind);
// - connections from one address, kHttpMaxConnectionsPerAddress:
//   http_listener_serving.cpp (OverAddressShare), closed in http_listener.cpp (Admit);
// - the pace, kHttpMinProgressBytes per kHttpProgressWindowMs:
//   http_listener_waiting.cpp (KeepsPace);
// - request line and headers, THttpListenerOptions::MaxHeaderBytes and
//   HeaderTimeoutMs: http_listener_waiting.cpp (Start, KeepsPace, OnParseFault);
// - the whole request, kHttpRequestTimeoutMs: http_listener_waiting.cpp (KeepsPace);
// - bodies, working memory and replies in flight, kHttpInFlightBudgetBytes and
//   the constants after it: the rules in http_listener_budget.h; bodies and
//   working memory held in http_listener_waiting.cpp (ReserveBody,
//   ReserveWorkingMemory), replies in http_listener_serving.cpp (Answer,
//   ReplyRoom) and TPending::HoldReply, a batch's reply room in json_rpc.cpp,
//   the heap's release in http_listener_serving.cpp (GiveBack), the 503 in
//   http.cpp (RefuseRequest); the write time-out, THttpListenerOptions::WriteTimeoutMs,
//   in http_listener_reply.cpp;
// - one request's working memory, TKktHttpServer::kWorkingMemoryFactor (http.h):
//   http_listener_waiting.cpp (RefuseFromHeader, ReserveBody), the 413 in http.cpp
//   and the start's WARN in http_server.cpp;
// - a batch whose client has gone: json_rpc.cpp (kClientCheckElements,
//   kClientCheckInterval), before its first element in http.cpp (ServeRequest),
//   the look itself in http_listener_serving.cpp (PeerGone);
// - session ids and live sessions, kMaxSessionIdChars, kMaxSessionsPerAddress
//   and kMaxSessions: sessions.h and sessions.cpp.
// Fixed limits of the listener; not settings (tests lower them through the options).
// Each connection served costs a 4 MiB thread: 512 of them is 2 GiB of address
// space and little real memory, and far more than the device server's clients need.
// Connections still sending their request count too, but give way to newcomers.
inline constexpr std::size_t kHttpMaxConnections = 512;
// One client address may hold a quarter, so that one busy or hostile client
// cannot take every connection.
inline constexpr std::size_t kHttpMaxConnectionsPerAddress = 128;
// Header and body of one request, however slowly they trickle in.
inline constexpr std::uint32_t kHttpRequestTimeoutMs = 30000;
// An idle pooled connection thread ends after this long.
inline constexpr std::uint32_t kHttpIdleThreadMs = 60000;
// The pace a request must keep while it comes in: 1 KiB per 5 s.
inline constexpr std::uint32_t kHttpMinProgressBytes = 1024;
inline constexpr std::uint32_t kHttpProgressWindowMs = 5000;
// Request bodies, what their requests cost while they run, and replies in
// flight, all connections together; one client address's share is an eighth.
inline constexpr std::uint64_t kHttpInFlightBudgetBytes = 256ull << 20;
inline constexpr std::uint64_t kHttpInFlightShareDivisor = 8;
// A request whose body is smaller is small: it may pass the budget, by at most
// an eighth of it for all small requests together.
inline constexpr std::uint64_t kHttpSmallRequestBytes = 64u << 10;
inline constexpr std::uint64_t kHttpInFlightOverdraftDivisor = 8;
// A small request whose working memory is under this is ordinary: one from an
// address that holds nothing else is admitted whatever other addresses hold.
inline constexpr std::uint64_t kHttpOrdinaryWorkingBytes = 1u << 20;
// After a request that held more, the heap's free memory goes back to the system.
inline constexpr std::uint64_t kHttpHeapReleaseBytes = 4u << 20;
// A reply's first bytes ride on its request's working memory (which counts a
// small reply already); the rest is held on top of it, as it is built.
inline constexpr std::uint64_t kHttpReplyOnWorkingBytes = 64u << 10;

struct THttpListenerOptions {
  std::uint16_t Port = 0;             // 0: the system chooses (see THttpListener::Port)
  std::string BindAddress;            // empty: every interface, IPv6 and IPv4
  std::int64_t MaxBodyBytes = 0;      // 0 or less: no limit
  std::size_t MaxHeaderBytes = 8192;  // request line and header fields
  std::uint32_t HeaderTimeoutMs = 10000;
  std::uint32_t ReadTimeoutMs = 10000;
  std::uint32_t WriteTimeoutMs = 10000;
  std::uint32_t RequestTimeoutMs = kHttpRequestTimeoutMs;
  std::size_t MaxConnections = kHttpMaxConnections;
  std::size_t MaxConnectionsPerAddress = kHttpMaxConnectionsPerAddress;
  std::uint32_t IdleThreadMs = kHttpIdleThreadMs;
  std::uint32_t MinProgressBytes = kHttpMinProgressBytes;  // 0: no pace asked
  std::uint32_t ProgressWindowMs = kHttpProgressWindowMs;
  std::uint64_t InFlightBudgetBytes = kHttpInFlightBudgetBytes;  // 0: no budget
  // One client address's part of it; 0: the budget / kHttpInFlightShareDivisor.
  std::uint64_t InFlightShareBytes = 0;
  // What a request costs while it runs, in multiples of its body (at least 1:
  // the body itself); the handler's owner knows it.
  std::uint32_t WorkingMemoryFactor = 1;
  // When set, what a request of this whole body costs while it runs, when that
  // is more than WorkingMemoryFactor times the body (a body of many tiny values
  // costs more per byte); a figure past one address's share holds the share.
  // Called on the connection's thread, once per body, before the handler; it
  // must not block or throw.
  std::function<std::uint64_t(std::string_view Body)> EstimateWorkingMemory;
  // Hands the heap's free memory back to the system after a large request or
  // a burst (empty: platform::ReleaseFreeHeapMemory; tests count the calls).
  // Called on a connection thread or the I/O thread, one call at a time.
  std::function<void()> ReleaseHeap;
};

// The standard reason phrase the listener writes for a status code.
std::string HttpReasonPhrase(int StatusCode);

class THttpListener {
 public:
  THttpListener(THttpListenerOptions Options, THttpRequestHandler Handler);
  // Stops and waits for every connection thread, however long its handler takes:
  // the handler is never called after the destructor returns.
  ~THttpListener();
  THttpListener(const THttpListener&) = delete;
  THttpListener& operator=(const THttpListener&) = delete;

  // Binds the port exclusively, listens and starts the I/O thread. Throws
  // std::runtime_error with the reason when the port cannot be had (already in
  // use, no rights, bad address) or the thread cannot start. Once only.
  void Start();
  // The bound port; valid after Start.
  std::uint16_t Port() const;
  // Closes the listening socket at once, and every connection that is not
  // inside the handler (still reading its request, or lingering after its
  // reply); a handler that runs finishes and its reply is still written. Does
  // not wait for those. Any thread but a connection thread; idempotent.
  void Stop();
  // Waits until no connection thread is left, at most TimeoutMs; true when none is.
  bool WaitForConnections(std::uint32_t TimeoutMs);
  // Connections held now: those still sending their request and those served.
  std::size_t ActiveConnections() const;
  // Connection threads alive now, busy or idle.
  std::size_t ConnectionThreads() const;

 private:
  struct TImpl;
  std::unique_ptr<TImpl> Impl;
};

}  // namespace vessor
