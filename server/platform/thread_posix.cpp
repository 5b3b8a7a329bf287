/*
 * Runs each TThread body on a pthread and builds the wake word on a Linux futex. Start makes a
 * fresh state that the object and the new thread share, so it lives until the later of them lets
 * go. The entry function runs the body, then sets Finished and notifies, which is what the timed
 * wait watches; Join goes by pthread_join and is still needed after such a wait.
 */
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <stdexcept>

#include "server/platform/mutex.h"
#include "server/platform/thread.h"

namespace vessor::platform {

struct TThread::TState {
  std::stop_source Stop;
  TBody Body;
  pthread_t Handle{};
  // Started and Joined have no lock: the new thread never touches them, so calls to Start, Join
  // and Joinable must not race one another.
  bool Started = false;
  bool Joined = false;
  TMutex Mutex;
  std::condition_variable_any Cond;
  bool Finished GUARDED_BY(Mutex) = false;
};

namespace {
void* ThreadEntry(void* arg) {
  auto* holder = static_cast<std::shared_ptr<TThread::TState>*>(arg);
  std::shared_ptr<TThread::TState> state = *holder;
  delete holder;
  try {
    state->Body(state->Stop.get_token());
  } catch (...) {
    // A worker body owns its error handling; nothing may escape a thread.
  }
  {
    TMutexLock lock(state->Mutex);
    state->Finished = true;
  }
  state->Cond.notify_all();
  return nullptr;
}
}  // namespace

void TThread::Start(TBody body) {
  // A joined object may start again; it gets a new state because a stop source, once triggered,
  // cannot be reset.
  if (State && State->Started && !State->Joined) throw std::runtime_error("Thread already started");
  State = std::make_shared<TState>();
  State->Body = std::move(body);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kThreadStackSize);
  // pthread_create passes on only a raw pointer, so a heap copy of the shared pointer carries the
  // ownership: the new thread deletes it, or the failure branch below when there is no thread.
  auto* holder = new std::shared_ptr<TState>(State);
  int rc = pthread_create(&State->Handle, &attr, &ThreadEntry, holder);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete holder;
    State.reset();
    throw std::runtime_error("Thread creation failed");
  }
  State->Started = true;
}

void TThread::RequestStop() {
  if (State) State->Stop.request_stop();
}

bool TThread::StopRequested() const {
  return State && State->Stop.stop_requested();
}

void TThread::Join() {
  if (!State || !State->Started || State->Joined) return;
  pthread_join(State->Handle, nullptr);
  State->Joined = true;
}

bool TThread::Joinable() const {
  return State && State->Started && !State->Joined;
}

bool TThread::WaitFor(std::uint32_t TimeoutMs) {
  if (!Joinable()) return true;
  TMutexLock lock(State->Mutex);
  return State->Cond.wait_for(State->Mutex, std::chrono::milliseconds(TimeoutMs), [this] {
    State->Mutex.AssertHeld();
    return State->Finished;
  });
}

namespace {
std::uint32_t* FutexWord(std::atomic<std::uint32_t>& A) {
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  return reinterpret_cast<std::uint32_t*>(&A);
}
}  // namespace

void TWakeWord::Post() {
  if (State.exchange(kPosted, std::memory_order_acq_rel) == kSleeping)
    ::syscall(SYS_futex, FutexWord(State), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

bool TWakeWord::WaitFor(std::uint32_t TimeoutMs) {
  using TClock = std::chrono::steady_clock;
  const TClock::time_point deadline = TClock::now() + std::chrono::milliseconds(TimeoutMs);
  for (;;) {
    // The word is looked at before the clock, so a wait of 0 ms still takes an earlier post.
    std::uint32_t s = State.load(std::memory_order_acquire);
    if (s == kPosted) {
      State.store(kEmpty, std::memory_order_relaxed);
      return true;
    }
    const auto left = deadline - TClock::now();
    if (left <= TClock::duration::zero()) {
      // Back to empty, unless a post came meanwhile: then it is taken.
      if (s == kEmpty || State.compare_exchange_strong(s, kEmpty, std::memory_order_acquire))
        return false;
      continue;
    }
    // The sleep is announced first, since Post makes its wake call only on finding kSleeping. A
    // failed exchange means a post slipped in, which the next round takes.
    if (s == kEmpty && !State.compare_exchange_strong(s, kSleeping, std::memory_order_acquire))
      continue;
    // The futex wait takes a relative time, so what is left is worked out anew each round: 1500 ms
    // gives 1 s and 500000000 ns.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(ns / 1000000000);
    ts.tv_nsec = static_cast<long>(ns % 1000000000);
    // Returns at once when the word is no longer kSleeping (a post came).
    ::syscall(SYS_futex, FutexWord(State), FUTEX_WAIT_PRIVATE, kSleeping, &ts, nullptr, 0);
  }
}

std::uint64_t CurrentThreadId() {
  return static_cast<std::uint64_t>(::syscall(SYS_gettid));
}

}  // namespace vessor::platform
