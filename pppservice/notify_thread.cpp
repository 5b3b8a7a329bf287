#include "pppservice/notify_thread.h"

#include <vector>

#include "pppservice/never_destroyed.h"
#include "server/platform/mutex.h"

namespace quellmark {

void TNotifyThread::Start() {
  Thread.Start([this](std::stop_token) { Execute(); });
}

void TNotifyThread::Execute() {
  // However the method ends, the end is told.
  try {
    if (OnExecute) OnExecute(*this);
  } catch (...) {
  }
  if (OnTerminate) OnTerminate(*this);
}

std::unique_ptr<TNotifyThread> StartNotifyThread(TNotifyThread::TMethod OnExecute,
                                                 TNotifyThread::TMethod OnTerminate) {
  auto thread = std::make_unique<TNotifyThread>(std::move(OnExecute));
  thread->SetOnTerminate(std::move(OnTerminate));
  thread->Start();
  return thread;
}

namespace {
// Never destroyed: destroying a thread object joins it, which must not happen
// at process end for a thread that hangs.
struct TAbandoned {
  vessor::TMutex Mutex;
  std::vector<std::unique_ptr<TNotifyThread>> Threads GUARDED_BY(Mutex);
};
TNeverDestroyed<TAbandoned> g_Abandoned;
}  // namespace

void AbandonThread(std::unique_ptr<TNotifyThread> Thread) {
  TAbandoned& abandoned = g_Abandoned.Get();
  vessor::TMutexLock lock(abandoned.Mutex);
  abandoned.Threads.push_back(std::move(Thread));
}

std::size_t ReapAbandonedThreads() {
  TAbandoned& abandoned = g_Abandoned.Get();
  std::vector<std::unique_ptr<TNotifyThread>> ended;
  vessor::TMutexLock lock(abandoned.Mutex);
  auto& threads = abandoned.Threads;
  for (auto it = threads.begin(); it != threads.end();) {
    if ((*it)->WaitFor(0)) {
      (*it)->Join();
      it = threads.erase(it);
    } else {
      ++it;
    }
  }
  return threads.size();
}

}  // namespace quellmark
