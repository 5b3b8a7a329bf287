/*
 * Keeps one driver object on a thread of its own and lets other threads use it through blocking
 * calls. A call builds a request on the caller's stack, links it into a queue, wakes the thread
 * and waits for the request's Done event; Body takes requests in order, runs them through
 * RunRequest and sets Done, and the caller then copies the results out or gets an exception. Lock
 * guards the queue and the flags that other threads read, while Driver and FirmwareExclusive are
 * used on the host thread without it. Stop closes the queue, lets the queued requests finish and
 * joins the thread, which disconnects and frees the driver on its way out.
 */
#include "server/runtime/kkt_driver_thread_host.h"

#include <stdexcept>
#include <utility>

#include "server/foundation/logger.h"
#include "server/runtime/kkt_driver_command_subscribers.h"

namespace vessor {

using TKind = TKktDriverHostRequestKind;

namespace {

std::string KindNumber(TKind Kind) {
  return std::to_string(static_cast<int>(Kind));
}

}  // namespace

namespace {

// The locks and conditions that requests' Done events wake their waiters through.
// They live as long as the process, so Set may use them after its event is gone.
struct TDoneWakeSlot {
  // Shared by all events that map to this slot, so a wake-up may be meant for another event; each
  // waiter tests its own Flag again.
  TMutex Mutex;
  // The _any form, because the wait is on a TMutex and not on a std::unique_lock of std::mutex.
  std::condition_variable_any Cond;
};

// Picks the slot from the event's address alone, so Set and Wait meet without storing anything in
// the event. The event must therefore stay where it is between the two calls.
TDoneWakeSlot& WakeSlotOf(const TKktDriverRequestDone* Event) {
  constexpr unsigned kSlotBits = 6;
  static TDoneWakeSlot slots[1u << kSlotBits];
  // Requests live on their submitters' stacks, which differ in the high bits.
  const std::uint64_t a = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(Event));
  // The product wraps at 64 bits, and its top 6 bits become the index: a shift by 64 - 6 = 58
  // leaves 0 to 63, which fits the 64 slots.
  return slots[(a * 0x9E3779B97F4A7C15ull) >> (64 - kSlotBits)];
}

}  // namespace

void TKktDriverRequestDone::Set() {
  // Looked up before the flag is stored: from that store on, the waiter may return and end the
  // event, so nothing below may touch this.
  TDoneWakeSlot& slot = WakeSlotOf(this);
  {
    // Storing under the slot's lock closes the gap between a waiter's test of the flag and its
    // sleep; without it the notification could fall into that gap and be lost.
    TMutexLock lock(slot.Mutex);
    // Release here and acquire in Wait make the results written to the request visible to its
    // submitter.
    Flag.store(true, std::memory_order_release);
  }
  // The event may be gone now; the slot is not. Notified outside its lock, so the
  // waiter does not wake into a held lock.
  slot.Cond.notify_all();
}

void TKktDriverRequestDone::Wait() {
  // A request that is already done costs no lock.
  if (Flag.load(std::memory_order_acquire)) return;
  TDoneWakeSlot& slot = WakeSlotOf(this);
  TMutexLock lock(slot.Mutex);
  slot.Cond.wait(slot.Mutex, [this] { return Flag.load(std::memory_order_acquire); });
}

TKktDriverThreadHost::TKktDriverThreadHost(const std::string& KktId, TKktDriverSettings Settings)
    : KktId(KktId), Settings(std::move(Settings)) {
  // Started last, when the other members are set, since Body uses them at once. No driver exists
  // yet; the first request that needs one creates it.
  Thread.Start([this](std::stop_token stop) { Body(stop); });
}

TKktDriverThreadHost::~TKktDriverThreadHost() {
  // The thread works on this object's members, so it has to be joined before they are destroyed.
  Stop();
}

