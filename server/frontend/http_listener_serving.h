// The HTTP listener's connection threads and the connections they serve (see
// http_listener.h): a request whose reading is done is handed to a thread,
// which runs the handler, writes the reply and closes; between requests a
// thread waits idle for the next one (thread creation is the dearest part of a
// short request) and ends after the idle time without one.
//
// Ownership: the listener owns one pool, built after the options, handler,
// budget and I/O context it names, which outlive it. The pool owns its
// threads (TConnection); an ended one is joined on the I/O thread (ReapExited)
// or by the owner at the end, never by itself.
//
// Threads: HandOver, OverAddressShare, AddSlot and PauseAcceptAtCap run on the
// I/O thread; ReleaseSlot on the I/O thread or a connection thread; Stop and
// the waits on the owner's thread. ConnMutex guards the pool's lists and
// counts and every connection's fields (reached through Slot, which the
// analysis holds to that lock); it is never held while a handler runs, a
// socket is touched or a thread waits idle (a post to its TWakeWord wakes it).
// Running changes under ConnMutex but only the I/O thread raises it, so that
// thread may read it without the lock.
// Order: a connection thread sees its request through Reading (what came),
// Handler, Writing and Lingering (reading what the client still sends after a
// reply to a request whose body was not read); a stop closes the connections
// that are Reading or Lingering, lets a handler finish and its reply be
// written, and ends the idle threads.
// Blocking: a connection thread blocks in the handler and in its socket
// operations, each within its time-out; WaitForAllExited waits with no limit.
// Failures: a thread that cannot be started turns its client away (logged as a
// failed accept); a handler that throws gets a 500; a connection that fails is
// logged and closed. Nothing here passes an exception on.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "server/frontend/http_listener.h"
#include "server/frontend/http_listener_budget.h"
#include "server/frontend/http_listener_stream.h"
#include "server/frontend/http_listener_waiting.h"
#include "server/platform/mutex.h"
#include "server/platform/thread.h"
#include "server/platform/thread_annotations.h"

namespace vessor::http_detail {

// Where a connection stands; a stop closes at once the ones reading their
// request or lingering after their reply, and lets a handler finish and its
// reply be written.
enum class EPhase { Reading, Handler, Writing, Lingering };

class THttpConnectionPool;

// A connection thread and the request it serves.
class TConnection {
 public:
  platform::TThread Thread;
  // Posted when work is handed over or a stop comes; the thread waits on it
  // idle without holding ConnMutex, so the hand-over costs no lock contention.
  platform::TWakeWord Wake;

 private:
  friend class THttpConnectionPool;
  // Guarded by the pool's ConnMutex: reached through THttpConnectionPool::Slot only.
  struct TSlot {
    std::shared_ptr<TPending> Request;  // the request being served, or none
    std::shared_ptr<TStream> Stream;    // its connection
    std::string Address;
    EPhase Phase = EPhase::Reading;
    bool HasWork = false;
    bool Exited = false;
    bool ThreadStarted = false;
  };
  TSlot State;
};

class THttpConnectionPool {
 public:
  // ResumeAccept runs on the I/O thread (posted to Io) once a place comes free
  // after PauseAcceptAtCap.
  THttpConnectionPool(const THttpListenerOptions& Options, const THttpRequestHandler& Handler,
                      TInFlightBudget& Budget, asio::io_context& Io,
                      std::function<void()> ResumeAccept)
      : Options(Options),
        Handler(Handler),
        Budget(Budget),
        Io(Io),
        ResumeAccept(std::move(ResumeAccept)) {}
  THttpConnectionPool(const THttpConnectionPool&) = delete;
  THttpConnectionPool& operator=(const THttpConnectionPool&) = delete;

