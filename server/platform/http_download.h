// An HTTP GET whose body goes into a file: libcurl on Linux, WinHTTP on Windows.
//
// HTTP/1.1, no keep-alive, no redirects (a 3xx answer is a failed status), no
// proxy (whatever the environment or the system says), and for https:// TLS 1.2
// only, with the server's certificate and host name verified against the
// system's trusted roots, or against the certificates of a CA file when one is
// given (Linux only: on Windows a CA file is refused, never ignored).
//
// Threads: any thread may call HttpGetToFile; calls share nothing. It blocks the
// caller for the whole transfer, bounded by the time limits below, and polls
// Limits.Cancelled while it waits (at least about once a second), so a stop ends
// it early.
//
// Failures raise std::runtime_error. A transport failure (name, connection, TLS,
// certificate, time limit, cancel, size cap, a body shorter than its
// Content-Length) has the message
//   Synapse HTTP GET failed, tls=TLSv1_2_minmax, result_code=<n>, result="<text>",
//   socket_error=<n>, socket_error_desc="<text>"
// (one line), which names the client's result and the last socket error; a status
// outside 200..299 has the message "HTTP status <code> <reason>". The target file
// may then hold part of a body: the caller deletes it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace vessor::platform {

struct THttpGetLimits {
  // The body may not be larger: a larger Content-Length fails before the body is
  // read, and the running count fails the transfer as soon as it passes. 0: no cap.
  std::int64_t MaxBytes = 0;
  // The whole transfer, connection included. 0: no limit beyond the others.
  std::int64_t TotalTimeoutMs = 0;
  // PEM certificates trusted instead of the system's roots; empty: the system's.
  std::string CaFile;
  // Polled during the transfer; true ends it as a transport failure.
  std::function<bool()> Cancelled;
};

// GETs Url into File (its folder is created when missing; the file is created or
// emptied before the request). ConnectTimeoutMs bounds the connection, and
// SocketTimeoutMs each wait for data to be sent or received.
void HttpGetToFile(const std::string& Url, const std::string& File, std::int32_t ConnectTimeoutMs,
                   std::int32_t SocketTimeoutMs, const std::string& UserAgent,
                   const THttpGetLimits& Limits = {});

// The message of a transport failure, in the form above.
std::string FormatHttpTransportError(std::int64_t ResultCode, const std::string& Result,
                                     std::int64_t SocketError, const std::string& SocketErrorDesc);

}  // namespace vessor::platform
