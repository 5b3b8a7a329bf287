#include "server/frontend/http_listener_serving.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <chrono>
#include <exception>
#include <string>

#include "server/foundation/logger.h"
#include "server/frontend/http_listener_reply.h"
#include "server/platform/heap_release.h"
#include "server/text/text_utils.h"

namespace vessor::http_detail {

namespace {

// After a reply to a request whose body was not read, incoming bytes are read
// and dropped for this long before the socket closes: closing with unread data
// resets the connection, and the client could lose the reply.
constexpr std::uint32_t kLingerMs = 2000;

bool BodyUnread(const TPending& P) {
  return P.BodyTooLarge || P.OverBudget || P.TooLargeForBudget ||
         P.CodingFault != THttpRequest::ETransferCodingFault::None;
}

// Whether S's client has gone: its end of stream or a failure, read without
// waiting; bytes after the request are dropped.
bool PeerGone(TStream& S) {
  TMutexLock lock(S.SocketMutex);
  if (S.Closed) return true;
  char scratch[4096];
  for (;;) {
    int err = 0;
    const std::ptrdiff_t n = platform::ReceiveSome(S.Native, scratch, sizeof scratch, err);
    if (n == 0) return true;
    if (n < 0) return !WouldBlock(SystemError(err));
  }
}

// The request as the handler sees it; a body that was read moves into it.
THttpRequest TakeRequest(const std::shared_ptr<TPending>& Pending, TInFlightBudget& Budget,
                         const THttpListenerOptions& Options) {
  TPending& P = *Pending;
  THttpRequest req;
  const auto& h = P.Parser.get();
  req.Method = std::string(h.method_string());
  req.Url = std::string(h.target());
  for (const auto& f : h)
    req.Headers.push_back({std::string(f.name_string()), std::string(f.value())});
  req.RemoteAddress = P.Address;
  req.BodyTooLarge = P.BodyTooLarge;
  req.OverBudget = P.OverBudget;
  req.TooLargeForBudget = P.TooLargeForBudget;
  req.BudgetBytes = Options.InFlightBudgetBytes;
  req.TransferCodingFault = P.CodingFault;
  if (BodyUnread(P)) {
    req.BodyBytes = P.BodyBytes;
  } else {
    req.Body = std::move(P.Parser.get().body());
    req.BodyBytes = req.Body.size();
    // A copy of the request must not keep the socket past the listener.
    req.ClientGone = [W = std::weak_ptr<TStream>(P.Stream)] {
      const std::shared_ptr<TStream> s = W.lock();
      return !s || PeerGone(*s);
    };
    // The budget outlives every request the listener holds; once the handler
    // has returned (or the request is gone) no more room is given.
    req.ReplyRoom = [W = std::weak_ptr<TPending>(Pending), &Budget](std::uint64_t Bytes) {
      const std::shared_ptr<TPending> p = W.lock();
      return p && !p->Answered && p->HoldReply(Budget, Bytes);
    };
  }
  return req;
}

}  // namespace

bool THttpConnectionPool::OverAddressShare(const std::string& Address) {
  TMutexLock lock(ConnMutex);
  auto share = PerAddress.find(Address);
  return share != PerAddress.end() &&
         share->second >= std::max<std::size_t>(Options.MaxConnectionsPerAddress, 1);
}

void THttpConnectionPool::AddSlot(const std::string& Address) {
  TMutexLock lock(ConnMutex);
  ++PerAddress[Address];
  ++Running;
}

bool THttpConnectionPool::PauseAcceptAtCap(std::size_t Cap) {
  TMutexLock lock(ConnMutex);
  if (Running < Cap) return false;
  // Resumed by the connection that ends next; the backlog holds the rest.
  AcceptPaused = true;
  return true;
}

void THttpConnectionPool::ReleaseSlot(const std::string& Address) {
  TMutexLock lock(ConnMutex);
  ReleaseSlotLocked(Address);
}

void THttpConnectionPool::ReleaseSlotLocked(const std::string& Address) {
  auto it = PerAddress.find(Address);
  if (it != PerAddress.end() && --it->second == 0) PerAddress.erase(it);
  --Running;
  if (AcceptPaused && Running < std::max<std::size_t>(Options.MaxConnections, 1)) {
    AcceptPaused = false;
    asio::post(Io, ResumeAccept);
  }
  ConnCond.notify_all();
}

void THttpConnectionPool::HandOver(const std::shared_ptr<TPending>& P) {
  if (GiveToIdle(P)) return;
  try {
    NewWorker(P);
  } catch (const std::exception& e) {
    // Out of memory or threads: this client is turned away, later ones are tried.
    LogWarn(std::string("HTTP accept failed: ") + e.what());
    TurnAway(P);
  }
}

bool THttpConnectionPool::GiveToIdle(const std::shared_ptr<TPending>& P) {
  TConnection* idle = nullptr;
  {
    TMutexLock lock(ConnMutex);
    if (IdleWorkers.empty()) return false;
    // The most recently idle one: its stack is the warmest.
    idle = IdleWorkers.back();
    IdleWorkers.pop_back();
    TConnection::TSlot& slot = Slot(*idle);
    slot.Request = P;
    slot.Stream = P->Stream;
    slot.Address = P->Address;
    slot.Phase = EPhase::Reading;
    slot.HasWork = true;
  }
  // After the lock: the woken thread takes it at once.
  idle->Wake.Post();
  return true;
}

void THttpConnectionPool::TurnAway(const std::shared_ptr<TPending>& P) {
  CloseNow(*P->Stream);
  GiveBack(*P);
  ReleaseSlot(P->Address);
}

void THttpConnectionPool::GiveBack(TPending& P) {
  P.GiveBack(Budget);
  if (!P.ReleaseHeapAfter) return;
  P.ReleaseHeapAfter = false;
  ReleaseHeap();
}

void THttpConnectionPool::NewWorker(const std::shared_ptr<TPending>& P) {
  auto owned = std::make_unique<TConnection>();
  TConnection* w = owned.get();
  {
    TMutexLock lock(ConnMutex);
    TConnection::TSlot& slot = Slot(*w);
    slot.Request = P;
    slot.Stream = P->Stream;
    slot.Address = P->Address;
    slot.HasWork = true;
    Workers.push_back(std::move(owned));
  }
  try {
    w->Thread.Start([this, w](std::stop_token) { WorkerLoop(*w); });
  } catch (...) {
    TMutexLock lock(ConnMutex);
    Workers.remove_if([w](const std::unique_ptr<TConnection>& p) { return p.get() == w; });
    throw;
  }
  TMutexLock lock(ConnMutex);
  Slot(*w).ThreadStarted = true;
}

void THttpConnectionPool::WorkerLoop(TConnection& W) {
  TMutexLock lock(ConnMutex);
  TClock::time_point idleUntil = After(Options.IdleThreadMs);
  for (;;) {
    if (Slot(W).HasWork) {
      Slot(W).HasWork = false;
      std::shared_ptr<TPending> request = Slot(W).Request;
      lock.Unlock();
      Serve(W, request);
      request.reset();
      lock.Lock();
      if (!FinishWork(W)) break;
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
    lock.Unlock();
    // A post is only a hint to look again; HasWork and StopWorkers say what holds.
    W.Wake.WaitFor(static_cast<std::uint32_t>(left));
    lock.Lock();
  }
  Slot(W).Exited = true;
  ConnCond.notify_all();
  lock.Unlock();
  // The thread is joined and freed on the I/O thread, not at the next accept.
  asio::post(Io, [this] { ReapExited(); });
}

bool THttpConnectionPool::FinishWork(TConnection& W) {
  TConnection::TSlot& slot = Slot(W);
  slot.Request.reset();
  slot.Stream.reset();
  ReleaseSlotLocked(slot.Address);
  if (StopWorkers) return false;
  IdleWorkers.push_back(&W);
  return true;
}

bool THttpConnectionPool::AllExited() const {
  for (const auto& w : Workers)
    if (!Slot(*w).Exited || !Slot(*w).ThreadStarted) return false;
  return true;
}

void THttpConnectionPool::ReapExited() {
  std::list<std::unique_ptr<TConnection>> exited;
  {
    TMutexLock lock(ConnMutex);
    for (auto it = Workers.begin(); it != Workers.end();) {
      auto next = std::next(it);
      if (Slot(**it).Exited && Slot(**it).ThreadStarted) exited.splice(exited.end(), Workers, it);
      it = next;
    }
  }
  for (auto& w : exited) w->Thread.Join();
}

void THttpConnectionPool::Stop() {
  TMutexLock lock(ConnMutex);
  StopWorkers = true;
  for (auto& w : Workers) {
    const TConnection::TSlot& slot = Slot(*w);
    if (slot.Stream && (slot.Phase == EPhase::Reading || slot.Phase == EPhase::Lingering))
      CloseStream(slot.Stream);
    w->Wake.Post();
  }
}

void THttpConnectionPool::WaitForAllExited() {
  TMutexLock lock(ConnMutex);
  ConnCond.wait(ConnMutex, [this] {
    ConnMutex.AssertHeld();
    return AllExited();
  });
}

bool THttpConnectionPool::WaitForNone(std::uint32_t TimeoutMs) {
  TMutexLock lock(ConnMutex);
  return ConnCond.wait_for(ConnMutex, std::chrono::milliseconds(TimeoutMs), [this] {
    ConnMutex.AssertHeld();
    return Running == 0;
  });
}

std::size_t THttpConnectionPool::ActiveConnections() const {
  TMutexLock lock(ConnMutex);
  return Running;
}

std::size_t THttpConnectionPool::ConnectionThreads() const {
  TMutexLock lock(ConnMutex);
  std::size_t alive = 0;
  for (const auto& w : Workers)
    if (!Slot(*w).Exited) ++alive;
  return alive;
}

bool THttpConnectionPool::EnterPhase(TConnection& W, EPhase Phase) {
  TMutexLock lock(ConnMutex);
  TConnection::TSlot& slot = Slot(W);
  // A stop closes the connections that are reading or lingering (under this lock),
  // so a request read in full just as it came is not handed to the handler: its
  // command would run with no way left to send the reply.
  const bool closedByStop =
      StopWorkers && (slot.Phase == EPhase::Reading || slot.Phase == EPhase::Lingering);
  slot.Phase = Phase;
  // A stop lets a handler finish and its reply go out; it waits for nothing else.
  return !closedByStop &&
         !(StopWorkers && (Phase == EPhase::Reading || Phase == EPhase::Lingering));
}

void THttpConnectionPool::ReleaseHeap() {
  // One thread releases at a time; a request for it meanwhile makes that one
  // go round again, so memory freed during a release is not left behind.
  if (HeapReleaseWanted.fetch_add(1) != 0) return;
  for (;;) {
    std::uint32_t seen = HeapReleaseWanted.load();
    if (Options.ReleaseHeap)
      Options.ReleaseHeap();
    else
      platform::ReleaseFreeHeapMemory();
    if (HeapReleaseWanted.compare_exchange_strong(seen, 0)) return;
  }
}

void THttpConnectionPool::Serve(TConnection& W, const std::shared_ptr<TPending>& P) {
  try {
    if (EnterPhase(W, EPhase::Reading)) ServeRequest(W, P);
  } catch (const std::exception& e) {
    LogError(std::string("HTTP connection failed: ") + e.what());
  } catch (...) {
    LogError("HTTP connection failed");
  }
  // The descriptor goes back now, and whatever is still held in the budget.
  CloseDirect(*P->Stream);
  // After a large request, its memory (and that of others like it) goes back
  // to the system, once its client has all of the reply or the write has
  // given up.
  GiveBack(*P);
}

void THttpConnectionPool::ServeRequest(TConnection& W, const std::shared_ptr<TPending>& Pending) {
  TPending& P = *Pending;
  const std::shared_ptr<TStream>& S = P.Stream;
  if (P.BareStatus != 0) {
    WriteBare(W, S, P.BareStatus);
    LingeringClose(W, S);
    return;
  }
  const bool bodyUnread = BodyUnread(P);
  THttpRequest req = TakeRequest(Pending, Budget, Options);
  if (!EnterPhase(W, EPhase::Handler)) return;
  Answer(W, P, req);
  if (bodyUnread || !P.Parser.is_done())
    LingeringClose(W, S);
  else
    Shutdown(*S, platform::ESocketShutdown::Both);
}

void THttpConnectionPool::Answer(TConnection& W, TPending& P, THttpRequest& Req) {
  THttpResponse res;
  try {
    Handler(Req, res);
  } catch (...) {
    res = THttpResponse{};
    res.StatusCode = 500;
  }
  P.Answered = true;
  // The request keeps what it holds until its reply is sent or dropped (a
  // reply not taken within the write time-out is dropped), and its reply holds
  // on top what it did not hold as it was built: it exists already.
  std::string().swap(Req.Body);
  P.HoldReply(Budget, res.Body.size(), true);
  EnterPhase(W, EPhase::Writing);
  WriteResponse(P.Stream, res, EqualsNoCase(Req.Method, "HEAD"), Options.WriteTimeoutMs);
  std::string().swap(res.Body);
  P.ReleaseHeapAfter = P.Reserved > kHttpHeapReleaseBytes;
  P.GiveBack(Budget);
}

void THttpConnectionPool::WriteBare(TConnection& W, const std::shared_ptr<TStream>& S, int Status) {
  THttpResponse res;
  res.StatusCode = Status;
  EnterPhase(W, EPhase::Writing);
  WriteResponse(S, res, false, Options.WriteTimeoutMs);
}

void THttpConnectionPool::LingeringClose(TConnection& W, const std::shared_ptr<TStream>& S) {
  if (!EnterPhase(W, EPhase::Lingering)) return;
  if (Shutdown(*S, platform::ESocketShutdown::Send)) return;
  const TClock::time_point deadline = After(kLingerMs);
  char scratch[16384];
  for (;;) {
    const error_code ec = RunFor(S, deadline, [&](auto&& h) {
      S->Socket.async_read_some(asio::buffer(scratch), std::move(h));
    });
    if (ec) return;
  }
}

}  // namespace vessor::http_detail
