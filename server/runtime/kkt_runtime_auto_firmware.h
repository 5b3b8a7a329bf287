// The thread of one runtime that looks for new firmware and installs it: woken by
// the connection tick after each good connect or check, it runs one check per
// wake-up (TKktRuntime::AutoFirmwareCheck) and waits in slices of 1000 ms, so a
// stop request is noticed within one slice, or at once with the wake the stop
// sends. An update in progress sees the runtime terminating and cancels first.
#pragma once

#include <stop_token>

#include "server/platform/thread.h"

namespace vessor {

class TKktRuntime;

class TAutoFirmwareWorker {
 public:
  explicit TAutoFirmwareWorker(TKktRuntime& Runtime);
  // Terminates, wakes and waits for the thread.
  ~TAutoFirmwareWorker();
  TAutoFirmwareWorker(const TAutoFirmwareWorker&) = delete;
  TAutoFirmwareWorker& operator=(const TAutoFirmwareWorker&) = delete;

  // Starts the thread (4 MiB stack) once the owner holds the worker.
  void Start();
  // Any thread; a wake while a check runs brings one more check.
  void Wake();
  void Terminate();
  // Blocks until the thread has ended; never from the worker thread itself.
  void WaitFor();

 private:
  void Execute(std::stop_token Stop);

  TKktRuntime& FRuntime;
  platform::TWakeEvent FWakeEvent;
  platform::TThread FThread;
};

}  // namespace vessor
