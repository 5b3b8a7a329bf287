// The listening side of the HTTP front: accepts connections, reads one request
// per connection, hands it to a handler callback and sends the handler's
// response, then closes ("Connection: close").
//
// Threads: one I/O thread that accepts and runs every socket operation that
// has to wait, on one shared io_context (so a waiting connection costs its
// socket and nothing more), and one thread per connection being served, every
// one with the server's 4 MiB stack, which does itself what needs no waiting
// (reading a request that has arrived or arrives within moments, writing a
// reply the socket takes, closing); the handler runs on the connection's
// thread, from the end of the request to the start of the response, so many
// handlers may run at once. A connection thread that has finished waits idle
// for a while (IdleThreadMs) and is handed a later connection, since creating a
// thread costs more than a whole short request; then it ends, so a burst gives
// its memory back. Nothing here ever kills a thread: a connection ends when
// its handler returns, when a deadline or time-out passes, or when a stop
// closes it.
//
// Connections served at once are capped: at most MaxConnections in all (past
// that the listener stops accepting until one ends, and the system's backlog
// holds the clients that come meanwhile) and at most MaxConnectionsPerAddress
// from one client address (a further one from that address is closed at once).
//
// Limits decided before the handler runs: request line and headers at most
// MaxHeaderBytes (431 otherwise), all of them within HeaderTimeoutMs, each body
// read within ReadTimeoutMs, the whole request within RequestTimeoutMs. A body
// above MaxBodyBytes is not read: a Content-Length above it is refused from the
// header alone, a chunked body is cut as soon as it passes the limit; the
// handler then sees BodyTooLarge and an empty body, so that it can still choose
// the reply.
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
  // The body's length in bytes: Body's size, or for a body too large its
  // Content-Length, or for a chunked one the limit plus one (its true length
  // is not known, only that it is larger).
  std::uint64_t BodyBytes = 0;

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

// Fixed limits of the listener; not settings (tests lower them through the options).
// Each connection served costs a 4 MiB thread: 512 of them is 2 GiB of address
// space and little real memory, and far more than the device server's clients need.
inline constexpr std::size_t kHttpMaxConnections = 512;
// One client address may hold a quarter, so that one busy or hostile client
// cannot take every connection.
inline constexpr std::size_t kHttpMaxConnectionsPerAddress = 128;
// Header and body of one request, however slowly they trickle in.
inline constexpr std::uint32_t kHttpRequestTimeoutMs = 30000;
// An idle pooled connection thread ends after this long.
inline constexpr std::uint32_t kHttpIdleThreadMs = 60000;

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
  // Connections being served now.
  std::size_t ActiveConnections() const;
  // Connection threads alive now, busy or idle.
  std::size_t ConnectionThreads() const;

 private:
  struct TImpl;
  std::unique_ptr<TImpl> Impl;
};

}  // namespace vessor
