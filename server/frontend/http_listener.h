// The listening side of the HTTP front: accepts connections, reads one request
// per connection, hands it to a handler callback and sends the handler's
// response, then closes ("Connection: close").
//
// Threads: one accept thread and one thread per connection, every one with the
// server's 4 MiB stack; the handler runs on the connection's thread, from the
// end of the request to the start of the response, so many handlers may run at
// once. A connection thread that has finished waits idle for a while and is
// handed a later connection, since creating a thread costs more than a whole
// short request; a connection that finds no idle thread gets a new one, so no
// connection ever waits for a thread. Nothing here ever kills a thread: a
// connection ends when its handler returns or when a header deadline, read or
// write time-out passes.
//
// Limits decided before the handler runs: request line and headers at most
// MaxHeaderBytes (431 otherwise), all of them within HeaderTimeoutMs, each body
// read within ReadTimeoutMs. A body above MaxBodyBytes is not read: a
// Content-Length above it is refused from the header alone, a chunked body is
// cut as soon as it passes the limit; the handler then sees BodyTooLarge and
// an empty body, so that it can still choose the reply.
#pragma once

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

struct THttpListenerOptions {
  std::uint16_t Port = 0;             // 0: the system chooses (see THttpListener::Port)
  std::string BindAddress;            // empty: every interface, IPv6 and IPv4
  std::int64_t MaxBodyBytes = 0;      // 0 or less: no limit
  std::size_t MaxHeaderBytes = 8192;  // request line and header fields
  std::uint32_t HeaderTimeoutMs = 10000;
  std::uint32_t ReadTimeoutMs = 10000;
  std::uint32_t WriteTimeoutMs = 10000;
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

  // Binds the port exclusively, listens and starts the accept thread. Throws
  // std::runtime_error with the reason when the port cannot be had (already in
  // use, no rights, bad address) or the thread cannot start. Once only.
  void Start();
  // The bound port; valid after Start.
  std::uint16_t Port() const;
  // Closes the listening socket at once and ends the accept thread; does not
  // wait for connections already accepted, which finish on their own threads.
  // Any thread but a connection thread; idempotent.
  void Stop();
  // Waits until no connection thread is left, at most TimeoutMs; true when none is.
  bool WaitForConnections(std::uint32_t TimeoutMs);
  std::size_t ActiveConnections() const;

 private:
  struct TImpl;
  std::unique_ptr<TImpl> Impl;
};

}  // namespace vessor