// Links the caller's own request object into the list without copying it, which is why this must
// not return before Done is set. It must not be called on the host thread, for instance from the
// queue hook or a native handler: the thread would wait for itself.
void TKktDriverThreadHost::SubmitRequest(TKktDriverHostRequest& Request) {
  {
    TMutexLock lock(Lock);
    // Tested under the same lock that links the request, so nothing can enter the queue once it
    // has been closed.
    if (!Accepting) throw std::runtime_error("KKT driver thread host is stopping");
    // Body makes Next the new head when it takes this request, so the last request must end the
    // list.
    Request.Next = nullptr;
    (Last ? Last->Next : First) = &Request;
    Last = &Request;
    ++QueuedCount;
  }
  QueueChanged.notify_one();
  // No time limit: a driver call that never returns blocks its callers.
  Request.Done.Wait();
}

template <class TPrepare, class TTake>
std::int32_t TKktDriverThreadHost::Submit(TKind Kind, TPrepare&& Prepare, TTake&& Take) {
  TKktDriverHostRequest r(Kind);
  Prepare(r);
  SubmitRequest(r);
  // Before the error test on purpose of order: the caller's output arguments are written even when
  // the next line throws. They stay untouched if SubmitRequest itself threw.
  Take(r);
  // The text is the only sign of failure, so Body must not leave it empty when a request fails.
  if (!r.ErrorMessage.empty()) throw std::runtime_error(r.ErrorMessage);
  return r.Result;
}

namespace {

constexpr auto kNoInputs = [](TKktDriverHostRequest&) {};
constexpr auto kNoResults = [](TKktDriverHostRequest&) {};

// The driver's code and description, which most requests hand back.
auto DriverResultTo(std::int32_t& Code, std::string& Description) {
  // The captured references are to the caller's variables, not to this function's parameters as
  // such, so the lambda may outlive the call that made it.
  return [&Code, &Description](TKktDriverHostRequest& R) {
    Code = R.DriverResultCode;
    Description = std::move(R.Description);
  };
}

auto FirmwareStatusTo(std::int32_t& Status, std::string& StatusText, std::int32_t& Code,
                      std::string& Description) {
  // driverResult is kept by value inside the lambda, as a local of this function would be gone
  // when Take runs.
  return [&, driverResult = DriverResultTo(Code, Description)](TKktDriverHostRequest& R) {
    Status = R.FirmwareStatus;
    StatusText = std::move(R.FirmwareStatusText);
    driverResult(R);
  };
}

}  // namespace

void TKktDriverThreadHost::CreateDriver() {
  Submit(TKind::CreateDriver, kNoInputs, kNoResults);
}

std::int32_t TKktDriverThreadHost::Connect(const TConnectionParams& Params, bool PiotFlag,
                                           const std::string& DriverLogFileName, std::int32_t& Code,
                                           std::string& Description) {
  return Submit(
      TKind::Connect,
      [&](TKktDriverHostRequest& R) {
        // Pointers to the caller's arguments, not copies. They stay valid because the caller is
        // blocked until the request is done.
        R.ConnectParams = &Params;
        R.ConnectFlag = PiotFlag;
        R.ConnectText = &DriverLogFileName;
      },
      DriverResultTo(Code, Description));
}

std::int32_t TKktDriverThreadHost::Disconnect(std::int32_t& Code, std::string& Description) {
  return Submit(TKind::Disconnect, kNoInputs, DriverResultTo(Code, Description));
}

std::int32_t TKktDriverThreadHost::DisconnectAndDestroy(std::int32_t& Code,
                                                        std::string& Description) {
  return Submit(TKind::DisconnectAndDestroy, kNoInputs, DriverResultTo(Code, Description));
}

std::int32_t TKktDriverThreadHost::CheckConnection(std::int32_t& Code, std::string& Description) {
  return Submit(TKind::CheckConnection, kNoInputs, DriverResultTo(Code, Description));
}

void TKktDriverThreadHost::ReadMetrics(TKKTMetrics& Metrics) {
  // Filled apart: a failed read leaves the caller's metrics as they were.
  TKKTMetrics read;
  Submit(
      TKind::ReadMetrics, [&](TKktDriverHostRequest& R) { R.Metrics = &read; }, kNoResults);
  // Reached when Submit did not throw. A read that the driver ended with an error code also comes
  // here, with that code in the metrics.
  Metrics = std::move(read);
}

