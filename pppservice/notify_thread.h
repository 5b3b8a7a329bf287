// A thread that runs one method, given at creation, on its own 4 MiB thread.
// Created suspended; Start runs it once. The owner waits for it with WaitFor
// and Join (never from the thread itself); the destructor joins.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "server/platform/thread.h"

namespace quellmark {

class TNotifyThread {
 public:
  using TMethod = std::function<void(TNotifyThread& Thread)>;

  explicit TNotifyThread(TMethod OnExecute) : OnExecute(std::move(OnExecute)) {}
  TNotifyThread(const TNotifyThread&) = delete;
  TNotifyThread& operator=(const TNotifyThread&) = delete;

  // Called on the thread once OnExecute has returned or raised.
  void SetOnTerminate(TMethod Method) { OnTerminate = std::move(Method); }
  // Throws std::runtime_error when the thread cannot be created.
  void Start();
  // True once the thread has ended within TimeoutMs.
  bool WaitFor(std::uint32_t TimeoutMs) { return Thread.WaitFor(TimeoutMs); }
  void Join() { Thread.Join(); }

 private:
  void Execute();

  TMethod OnExecute;
  TMethod OnTerminate;
  vessor::platform::TThread Thread;
};

// Creates a thread for OnExecute with OnTerminate and starts it.
std::unique_ptr<TNotifyThread> StartNotifyThread(TNotifyThread::TMethod OnExecute,
                                                 TNotifyThread::TMethod OnTerminate);

// Keeps a thread that did not end in time for the rest of the process: it is
// never joined or destroyed, so it may still finish on its own.
void AbandonThread(std::unique_ptr<TNotifyThread> Thread);
// Joins and frees the abandoned threads that have ended since; returns how many
// still run. Never blocks for long.
std::size_t ReapAbandonedThreads();

}  // namespace quellmark
