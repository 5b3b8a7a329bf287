// Threads for every long-lived worker of the server.
//
// TThread runs its body on a new operating-system thread with a 4 MiB stack
// (std::thread cannot set one). The body receives a stop token; RequestStop()
// sets it and Join() waits for the body to return. Threads are never killed.
// Any thread may call RequestStop(); Join() must not be called from the thread
// itself. The destructor requests a stop and joins.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "server/platform/mutex.h"
#include "server/platform/thread_annotations.h"

namespace vessor::platform {

inline constexpr std::size_t kThreadStackSize = 4u * 1024u * 1024u;

class TThread {
 public:
  using TBody = std::function<void(std::stop_token)>;

  TThread() = default;
  ~TThread();
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;

  // Starts the body; throws std::runtime_error when the thread cannot be created
  // or when this object already runs one.
  void Start(TBody body);
  void RequestStop();
  bool StopRequested() const;
  // Blocks until the body has returned; a no-op when nothing was started.
  void Join();
  bool Joinable() const;
  // Waits at most TimeoutMs for the body to return; true when it has.
  bool WaitFor(std::uint32_t TimeoutMs);

 public:
  struct TState;  // platform-specific; public only for the thread entry function

 private:
  std::shared_ptr<TState> State;
};

// Operating-system id of the calling thread (never fails).
std::uint64_t CurrentThreadId();

// A latched wake-up: Set() before Wait() is not lost. Safe from any thread.
class TWakeEvent {
 public:
  void Set();
  void Reset();
  // Waits up to TimeoutMs; returns true when the event was set (and clears it
  // when AutoReset is true).
  bool WaitFor(std::uint32_t TimeoutMs, bool AutoReset = true);
  // Waits without a time limit until the event is set.
  void Wait(bool AutoReset = true);
  bool IsSet() const;

 private:
  mutable TMutex Mutex;
  std::condition_variable_any Cond;
  bool Flag GUARDED_BY(Mutex) = false;
};

// A latched wake-up for one waiting thread, as cheap as the system allows: on
// Linux Post() is one atomic exchange plus, only when the waiter sleeps, one
// futex wake, and the waiter sleeps on the word itself, so no mutex is taken
// on either side (a condition variable's waiter takes its mutex again when
// woken, and glibc then marks it contended, which costs the next unlock a
// system call). On Windows a mutex and a condition variable stand behind it:
// its wait on an address needs Windows 8.
// Post() before WaitFor() is not lost; posts that come before the waiter looks
// count as one. Post() from any thread; WaitFor() from one thread at a time.
// The object must outlive every Post() call under way.
class TWakeWord {
 public:
  TWakeWord() = default;
  TWakeWord(const TWakeWord&) = delete;
  TWakeWord& operator=(const TWakeWord&) = delete;

  void Post();
  // Waits up to TimeoutMs for a post and consumes it; true when there was one.
  // Never blocks past TimeoutMs (interruptions by signals resume the wait).
  bool WaitFor(std::uint32_t TimeoutMs);

 private:
  static constexpr std::uint32_t kEmpty = 0;
  static constexpr std::uint32_t kSleeping = 1;  // the waiter sleeps on the word
  static constexpr std::uint32_t kPosted = 2;
  std::atomic<std::uint32_t> State{kEmpty};
  // Windows only.
  TMutex Mutex;
  std::condition_variable_any Cond;
};

}  // namespace vessor::platform