std::int32_t TKktDriverThreadHost::SendCommand(const TBytes& Request, TBytes& Response,
                                               std::int32_t TimeoutMs, std::int64_t& ElapsedMs,
                                               std::int32_t& Code, std::string& Description) {
  return Submit(
      TKind::SendCommand,
      [&](TKktDriverHostRequest& R) {
        R.Tx = &Request;
        R.TimeoutMs = TimeoutMs;
      },
      [&, driverResult = DriverResultTo(Code, Description)](TKktDriverHostRequest& R) {
        // Response is replaced even when the request failed, so the caller does not keep bytes
        // from an earlier exchange.
        Response = std::move(R.Rx);
        ElapsedMs = R.ExchangeElapsedMs;
        driverResult(R);
      });
}

std::int32_t TKktDriverThreadHost::WriteTables(const std::string& FileName, std::int32_t& Code,
                                               std::string& Description) {
  return Submit(
      TKind::WriteTables, [&](TKktDriverHostRequest& R) { R.FilePath = &FileName; },
      DriverResultTo(Code, Description));
}

std::int32_t TKktDriverThreadHost::GetEcrStatus(std::int32_t& EcrMode, std::int32_t& Code,
                                                std::string& Description) {
  return Submit(TKind::GetEcrStatus, kNoInputs,
                [&, driverResult = DriverResultTo(Code, Description)](TKktDriverHostRequest& R) {
                  EcrMode = R.EcrMode;
                  driverResult(R);
                });
}

std::int32_t TKktDriverThreadHost::StartFirmwareUpdate(const std::string& FileName,
                                                       std::int32_t UpdateType,
                                                       std::int32_t& Status,
                                                       std::string& StatusText, std::int32_t& Code,
                                                       std::string& Description) {
  return Submit(
      TKind::StartFirmwareUpdate,
      [&](TKktDriverHostRequest& R) {
        R.FilePath = &FileName;
        R.FirmwareUpdateType = UpdateType;
      },
      FirmwareStatusTo(Status, StatusText, Code, Description));
}

std::int32_t TKktDriverThreadHost::CancelFirmwareUpdate(std::int32_t& Code,
                                                        std::string& Description) {
  return Submit(TKind::CancelFirmwareUpdate, kNoInputs, DriverResultTo(Code, Description));
}

void TKktDriverThreadHost::GetFirmwareUpdateStatus(std::int32_t& Status, std::string& StatusText,
                                                   std::int32_t& Code, std::string& Description) {
  Submit(TKind::GetFirmwareUpdateStatus, kNoInputs,
         FirmwareStatusTo(Status, StatusText, Code, Description));
}

void TKktDriverThreadHost::EndFirmwareExclusive() {
  Submit(TKind::EndFirmwareExclusive, kNoInputs, kNoResults);
}

void TKktDriverThreadHost::FailQueuedRequests() {
  TKktDriverHostRequest* left = nullptr;
  {
    TMutexLock lock(Lock);
    // Closing the queue and taking the list happen under one lock, so a request is either in the
    // list taken here or refused by SubmitRequest.
    Accepting = false;
    left = std::exchange(First, nullptr);
    Last = nullptr;
    QueuedCount = 0;
  }
  // Only a loop that failed leaves requests behind; their submitters must not wait
  // for a thread that is gone. A request may be gone as soon as it is set.
  while (left) {
    // Next is read before Done is set, while the request is still known to exist.
    TKktDriverHostRequest* request = std::exchange(left, left->Next);
    request->ErrorMessage = "KKT driver thread host is stopping";
    request->Done.Set();
  }
}

std::size_t TKktDriverThreadHost::QueuedRequestCount() {
  TMutexLock lock(Lock);
  // Counts the waiting requests; the one being run has already been taken off.
  return QueuedCount;
}

