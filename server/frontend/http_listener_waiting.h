// The HTTP listener's connections whose request is still coming in (see
// http_listener.h for the limits and the pace they must keep).
//
// Ownership: a connection waits as a TPending, shared by the waiting list and
// the completion handlers of its reads; once its request is whole (or refused
// from what came) it goes to a connection thread (THttpConnectionPool::HandOver),
// with what was read, and the waiting side lets go of it (Finished). The
// listener owns one TWaitingConnections, built after the budget and the pool it
// names, which outlive it.
//
// Threads: the I/O thread only, for every member here and every field of a
// TPending until its hand-over; from then on the connection thread alone uses
// the request's fields. No lock of its own: the budget's and the pool's are
// taken inside their calls, one at a time.
// Order: the listener admits a connection (Start) after counting it in the
// pool; Drop, a failed hand-over and the end of its service give its place
// back. CloseAll (the stop) drops every waiting connection, and nothing is
// handed over after it.
// Blocking: never; reads and writes that would wait go through the I/O context.
// Failures: a client that goes away, fails the pace or sends what cannot be
// parsed is dropped (closed without a reply) or handed over with the refusal
// to write (BareStatus); nothing here throws but what allocation raises.
#pragma once

#include <algorithm>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "server/frontend/http_listener.h"
#include "server/frontend/http_listener_budget.h"
#include "server/frontend/http_listener_stream.h"

namespace vessor::http_detail {

class THttpConnectionPool;

struct TPending {
  TPending(std::shared_ptr<TStream> S, std::string A)
      : Stream(std::move(S)), Address(std::move(A)) {}

  const std::shared_ptr<TStream> Stream;
  const std::string Address;
  beast::flat_buffer Buffer;
  beast::http::request_parser<beast::http::string_body> Parser;

  // I/O thread only.
  TClock::time_point Accepted, HeaderDeadline, RequestDeadline, LastRead, WindowEnd;
  std::uint64_t Received = 0;     // bytes read off the socket
  std::uint64_t WindowBytes = 0;  // of them, in the current progress window
  bool HeaderDone = false;
  bool Paced = true;  // the window asks for the pace: the header's first, each of the body's
  bool Finished = false;
  std::list<std::shared_ptr<TPending>>::iterator Place;  // in the waiting list

  // For the connection thread, once handed over.
  int BareStatus = 0;  // a refusal the listener writes itself, without the handler
  bool BodyTooLarge = false;
  bool OverBudget = false;
  bool TooLargeForBudget = false;
  THttpRequest::ETransferCodingFault CodingFault = THttpRequest::ETransferCodingFault::None;
  std::uint64_t BodyBytes = 0;  // of a body not read
  // Held in the budget for data in flight under Address; given back by whoever holds it.
  std::uint64_t Reserved = 0;
  // Of Reserved, what its reply holds on top of the working memory; connection thread only.
  std::uint64_t ReplyHeld = 0;
  bool Answered = false;          // the handler has returned: its reply asks for no more room
  bool ReleaseHeapAfter = false;  // a large request: the heap's free memory goes back

  // Bytes more held in Budget for this request; false: no room, nothing held.
  bool Reserve(TInFlightBudget& Budget, std::uint64_t Bytes, ERequestSize Size);
  // Refused for the budget: OverBudget, or TooLargeForBudget when Need (the
  // request's working memory) could not fit even alone. The body is not read.
  void RefuseForBudget(const TInFlightBudget& Budget, std::uint64_t Need, std::uint64_t Bytes);
  // A reply of Bytes in all, its first kHttpReplyOnWorkingBytes on the working
  // memory: what it holds on top grows to the rest, when the budget has room
  // (false: nothing more held). Force: memory that exists already, held
  // whatever the rules say.
  bool HoldReply(TInFlightBudget& Budget, std::uint64_t Bytes, bool Force = false);
  // Everything held goes back.
  void GiveBack(TInFlightBudget& Budget);
  // What the request costs while it runs, once its body is whole; false: no room.
  bool ReserveWorkingMemory(TInFlightBudget& Budget, const THttpListenerOptions& Options);
};

class TWaitingConnections {
 public:
  TWaitingConnections(const THttpListenerOptions& Options, TInFlightBudget& Budget,
                      THttpConnectionPool& Pool)
      : Options(Options), Budget(Budget), Pool(Pool) {}
  TWaitingConnections(const TWaitingConnections&) = delete;
  TWaitingConnections& operator=(const TWaitingConnections&) = delete;

  // Starts reading the request of a connection counted in the pool already.
  void Start(std::shared_ptr<TStream> Stream, const std::string& Address);
  bool Empty() const { return Waiting.empty(); }
  // At the cap: the waiting connection furthest behind the pace gives way (the
  // oldest among equals); none when none waits.
  void DropFurthestBehind();
  // The stop: every waiting connection is dropped, and none is handed over later.
  void CloseAll();

 private:
  // ReadMore, OnRead and Parse return false once P is handed over, closed, or
  // waits for something else.
  void ReadMore(const std::shared_ptr<TPending>& P);
  bool OnRead(const std::shared_ptr<TPending>& P, const error_code& Ec, std::size_t Bytes);
  bool Parse(const std::shared_ptr<TPending>& P);
  // What the parser's fault Ec (not need_more) makes of P: a refusal or a drop.
  void OnParseFault(const std::shared_ptr<TPending>& P, const error_code& Ec);
  // Holds the body that has come in the budget; false once P is handed over.
  bool ReserveBody(const std::shared_ptr<TPending>& P);
  bool OnHeader(const std::shared_ptr<TPending>& P);
  // A body that cannot be read at all is refused from the header (false).
  bool RefuseFromHeader(const std::shared_ptr<TPending>& P);
  void WriteContinue(const std::shared_ptr<TPending>& P);
  void ArmPaceTimer(const std::shared_ptr<TPending>& P);
  // Readies the socket for an asynchronous call and arms the pace timer; a
  // closed or failing socket drops the connection instead (false).
  bool ArmForAsync(const std::shared_ptr<TPending>& P);
  bool KeepsPace(const std::shared_ptr<TPending>& P);  // false: closed
  std::shared_ptr<TPending> FurthestBehind() const;
  void Drop(const std::shared_ptr<TPending>& P);
  void HandOver(const std::shared_ptr<TPending>& P);
  std::uint32_t Factor() const { return std::max<std::uint32_t>(Options.WorkingMemoryFactor, 1); }

  const THttpListenerOptions& Options;
  TInFlightBudget& Budget;
  THttpConnectionPool& Pool;
  // Oldest first.
  std::list<std::shared_ptr<TPending>> Waiting;
  bool Closing = false;
};

}  // namespace vessor::http_detail
