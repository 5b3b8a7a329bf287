// Threads for every long-lived worker of the server.
//
// TThread runs its body on a new operating-system thread with a 4 MiB stack
// (std::thread cannot set one). The body receives a stop token; RequestStop()
// sets it and Join() waits for the body to return. Threads are never killed.
// Any thread may call RequestStop(); Join() must not be called from the thread
// itself. The destructor requests a stop and joins.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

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
  mutable std::mutex Mutex;
  std::condition_variable Cond;
  bool Flag = false;
};

}  // namespace vessor::platform