void TKktDriverThreadHost::SetQueueFoundEmptyHook(std::function<void()> Hook) {
  {
    TMutexLock lock(Lock);
    QueueFoundEmptyHook = std::move(Hook);
    // The wait in Body tests this flag. Without it the notification would find no request and no
    // stop, and the thread would go back to sleep without running the new hook.
    QueueHookChanged = true;
  }
  // An idle host looks at its empty queue again, so the new hook runs.
  QueueChanged.notify_one();
}

bool TKktDriverThreadHost::IsAccepting() {
  TMutexLock lock(Lock);
  return Accepting;
}

bool TKktDriverThreadHost::IsDriverCreated() {
  // A copy of the driver's state for other threads, which must not look at Driver itself.
  TMutexLock lock(Lock);
  return DriverCreated;
}

// Requests queued before this call still run; later ones are refused. A further call after a
// finished stop does nothing.
void TKktDriverThreadHost::Stop() {
  {
    TMutexLock lock(Lock);
    if (Stopped) return;
    Accepting = false;
    Thread.RequestStop();
  }
  QueueChanged.notify_one();
  // Outside the lock, because the thread needs it to empty the queue; joining while holding it
  // would deadlock.
  Thread.Join();
  TMutexLock lock(Lock);
  Stopped = true;
}

// The host thread from start to end: wait, take one request, run it, wake its submitter. A stop
// ends the loop once the queue is empty, and then the driver is disconnected and freed here, on
// the thread that used it.
void TKktDriverThreadHost::Body(std::stop_token Stop) {
  LogDebugEvent("driver_host.thread.start", KktId);
  try {
    for (;;) {
      TKktDriverHostRequest* request = nullptr;
      {
        // The end is decided under the lock that Stop takes to close the queue, so
        // a request queued before Stop is never left behind. Stop requests the end
        // under this lock and then notifies, so the wait cannot miss it; idle, the
        // thread sleeps until a request or a stop arrives.
        TMutexLock lock(Lock);
        while (!First && !Stop.stop_requested()) {
          // Copied, so that another thread may replace the hook while this copy runs without the
          // lock.
          if (std::function<void()> hook = QueueFoundEmptyHook) {
            lock.Unlock();
            hook();
            lock.Lock();
          }
          // The condition is tested before sleeping, so a request or a stop that arrived while the
          // hook ran unlocked is not missed.
          QueueChanged.wait(Lock, [this, &Stop] {
            Lock.AssertHeld();
            return First || Stop.stop_requested() || QueueHookChanged;
          });
          // Cleared after the wait and not before it: a hook set while the old one was running
          // still ends this wait, and the loop runs the new one.
          QueueHookChanged = false;
        }
        // The inner loop ends with an empty queue only on a stop, so this is the way out after the
        // last request.
        if (!First) break;
        request = std::exchange(First, First->Next);
        // Otherwise Last would point at a request whose submitter may have returned, and the next
        // SubmitRequest would write to it.
        if (!First) Last = nullptr;
        --QueuedCount;
      }
      // A failed request is its submitter's concern; the loop goes on with the next one.
      try {
        RunRequest(*request);
      } catch (const std::exception& e) {
        request->ErrorMessage = e.what();
        // Submit takes an empty text as success, so an exception without text gets one here.
        if (request->ErrorMessage.empty()) request->ErrorMessage = "KKT driver request failed";
      } catch (...) {
        request->ErrorMessage = "KKT driver request failed";
      }
      // The last use of the request: its submitter may return as soon as this is set.
      request->Done.Set();
    }
  } catch (...) {
    // Leaving the loop in any way still disconnects and frees the driver below.
  }
  FailQueuedRequests();
  try {
    if (Driver) {
      try {
        // Disconnecting and freeing are guarded apart, so a failed disconnect does not keep the
        // driver alive.
        Driver->Disconnect();
      } catch (const std::exception& e) {
        LogError("driver_host.shutdown.disconnect_failed: " + KktId + ", error=" + e.what());
      }
      try {
        DestroyDriver("thread_shutdown");
      } catch (const std::exception& e) {
        LogError("driver_host.shutdown.driver_free_failed: " + KktId + ", error=" + e.what());
      }
    }
  } catch (const std::exception& e) {
    LogError("driver_host.shutdown.failed: " + KktId + ", error=" + e.what());
  }
  LogDebugEvent("driver_host.thread.stop", KktId);
}