  // I/O thread. Whether Address holds its whole share of connections.
  bool OverAddressShare(const std::string& Address) EXCLUDES(ConnMutex);
  // I/O thread. One connection more held by Address.
  void AddSlot(const std::string& Address) EXCLUDES(ConnMutex);
  // Connections held (waiting or served); exact on the I/O thread.
  std::size_t Held() const { return Running.load(std::memory_order_relaxed); }
  // I/O thread. At Cap: accepts pause until a place comes free (true).
  bool PauseAcceptAtCap(std::size_t Cap) EXCLUDES(ConnMutex);
  // Address's connection has ended: its place comes free.
  void ReleaseSlot(const std::string& Address) EXCLUDES(ConnMutex);
  // I/O thread. P's request goes to an idle thread, or to a new one.
  void HandOver(const std::shared_ptr<TPending>& P) EXCLUDES(ConnMutex);
  // Whoever ends P's connection (the I/O thread or its connection thread):
  // what it holds in the budget goes back, and when that ends a burst, or P
  // was a large request, the heap's free memory goes back to the system (a few
  // milliseconds, once per burst).
  void GiveBack(TPending& P) EXCLUDES(ConnMutex);

  // Idle threads end now and the connections that are not inside the handler
  // close; nothing new is served.
  void Stop() EXCLUDES(ConnMutex);
  void WaitForAllExited() EXCLUDES(ConnMutex);
  // Until no connection is held, at most TimeoutMs; true when none is.
  bool WaitForNone(std::uint32_t TimeoutMs) EXCLUDES(ConnMutex);
  std::size_t ActiveConnections() const EXCLUDES(ConnMutex);
  std::size_t ConnectionThreads() const EXCLUDES(ConnMutex);
  // Joins and frees the threads that have ended.
  void ReapExited() EXCLUDES(ConnMutex);

 private:
  TConnection::TSlot& Slot(TConnection& W) REQUIRES(ConnMutex) { return W.State; }
  const TConnection::TSlot& Slot(const TConnection& W) const REQUIRES(ConnMutex) { return W.State; }
  void NewWorker(const std::shared_ptr<TPending>& P) EXCLUDES(ConnMutex);
  // Gives P's request to the most recently idle thread; false when none is idle.
  bool GiveToIdle(const std::shared_ptr<TPending>& P) EXCLUDES(ConnMutex);
  void TurnAway(const std::shared_ptr<TPending>& P) EXCLUDES(ConnMutex);
  void WorkerLoop(TConnection& W) EXCLUDES(ConnMutex);
  // After W's request: its place comes free; false when W is to end (a stop).
  bool FinishWork(TConnection& W) REQUIRES(ConnMutex);
  void ReleaseSlotLocked(const std::string& Address) REQUIRES(ConnMutex);
  bool AllExited() const REQUIRES(ConnMutex);
  // False when a stop has closed the connection or refuses the phase: the
  // caller goes no further.
  bool EnterPhase(TConnection& W, EPhase Phase) EXCLUDES(ConnMutex);
  void Serve(TConnection& W, const std::shared_ptr<TPending>& P) EXCLUDES(ConnMutex);
  void ServeRequest(TConnection& W, const std::shared_ptr<TPending>& P) EXCLUDES(ConnMutex);
  // Runs the handler and writes its reply.
  void Answer(TConnection& W, TPending& P, THttpRequest& Req) EXCLUDES(ConnMutex);
  void WriteBare(TConnection& W, const std::shared_ptr<TStream>& S, int Status) EXCLUDES(ConnMutex);
  void LingeringClose(TConnection& W, const std::shared_ptr<TStream>& S) EXCLUDES(ConnMutex);
  void ReleaseHeap();

  const THttpListenerOptions& Options;
  const THttpRequestHandler& Handler;
  TInFlightBudget& Budget;
  asio::io_context& Io;
  const std::function<void()> ResumeAccept;
  // Requests for the heap's release since the one running began; 0: none runs.
  std::atomic<std::uint32_t> HeapReleaseWanted{0};

  mutable TMutex ConnMutex;
  std::condition_variable_any ConnCond;
  std::list<std::unique_ptr<TConnection>> Workers GUARDED_BY(ConnMutex);
  std::vector<TConnection*> IdleWorkers GUARDED_BY(ConnMutex);
  // Connections held, by address.
  std::map<std::string, std::size_t> PerAddress GUARDED_BY(ConnMutex);
  // Connections held (waiting or served); changed under ConnMutex, raised only
  // on the I/O thread, which therefore may read it without the lock.
  std::atomic<std::size_t> Running{0};
  bool AcceptPaused GUARDED_BY(ConnMutex) = false;  // at the cap: no accept is armed
  bool StopWorkers GUARDED_BY(ConnMutex) = false;
};

}  // namespace vessor::http_detail
