/*
 * Runs a link on its own thread and brings that thread to an end. Start fills the shared record
 * and launches ThreadExecute, which prepares the library context and calls Run in a loop;
 * ThreadTerminated then marks the end. Owner and thread each hold a shared_ptr to that record, so
 * it outlives the owner when Stop has to leave the thread behind. Whichever side is last to need
 * the context releases it, and EndMutex settles which side that is.
 */
#include "pppservice/ppp_service_v2.h"

#include <algorithm>
#include <stdexcept>

#include "pppservice/log_file.h"
#include "pppservice/platform/ansi_code_page.h"
#include "server/platform/clock.h"

namespace quellmark {

TPPPServiceV2::TPPPServiceV2(TSkelbyApi* Api, TLinkTimings Timings)
    : Api(Api ? Api : &SkelbyApi()), Shared(std::make_shared<TShared>()) {
  // The parameter hides the member and may be null, so the resolved pointer has to be taken
  // through "this".
  Shared->Api = this->Api;
  Shared->Timings = Timings;
}

TPPPServiceV2::~TPPPServiceV2() {
  Stop();
}

bool TPPPServiceV2::Started() const {
  return Shared->Started.load();
}

void TPPPServiceV2::Start(const TPPPDevice& Device) {
  // Only the process-wide binding is loaded on demand; one passed to the constructor must be
  // loaded beforehand.
  const bool loaded = Api == &SkelbyApi() ? LoadSkelbyApi() : Api->Loaded();
  if (!loaded) throw std::runtime_error("skelby api not loaded");
  Shared->Device = Device;
  const TLogger& log = Shared->Logger;
  log.Debug("Starting skelby on COM" + std::to_string(Device.ComNumber));
  log.Debug("  TCP Port = " + std::to_string(Device.TCPPort));
  log.Debug("  TCP Port KKT = " + std::to_string(Device.TCPPortKKT));
  log.Debug("  Socks Port = " + std::to_string(Device.SocksPort));
  log.Debug("  IP = " + Device.IP);
  log.Debug("  IP KKT = " + Device.IPKKT);
  log.Debug("  DNS = " + Device.DNS);
  // Set before the thread exists: set afterwards, it could overwrite the false stored by a thread
  // that ended at once.
  Shared->Started = true;
  std::shared_ptr<TShared> shared = Shared;
  try {
    Thread = StartNotifyThread([shared](TNotifyThread&) { ThreadExecute(shared); },
                               [shared](TNotifyThread&) { ThreadTerminated(shared); });
  } catch (...) {
    Shared->Started = false;
    throw;
  }
  vessor::platform::SleepMs(Shared->Timings.StartPauseMs);
}

void TPPPServiceV2::ThreadExecute(const std::shared_ptr<TShared>& Shared) {
  TLogFile& log = GetLogFile();
  log.Debug("Thread started");
  TSkelbyApi& api = *Shared->Api;
  void* context = Shared->Context.load();
  if (!context) {
    const std::string settings = platform::Utf8ToAnsi(Shared->Device.ToJsonString());
    context = api.Init(settings.c_str());
    if (!context) {
      log.Debug("skelby initialization error: ");
      // The settings are converted back because the log takes UTF-8, not the ANSI text given to
      // the library.
      log.Debug(platform::AnsiToUtf8(settings));
      return;
    }
    Shared->Context = context;
  }
  // A run that keeps failing is logged at its first failure and when its code
  // changes, and retried with a growing pause, so the log cannot fill the disk.
  bool failing = false;
  std::int32_t lastCode = 0;
  std::uint32_t pause = Shared->Timings.RetryPauseMs;
  while (!Shared->StopFlag) {
    const std::int32_t code = api.Run(context);
    if (code == 0) {
      failing = false;
      pause = Shared->Timings.RetryPauseMs;
      continue;
    }
    if (!failing || code != lastCode) log.Debug("skelby run error " + std::to_string(code));
    failing = true;
    lastCode = code;
    // Waiting on the event and not sleeping lets Stop cut a pause of up to 30 seconds short.
    Shared->StopEvent.WaitFor(pause, false);
    // With the default timings the pauses are 500, 1000, 2000, 4000, 8000, 16000 and then 30000
    // ms. The inner max keeps a first pause longer than the ceiling from being shortened.
    pause = std::min(pause * 2, std::max(Shared->Timings.MaxRetryPauseMs, pause));
  }
}

void TPPPServiceV2::ThreadTerminated(const std::shared_ptr<TShared>& Shared) {
  Shared->Logger.Debug("Thread stopped");
  Shared->Started = false;
  bool abandoned;
  {
    // Setting one flag and reading the other under one lock leaves no gap: either the owner sees
    // ThreadEnded and releases the context, or this thread sees Abandoned and does it.
    vessor::TMutexLock lock(Shared->EndMutex);
    Shared->ThreadEnded = true;
    abandoned = Shared->Abandoned;
  }
  // The owner gave up on this thread: once the library has returned, nobody
  // else will release the context.
  if (abandoned) {
    if (void* context = Shared->Context.exchange(nullptr)) Shared->Api->Deinit(context);
  }
}

bool TPPPServiceV2::WaitForThread() {
  const TLinkTimings& t = Shared->Timings;
  std::uint32_t waited = 0, sinceResend = 0;
  while (!Thread->WaitFor(t.StopPollMs)) {
    // Time is counted in polls, not read from a clock: by default the stop is resent after every
    // 10 polls and the wait ends at the 100th.
    waited += t.StopPollMs;
    sinceResend += t.StopPollMs;
    if (waited >= t.StopWaitMs) {
      vessor::TMutexLock lock(Shared->EndMutex);
      // The thread may have ended since the last poll timed out; it is then joined as usual.
      if (Shared->ThreadEnded) break;
      Shared->Abandoned = true;
      return false;
    }
    // A stop that came before the library was ready to take it is sent again.
    if (sinceResend >= t.StopResendMs) {
      sinceResend = 0;
      if (void* context = Shared->Context.load()) Shared->Api->Stop(context);
    }
  }
  Thread->Join();
  return true;
}

void TPPPServiceV2::Stop() {
  ReapAbandonedThreads();
  if (!Thread) return;
  const bool wasStarted = Shared->Started.load();
  Shared->StopFlag = true;
  Shared->StopEvent.Set();
  if (wasStarted) {
    Shared->Logger.Debug("Stopping PPPService on COM" + std::to_string(Shared->Device.ComNumber));
    // The context is still null while Init runs. StopFlag, set above, then keeps the loop from
    // starting.
    if (void* context = Shared->Context.load()) Shared->Api->Stop(context);
  }
  if (!WaitForThread()) {
    Shared->Logger.Error("Stopping PPPService on COM" + std::to_string(Shared->Device.ComNumber) +
                         ": the link did not end within " +
                         std::to_string(Shared->Timings.StopWaitMs / 1000) +
                         " s; its thread is left running");
    // The move leaves Thread empty, so a later Stop, such as the destructor's, returns early.
    AbandonThread(std::move(Thread));
    return;
  }
  Thread.reset();
  if (wasStarted) vessor::platform::SleepMs(Shared->Timings.AfterStopPauseMs);
  if (void* context = Shared->Context.exchange(nullptr)) {
    Shared->Logger.Debug("release service context");
    Shared->Api->Deinit(context);
  }
}

}  // namespace quellmark