void TKktDriverThreadHost::EnsureDriver() {
  if (Driver) return;
  // If creation throws, Driver stays empty and the next request that needs a driver tries again.
  Driver = CreateKktDriver(Settings);
  {
    TMutexLock lock(Lock);
    DriverCreated = true;
  }
  LogDebugEvent("driver_host.driver.create", KktId);
}

// Copies the result on the host thread, right after the operation, before another request can
// change it. Having no driver is not an error here: code 0 with a text that says so.
void TKktDriverThreadHost::FillDriverResult(TKktDriverHostRequest& R) {
  if (Driver) {
    R.DriverResultCode = Driver->LastResultCode;
    R.Description = Driver->LastResultDescription;
  } else {
    R.DriverResultCode = 0;
    R.Description = "Driver is not created";
    R.NativeFlag = false;
  }
}

void TKktDriverThreadHost::DestroyDriver(const std::string& Reason) {
  // The gate belongs to an update of this driver; left shut, it would lock out the next one.
  FirmwareExclusive = false;
  if (!Driver) return;
  // Clears the flag from its destructor, so that IsDriverCreated turns false even if freeing the
  // driver throws.
  struct TClearCreated {
    TKktDriverThreadHost& Host;
    ~TClearCreated() {
      TMutexLock lock(Host.Lock);
      Host.DriverCreated = false;
    }
  } clear{*this};
  Driver.reset();
  LogDebugEvent("driver_host.driver.destroy", KktId + ", reason=" + Reason);
}

std::shared_ptr<IKktDriverNativeServices> TKktDriverThreadHost::NativeServices() {
  EnsureDriver();
  auto services = Driver->GetNativeServices();
  if (!services) throw std::runtime_error("KKT native services are not available");
  return services;
}

void TKktDriverThreadHost::RunRequest(TKktDriverHostRequest& R) {
  // The gate during a firmware update. A SendCommand in that time fails with the text below, and
  // so do Disconnect and DisconnectAndDestroy. The thread's own shutdown does not pass here and
  // still frees the driver.
  if (FirmwareExclusive && R.Kind != TKind::CancelFirmwareUpdate &&
      R.Kind != TKind::GetFirmwareUpdateStatus && R.Kind != TKind::EndFirmwareExclusive) {
    LogWarn("driver_host.firmware_exclusive.reject: " + KktId +
            ", request_kind=" + KindNumber(R.Kind));
    throw std::runtime_error("KKT driver host is busy with firmware update");
  }
  switch (R.Kind) {
    case TKind::CreateDriver:
      return RunCreateDriver(R);
    case TKind::Connect:
      return RunConnect(R);
    case TKind::Disconnect:
      return RunDisconnect(R);
    case TKind::DisconnectAndDestroy:
      return RunDisconnectAndDestroy(R);
    case TKind::CheckConnection:
      return RunCheckConnection(R);
    case TKind::ReadMetrics:
      return RunReadMetrics(R);
    case TKind::SendCommand:
      return RunSendCommand(R);
    case TKind::WriteTables:
      return RunWriteTables(R);
    case TKind::NativeOperation:
      return RunNativeOperation(R);
    case TKind::GetEcrStatus:
      return RunGetEcrStatus(R);
    case TKind::StartFirmwareUpdate:
      return RunStartFirmwareUpdate(R);
    case TKind::CancelFirmwareUpdate:
      return RunCancelFirmwareUpdate(R);
    case TKind::GetFirmwareUpdateStatus:
      return RunGetFirmwareUpdateStatus(R);
    case TKind::EndFirmwareExclusive:
      return RunEndFirmwareExclusive(R);
  }
}

