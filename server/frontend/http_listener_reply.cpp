#include "server/frontend/http_listener_reply.h"

#include <array>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <limits>
#include <string>
#include <string_view>

#include "server/text/text_utils.h"

namespace vessor::http_detail {

namespace http = beast::http;

namespace {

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

void SendHeadAndBody(const std::shared_ptr<TStream>& S, const std::string& Head,
                     const std::string& Body, bool HeadOnly, std::uint32_t WriteTimeoutMs) {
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
      S, After(WriteTimeoutMs),
      [&](TDirectSocket& Direct, error_code& Ec) {
        while (!Ec && sent < total) sent += Direct.write_some(rest(), Ec);
      },
      [&](auto&& h) { asio::async_write(S->Socket, rest(), std::move(h)); });
}

// The header as Beast's message would hold it, without building the message.
std::string PlainHead(const THttpResponse& Res) {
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
  return head;
}

// Res's body moves into the message.
http::response<http::string_body> BuildMessage(THttpResponse& Res) {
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
  return msg;
}

// The bytes Beast's serializer would write for a message that is not chunked,
// as two buffers instead of one per field: the header as its writer lays it
// out (the status line, each field as the container holds it, "Name:
// value\r\n", the blank line); the body follows as it is.
std::string MessageHead(const http::response<http::string_body>& Msg) {
  const unsigned code = Msg.result_int();
  beast::string_view reason = Msg.reason();
  if (reason.empty()) reason = http::obsolete_reason(static_cast<http::status>(code));
  std::string head;
  AppendStatusLine(head, code, reason);
  for (const auto& f : Msg) {
    const beast::string_view name = f.name_string(), value = f.value();
    head.append(name.data(), name.size());
    head += ": ";
    head.append(value.data(), value.size());
    head += "\r\n";
  }
  head += "\r\n";
  return head;
}

void WriteChunked(const std::shared_ptr<TStream>& S, http::response<http::string_body>& Msg,
                  bool HeadOnly, std::uint32_t WriteTimeoutMs) {
  http::response_serializer<http::string_body> sr(Msg);
  RunDirectOrFor(
      S, After(WriteTimeoutMs),
      [&](TDirectSocket& Direct, error_code& Ec) {
        if (HeadOnly)
          http::write_header(Direct, sr, Ec);
        else
          http::write(Direct, sr, Ec);
      },
      [&](auto&& h) {
        if (HeadOnly)
          http::async_write_header(S->Socket, sr, std::move(h));
        else
          http::async_write(S->Socket, sr, std::move(h));
      });
}

}  // namespace

void WriteResponse(const std::shared_ptr<TStream>& S, THttpResponse& Res, bool HeadOnly,
                   std::uint32_t WriteTimeoutMs) {
  if (HasPlainLayout(Res)) {
    SendHeadAndBody(S, PlainHead(Res), Res.Body, HeadOnly, WriteTimeoutMs);
    return;
  }
  http::response<http::string_body> msg = BuildMessage(Res);
  if (!msg.chunked())
    SendHeadAndBody(S, MessageHead(msg), msg.body(), HeadOnly, WriteTimeoutMs);
  else
    WriteChunked(S, msg, HeadOnly, WriteTimeoutMs);
}

}  // namespace vessor::http_detail
