// One PPP link: a thread that prepares the link through the outside library
// and runs it until the link is stopped.
//
// Start, Stop and the destructor run on the service's control thread; the link
// thread makes every library call but skelby_api_stop, which Stop sends while
// the link runs. Stop never hangs: while it waits for the link thread it sends
// the stop again about every second, and after StopWaitMs it gives up with an
// ERROR line, leaving the thread to finish on its own (it then releases the
// context itself). Start raises std::runtime_error("skelby api not loaded")
// when the library cannot be bound.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "pppservice/logger.h"
#include "pppservice/notify_thread.h"
#include "pppservice/ppp_service_settings.h"
#include "pppservice/skelby_api_v2.h"
#include "server/platform/mutex.h"
#include "server/platform/thread.h"
#include "server/platform/thread_annotations.h"

namespace quellmark {

// The link's pauses; tests shorten them.
struct TLinkTimings {
  std::uint32_t StartPauseMs = 1000;      // after starting the thread
  std::uint32_t RetryPauseMs = 500;       // after the first failed run
  std::uint32_t MaxRetryPauseMs = 30000;  // the back-off's ceiling
  std::uint32_t StopPollMs = 100;
  std::uint32_t StopResendMs = 1000;
  std::uint32_t StopWaitMs = 10000;
  std::uint32_t AfterStopPauseMs = 500;
};

class TPPPServiceV2 {
 public:
  // Api: the binding to use; by default the process-wide one, loaded from
  // beside the executable.
  explicit TPPPServiceV2(TSkelbyApi* Api = nullptr, TLinkTimings Timings = {});
  ~TPPPServiceV2();
  TPPPServiceV2(const TPPPServiceV2&) = delete;
  TPPPServiceV2& operator=(const TPPPServiceV2&) = delete;

  void Start(const TPPPDevice& Device);
  void Stop();
  // The link thread runs.
  bool Started() const;

  // What the link thread shares with its owner.
  struct TShared {
    TSkelbyApi* Api = nullptr;
    TLinkTimings Timings;
    TPPPDevice Device;
    TLogger Logger{"TPPPServiceV2"};
    std::atomic<bool> Started{false};
    std::atomic<bool> StopFlag{false};
    std::atomic<void*> Context{nullptr};
    vessor::platform::TWakeEvent StopEvent;
    vessor::TMutex EndMutex;
    bool ThreadEnded GUARDED_BY(EndMutex) = false;
    bool Abandoned GUARDED_BY(EndMutex) = false;  // the owner gave up waiting
  };

 private:
  static void ThreadExecute(const std::shared_ptr<TShared>& Shared);
  static void ThreadTerminated(const std::shared_ptr<TShared>& Shared);
  bool WaitForThread();

  TSkelbyApi* Api;
  std::shared_ptr<TShared> Shared;
  std::unique_ptr<TNotifyThread> Thread;
};

}  // namespace quellmark