void TKktDriverThreadHost::RunCreateDriver(TKktDriverHostRequest& R) {
  EnsureDriver();
  FillDriverResult(R);
}

void TKktDriverThreadHost::RunConnect(TKktDriverHostRequest& R) {
  EnsureDriver();
  R.Result = Driver->Connect(*R.ConnectParams, R.ConnectFlag, *R.ConnectText);
  FillDriverResult(R);
}

void TKktDriverThreadHost::RunDisconnect(TKktDriverHostRequest& R) {
  // No driver is created just to disconnect it; without one the result is 0.
  R.Result = Driver ? Driver->Disconnect() : 0;
  FillDriverResult(R);
}

// The driver is destroyed even when its disconnect fails; both failures are reported.
void TKktDriverThreadHost::RunDisconnectAndDestroy(TKktDriverHostRequest& R) {
  R.Result = 0;
  if (!Driver) {
    FillDriverResult(R);
    return;
  }
  std::string disconnectError;
  try {
    R.Result = Driver->Disconnect();
    // Read before the driver is destroyed, after which there would be nothing but "Driver is not
    // created".
    FillDriverResult(R);
  } catch (const std::exception& e) {
    // A failed disconnect alone is not thrown: it goes back as -1 with its text, and the request
    // counts as done.
    R.Result = -1;
    R.DriverResultCode = -1;
    R.Description = e.what();
    disconnectError = e.what();
    // A filled text marks the failure for the handler below, so it must not stay empty.
    if (disconnectError.empty()) disconnectError = "Disconnect failed";
  }
  try {
    DestroyDriver("disconnect_and_destroy");
  } catch (const std::exception& e) {
    if (!disconnectError.empty())
      throw std::runtime_error("Disconnect failed: " + disconnectError +
                               "; driver destroy failed: " + e.what());
    throw;
  }
}

void TKktDriverThreadHost::RunCheckConnection(TKktDriverHostRequest& R) {
  EnsureDriver();
  R.Result = Driver->CheckConnection();
  FillDriverResult(R);
}

void TKktDriverThreadHost::RunReadMetrics(TKktDriverHostRequest& R) {
  EnsureDriver();
  Driver->ReadMetrics(*R.Metrics);
  FillDriverResult(R);
}

void TKktDriverThreadHost::RunSendCommand(TKktDriverHostRequest& R) {
  EnsureDriver();
  R.Rx.clear();
  R.Result = Driver->SendCommand(*R.Tx, R.Rx, R.TimeoutMs);
  // Taken on the same thread straight after the send, so it belongs to this exchange.
  R.ExchangeElapsedMs = Driver->LastElapsedMs;
  FillDriverResult(R);
}

void TKktDriverThreadHost::RunWriteTables(TKktDriverHostRequest& R) {
  EnsureDriver();
  R.Result = Driver->WriteTables(*R.FilePath);
  FillDriverResult(R);
}

// The driver's state is read after the handler even when it failed.
void TKktDriverThreadHost::RunNativeOperation(TKktDriverHostRequest& R) {
  if (!R.NativeHandler) throw std::runtime_error("Native operation handler is nil");
  auto services = NativeServices();
  // The services raise outside such a scope; it covers the handler and the reading of the state
  // after it.
  TTrustedNativeOperationScope scope;
  std::exception_ptr failure;
  try {
    R.Result = R.NativeHandler->RunNativeOperation(*services);
  } catch (...) {
    // Held back so that the driver's state can be read first, then thrown again at the end for
    // Body to report.
    failure = std::current_exception();
  }
  try {
    R.NativeFlag = services->GetDriverFlag();
    R.DriverResultCode = services->GetResultCode();
    R.Description = services->GetResultDescription();
  } catch (...) {
    // Any failed read resets the flag and the code together, so the caller does not get half of
    // the state. The handler's own failure, if there was one, is still the one thrown.
    R.NativeFlag = false;
    R.DriverResultCode = -1;
    if (R.Description.empty()) R.Description = "Failed to read native driver state";
  }
  if (failure) std::rethrow_exception(failure);
}

