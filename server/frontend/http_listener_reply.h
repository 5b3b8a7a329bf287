// Writing one reply of the HTTP listener (http_listener.h) to its connection:
// the status line, the handler's fields with Connection and Content-Length,
// and the body, byte for byte as Beast's serializer lays them out.
//
// Threads: the connection's thread, which owns the reply; the writes go
// through RunDirectOrFor (http_listener_stream.h), directly while the socket
// takes them, on the I/O thread when they have to wait.
// Blocking: until the reply is written or dropped, at most WriteTimeoutMs (a
// reply its client does not take in time closes the socket).
// Failures: none are reported; a reply that cannot be written is dropped with
// its connection (the caller closes it either way).
#pragma once

#include <cstdint>
#include <memory>

#include "server/frontend/http_listener.h"
#include "server/frontend/http_listener_stream.h"

namespace vessor::http_detail {

// Res's body moves into the message.
void WriteResponse(const std::shared_ptr<TStream>& S, THttpResponse& Res, bool HeadOnly,
                   std::uint32_t WriteTimeoutMs);

}  // namespace vessor::http_detail
