#include <process.h>
#include <windows.h>

#include <chrono>
#include <memory>
#include <stdexcept>

#include "server/platform/thread.h"

namespace vessor::platform {

struct TThread::TState {
  std::stop_source Stop;
  TBody Body;
  HANDLE Handle = nullptr;
  bool Started = false;
  bool Joined = false;
};

namespace {
// _beginthreadex rather than CreateThread: the C runtime sets up its per-thread data.
unsigned __stdcall ThreadEntry(void* arg) {
  std::unique_ptr<std::shared_ptr<TThread::TState>> holder(
      static_cast<std::shared_ptr<TThread::TState>*>(arg));
  std::shared_ptr<TThread::TState> state = *holder;
  holder.reset();
  try {
    state->Body(state->Stop.get_token());
  } catch (...) {
    // A worker body owns its error handling; nothing may escape a thread.
  }
  return 0;
}
}  // namespace

void TThread::Start(TBody body) {
  if (State && State->Started && !State->Joined) throw std::runtime_error("Thread already started");
  State = std::make_shared<TState>();
  State->Body = std::move(body);
  auto holder = std::make_unique<std::shared_ptr<TState>>(State);
  // The size is the stack's reservation; pages are committed as the stack grows.
  std::uintptr_t handle =
      _beginthreadex(nullptr, static_cast<unsigned>(kThreadStackSize), &ThreadEntry, holder.get(),
                     STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (handle == 0) {
    State.reset();
    throw std::runtime_error("Thread creation failed");
  }
  holder.release();  // the new thread owns it now
  State->Handle = reinterpret_cast<HANDLE>(handle);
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
  WaitForSingleObject(State->Handle, INFINITE);
  CloseHandle(State->Handle);
  State->Handle = nullptr;
  State->Joined = true;
}

bool TThread::Joinable() const {
  return State && State->Started && !State->Joined;
}

bool TThread::WaitFor(std::uint32_t TimeoutMs) {
  if (!Joinable()) return true;
  // INFINITE is 0xFFFFFFFF; keep every other value a bounded wait.
  DWORD wait = TimeoutMs == INFINITE ? INFINITE - 1 : static_cast<DWORD>(TimeoutMs);
  return WaitForSingleObject(State->Handle, wait) == WAIT_OBJECT_0;
}

void TWakeWord::Post() {
  // Notified under the lock, as TWakeEvent does.
  TMutexLock lock(Mutex);
  State.store(kPosted, std::memory_order_relaxed);
  Cond.notify_one();
}

bool TWakeWord::WaitFor(std::uint32_t TimeoutMs) {
  TMutexLock lock(Mutex);
  const bool posted = Cond.wait_for(Mutex, std::chrono::milliseconds(TimeoutMs), [this] {
    return State.load(std::memory_order_relaxed) == kPosted;
  });
  if (posted) State.store(kEmpty, std::memory_order_relaxed);
  return posted;
}

std::uint64_t CurrentThreadId() {
  return static_cast<std::uint64_t>(GetCurrentThreadId());
}

}  // namespace vessor::platform