void TKktDriverThreadHost::RunGetEcrStatus(TKktDriverHostRequest& R) {
  auto services = NativeServices();
  TTrustedNativeOperationScope scope;
  // The request refreshes the driver's state; the mode and result are read after it.
  R.Result = services->RequestEcrStatus();
  R.EcrMode = services->GetEcrMode();
  R.DriverResultCode = services->GetResultCode();
  R.Description = services->GetResultDescription();
  R.NativeFlag = services->GetDriverFlag();
}

// A started update shuts the gate: only its status, its cancel and the task's end pass.
void TKktDriverThreadHost::RunStartFirmwareUpdate(TKktDriverHostRequest& R) {
  auto services = NativeServices();
  TTrustedNativeOperationScope scope;
  // The file and the type are properties that the start call works from, so both are set first.
  services->SetFirmwareFileName(*R.FilePath);
  services->SetFirmwareUpdateType(R.FirmwareUpdateType);
  R.Result = services->StartFirmwareUpdate();
  R.DriverResultCode = R.Result;
  if (R.Result == 0) {
    R.Description = "Firmware update started";
    R.FirmwareStatusText = R.Description;
    R.FirmwareStatus = 1;
    // Set on result 0 alone; a refused start leaves the host open to other requests.
    FirmwareExclusive = true;
    LogDebugEvent("driver_host.firmware_exclusive.enter", KktId);
    return;
  }
  // A failure to read the description must not hide the code: with result 7 the text becomes
  // "UpdateFirmware failed with result_code=7: " and the reason.
  try {
    R.Description = services->GetResultDescription();
  } catch (const std::exception& e) {
    R.Description =
        "UpdateFirmware failed with result_code=" + std::to_string(R.Result) + ": " + e.what();
  }
  // Status 2 marks the refused start, against 1 for a running update.
  R.FirmwareStatus = 2;
  R.FirmwareStatusText = R.Description;
}

// Asks for the cancel but leaves the gate shut, as the update may still be running. A later status
// other than 1, the end request or the driver's destruction opens it.
void TKktDriverThreadHost::RunCancelFirmwareUpdate(TKktDriverHostRequest& R) {
  auto services = NativeServices();
  TTrustedNativeOperationScope scope;
  R.Result = services->CancelFirmwareUpdate();
  R.DriverResultCode = R.Result;
  R.Description = R.Result == 0
                      ? std::string("Firmware cancellation requested")
                      : "CancelFirmwareUpdate failed with result_code=" + std::to_string(R.Result);
}

// Any status but "running" opens the gate.
void TKktDriverThreadHost::RunGetFirmwareUpdateStatus(TKktDriverHostRequest& R) {
  auto services = NativeServices();
  TTrustedNativeOperationScope scope;
  R.FirmwareStatus = services->GetFirmwareUpdateStatus();
  R.FirmwareStatusText = services->GetFirmwareUpdateStatusText();
  // Code and description tell how the query went; how the update went is in FirmwareStatus and its
  // text. If the query throws, the gate stays as it was.
  R.DriverResultCode = 0;
  R.Description = "OK";
  if (R.FirmwareStatus != 1) {
    FirmwareExclusive = false;
    LogDebugEvent("driver_host.firmware_exclusive.leave",
                  KktId + ", status=" + std::to_string(R.FirmwareStatus));
  }
}

// Opens the gate without asking the driver, whatever the update's state. With the gate already
// open it does nothing, so it may be sent at the end of a task in any case.
void TKktDriverThreadHost::RunEndFirmwareExclusive(TKktDriverHostRequest&) {
  if (FirmwareExclusive) {
    FirmwareExclusive = false;
    LogDebugEvent("driver_host.firmware_exclusive.leave", KktId + ", reason=task_end");
  }
}

}  // namespace vessor
