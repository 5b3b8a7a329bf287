// The thread of one runtime that looks for new firmware and installs it: woken by
// the connection tick after each good connect or check, it runs one check per
// wake-up (TKktRuntime::AutoFirmwareCheck) and otherwise waits without a time
// limit, so a stop request is noticed at once with the wake the stop sends. An
// update in progress sees the runtime terminating and cancels first.
#pragma once

#include "server/runtime/periodic_worker.h"

namespace vessor {

class TKktRuntime;

// No check at the start; each wake-up brings one (a wake while a check runs
// brings one more). The owner starts it once it holds the worker (4 MiB stack);
// Start, Wake, Terminate, WaitFor and the destructor are the periodic worker's.
class TAutoFirmwareWorker : public TPeriodicWorker {
 public:
  explicit TAutoFirmwareWorker(TKktRuntime& Runtime);
};

}  // namespace vessor
