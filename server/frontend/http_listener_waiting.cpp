#include "server/frontend/http_listener_waiting.h"

#include <algorithm>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/fields.hpp>
#include <limits>
#include <string_view>
#include <vector>

#include "server/frontend/http_listener_serving.h"
#include "server/text/text_utils.h"

namespace vessor::http_detail {

namespace http = beast::http;

namespace {

// What one read of a waiting connection asks for: a header is short, a body
// goes on in larger pieces.
constexpr std::size_t kHeaderReadBytes = 4096;
constexpr std::size_t kBodyReadBytes = 65536;

// A request the parser refused, as opposed to one cut short by the client.
bool IsMalformed(const error_code& Ec) {
  return &Ec.category() == &http::make_error_code(http::error::bad_method).category() &&
         Ec != http::error::end_of_stream && Ec != http::error::partial_message;
}

// The codings a Transfer-Encoding list (every field of that name, in order)
// names. Parameters after ";" and empty list elements are left out.
std::vector<std::string_view> TransferCodings(const http::fields& Fields) {
  std::vector<std::string_view> codings;
  auto [first, last] = Fields.equal_range(http::field::transfer_encoding);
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
  return codings;
}

// What a Transfer-Encoding list asks of the body: only "chunked", once and
// last, is read here; a list of nothing cannot frame a body.
THttpRequest::ETransferCodingFault TransferCodingFault(const http::fields& Fields) {
  using EFault = THttpRequest::ETransferCodingFault;
  if (Fields.find(http::field::transfer_encoding) == Fields.end()) return EFault::None;
  const std::vector<std::string_view> codings = TransferCodings(Fields);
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

}  // namespace

bool TPending::Reserve(TInFlightBudget& Budget, std::uint64_t Bytes, ERequestSize Size) {
  if (!Budget.TryReserve(Address, Bytes, Reserved, Size)) return false;
  Reserved += Bytes;
  return true;
}

bool TPending::HoldReply(TInFlightBudget& Budget, std::uint64_t Bytes, bool Force) {
  const std::uint64_t onTop = Bytes > kHttpReplyOnWorkingBytes ? Bytes - kHttpReplyOnWorkingBytes : 0;
  if (onTop <= ReplyHeld) return true;
  const std::uint64_t more = onTop - ReplyHeld;
  if (Force)
    Budget.Add(Address, more);
  else if (!Budget.TryReserveReply(Address, more, Reserved))
    return false;
  Reserved += more;
  ReplyHeld = onTop;
  return true;
}

void TPending::GiveBack(TInFlightBudget& Budget) {
  // A burst that ends here leaves free memory for the heap's release.
  if (Budget.GiveBack(Address, Reserved)) ReleaseHeapAfter = true;
  Reserved = 0;
  ReplyHeld = 0;
}

void TPending::RefuseForBudget(const TInFlightBudget& Budget, std::uint64_t Need,
                               std::uint64_t Bytes) {
  if (Budget.CouldFit(Need))
    OverBudget = true;
  else
    TooLargeForBudget = true;
  BodyBytes = Bytes;
}

bool TPending::ReserveWorkingMemory(TInFlightBudget& Budget, const THttpListenerOptions& Options) {
  // Estimated from the body before it is parsed: the document and the reply
  // grow with it. The body itself is held already.
  const std::string& text = Parser.get().body();
  const std::uint64_t body = text.size();
  std::uint64_t working =
      SaturatingProduct(body, std::max<std::uint32_t>(Options.WorkingMemoryFactor, 1));
  // An estimate past one address's share holds the whole share: such a request
  // runs alone for its address instead of never.
  if (Options.EstimateWorkingMemory)
    working = std::max(working, Budget.AtMostAShare(Options.EstimateWorkingMemory(text)));
  ERequestSize size = ERequestSize::Large;
  if (body < kHttpSmallRequestBytes)
    size = working < kHttpOrdinaryWorkingBytes ? ERequestSize::Ordinary : ERequestSize::Small;
  return working <= Reserved || Reserve(Budget, working - Reserved, size);
}

void TWaitingConnections::Start(std::shared_ptr<TStream> Stream, const std::string& Address) {
  const auto P = std::make_shared<TPending>(std::move(Stream), Address);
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

void TWaitingConnections::DropFurthestBehind() {
  if (auto victim = FurthestBehind()) Drop(victim);
}

void TWaitingConnections::CloseAll() {
  Closing = true;
  while (!Waiting.empty()) {
    const std::shared_ptr<TPending> p = Waiting.front();
    Drop(p);
  }
}

std::shared_ptr<TPending> TWaitingConnections::FurthestBehind() const {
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

void TWaitingConnections::ReadMore(const std::shared_ptr<TPending>& P) {
  TStream& s = *P->Stream;
  const std::size_t want = P->HeaderDone ? kBodyReadBytes : kHeaderReadBytes;
  // What has arrived is read at once, without the reactor.
  for (;;) {
    error_code ec;
    std::size_t n = 0;
    {
      TMutexLock lock(s.SocketMutex);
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

bool TWaitingConnections::OnRead(const std::shared_ptr<TPending>& P, const error_code& Ec,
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

bool TWaitingConnections::Parse(const std::shared_ptr<TPending>& P) {
  auto& parser = P->Parser;
  while (P->Buffer.size() > 0 && !parser.is_done()) {
    error_code ec;
    const std::size_t used = parser.put(P->Buffer.data(), ec);
    P->Buffer.consume(used);
    if (ec == http::error::need_more) break;
    if (ec) {
      OnParseFault(P, ec);
      return false;
    }
    if (!P->HeaderDone && parser.is_header_done() && !OnHeader(P)) return false;
    if (P->HeaderDone && !ReserveBody(P)) return false;
    if (used == 0) break;
  }
  if (parser.is_done()) {
    if (!P->ReserveWorkingMemory(Budget, Options)) {
      const std::uint64_t body = parser.get().body().size();
      P->RefuseForBudget(Budget, SaturatingProduct(body, Factor()), body);
    }
    HandOver(P);
    return false;
  }
  return true;
}

void TWaitingConnections::OnParseFault(const std::shared_ptr<TPending>& P, const error_code& Ec) {
  if (Ec == http::error::body_limit) {
    // A chunk would pass the limit: the true length is unknown but larger.
    P->BodyTooLarge = true;
    P->BodyBytes = static_cast<std::uint64_t>(Options.MaxBodyBytes) + 1;
    HandOver(P);
  } else if (Ec == http::error::header_limit) {
    P->BareStatus = 431;
    HandOver(P);
  } else if (IsMalformed(Ec)) {
    P->BareStatus = 400;
    HandOver(P);
  } else {
    Drop(P);
  }
}

bool TWaitingConnections::ReserveBody(const std::shared_ptr<TPending>& P) {
  // A body enters the budget as it comes, whatever length it announces.
  const auto& parser = P->Parser;
  const std::uint64_t have = parser.get().body().size();
  const auto declared = parser.content_length();
  if (have <= P->Reserved) return true;
  // A body that has come this far could never be run, however long it waits.
  if (!Budget.CouldFit(SaturatingProduct(have, Factor()))) {
    P->TooLargeForBudget = true;
    P->BodyBytes = declared.value_or(have);
    HandOver(P);
    return false;
  }
  // A body under the small size costs less than the ordinary working memory.
  const ERequestSize size =
      std::max<std::uint64_t>(have, declared.value_or(0)) < kHttpSmallRequestBytes
          ? ERequestSize::Ordinary
          : ERequestSize::Large;
  if (P->Reserve(Budget, have - P->Reserved, size)) return true;
  P->RefuseForBudget(Budget, SaturatingProduct(std::max(have, declared.value_or(0)), Factor()),
                     declared.value_or(have));
  HandOver(P);
  return false;
}

bool TWaitingConnections::OnHeader(const std::shared_ptr<TPending>& P) {
  auto& parser = P->Parser;
  P->HeaderDone = true;
  if (!RefuseFromHeader(P)) return false;
  if (Options.MaxBodyBytes > 0) parser.body_limit(static_cast<std::uint64_t>(Options.MaxBodyBytes));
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

bool TWaitingConnections::RefuseFromHeader(const std::shared_ptr<TPending>& P) {
  const auto& parser = P->Parser;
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
  // Nothing is held for the length announced; only one that could never fit,
  // even alone, is refused from the header.
  if (declared && !Budget.CouldFit(SaturatingProduct(*declared, Factor()))) {
    P->TooLargeForBudget = true;
    P->BodyBytes = *declared;
    HandOver(P);
    return false;
  }
  return true;
}

bool TWaitingConnections::ArmForAsync(const std::shared_ptr<TPending>& P) {
  TStream& s = *P->Stream;
  error_code ec;
  {
    TMutexLock lock(s.SocketMutex);
    ec = s.Closed ? error_code(asio::error::operation_aborted) : RegisterLocked(s);
  }
  if (ec) {
    Drop(P);
    return false;
  }
  ArmPaceTimer(P);
  return true;
}

void TWaitingConnections::WriteContinue(const std::shared_ptr<TPending>& P) {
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

void TWaitingConnections::ArmPaceTimer(const std::shared_ptr<TPending>& P) {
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

bool TWaitingConnections::KeepsPace(const std::shared_ptr<TPending>& P) {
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

void TWaitingConnections::Drop(const std::shared_ptr<TPending>& P) {
  if (P->Finished) return;
  P->Finished = true;
  Waiting.erase(P->Place);
  CloseNow(*P->Stream);
  // A burst may end here: its memory goes back to the system as after a reply.
  Pool.GiveBack(*P);
  Pool.ReleaseSlot(P->Address);
}

void TWaitingConnections::HandOver(const std::shared_ptr<TPending>& P) {
  if (Closing) {
    Drop(P);
    return;
  }
  P->Finished = true;
  Waiting.erase(P->Place);
  P->Stream->Timer.cancel();
  Pool.HandOver(P);
}

}  // namespace vessor::http_detail
