#include "server/runtime/kkt_driver_thread_host.h"

#include <chrono>
#include <stdexcept>
#include <thread>

#include "server/foundation/logger.h"
#include "server/runtime/kkt_driver_command_subscribers.h"

namespace vessor {

using TKind = TKktDriverHostRequestKind;

namespace {

constexpr std::uint32_t kIdleWakeMs = 1000;

std::string KindNumber(TKind Kind) {
  return std::to_string(static_cast<int>(Kind));
}

// How long a thread looks for its wake-up condition before it sleeps.
constexpr auto kSpinLimit = std::chrono::microseconds(200);

template <class TPred>
bool SpinUntil(TPred Pred) {
  const auto until = std::chrono::steady_clock::now() + kSpinLimit;
  do {
    if (Pred()) return true;
    std::this_thread::yield();
  } while (std::chrono::steady_clock::now() < until);
  return Pred();
}

}  // namespace

TKktDriverHostRequest::TKktDriverHostRequest(TKktDriverHostRequestKind Kind) : Kind(Kind) {
  InitKKTMetrics(Metrics);
}

TKktDriverThreadHost::TKktDriverThreadHost(const std::string& KktId, TKktDriverSettings Settings)
    : KktId(KktId), Settings(std::move(Settings)) {
  Thread.Start([this](std::stop_token stop) { Body(stop); });
}

TKktDriverThreadHost::~TKktDriverThreadHost() {
  Stop();
}

void TKktDriverThreadHost::SubmitRequest(TKktDriverHostRequest& Request) {
  {
    std::lock_guard<std::mutex> lock(Lock);
    if (!Accepting) throw std::runtime_error("KKT driver thread host is stopping");
    Requests.push_back(&Request);
  }
  Wake.Set();
  // Most requests finish within a device round trip: look briefly before sleeping,
  // which saves a thread wake-up per request.
  if (SpinUntil([&Request] { return Request.Done.IsSet(); })) return;
  // No time limit: a driver call that never returns blocks its callers.
  while (!Request.Done.WaitFor(kIdleWakeMs)) {
  }
}

namespace {

void RaiseIfFailed(const TKktDriverHostRequest& Request) {
  if (!Request.ErrorMessage.empty()) throw std::runtime_error(Request.ErrorMessage);
}

}  // namespace

void TKktDriverThreadHost::CreateDriver() {
  TKktDriverHostRequest r(TKind::CreateDriver);
  SubmitRequest(r);
  RaiseIfFailed(r);
}

std::int32_t TKktDriverThreadHost::Connect(const TConnectionParams& Params, bool PiotFlag,
                                           const std::string& DriverLogFileName, std::int32_t& Code,
                                           std::string& Description) {
  TKktDriverHostRequest r(TKind::Connect);
  r.ConnectParams = Params;
  r.ConnectFlag = PiotFlag;
  r.ConnectText = DriverLogFileName;
  SubmitRequest(r);
  Code = r.DriverResultCode;
  Description = r.Description;
  RaiseIfFailed(r);
  return r.Result;
}

std::int32_t TKktDriverThreadHost::Disconnect(std::int32_t& Code, std::string& Description) {
  TKktDriverHostRequest r(TKind::Disconnect);
  SubmitRequest(r);
  Code = r.DriverResultCode;
  Description = r.Description;
  RaiseIfFailed(r);
  return r.Result;
}

std::int32_t TKktDriverThreadHost::DisconnectAndDestroy(std::int32_t& Code,
                                                        std::string& Description) {
  TKktDriverHostRequest r(TKind::DisconnectAndDestroy);
  SubmitRequest(r);
  Code = r.DriverResultCode;
  Description = r.Description;
  RaiseIfFailed(r);
  return r.Result;
}

std::int32_t TKktDriverThreadHost::CheckConnection(std::int32_t& Code, std::string& Description) {
  TKktDriverHostRequest r(TKind::CheckConnection);
  SubmitRequest(r);
  Code = r.DriverResultCode;
  Description = r.Description;
  RaiseIfFailed(r);
  return r.Result;
}

void TKktDriverThreadHost::ReadMetrics(TKKTMetrics& Metrics) {
  TKktDriverHostRequest r(TKind::ReadMetrics);
  SubmitRequest(r);
  RaiseIfFailed(r);
  Metrics = r.Metrics;
}

std::int32_t TKktDriverThreadHost::SendCommand(const TBytes& Request, TBytes& Response,
                                               std::int32_t TimeoutMs, std::int64_t& ElapsedMs,
                                               std::int32_t& Code, std::string& Description) {
  TKktDriverHostRequest r(TKind::SendCommand);
  r.Tx = Request;
  r.TimeoutMs = TimeoutMs;
  SubmitRequest(r);
  Response = std::move(r.Rx);
  ElapsedMs = r.ExchangeElapsedMs;
  Code = r.DriverResultCode;
  Description = r.Description;
  RaiseIfFailed(r);
  return r.Result;
}

std::int32_t TKktDriverThreadHost::WriteTables(const std::string& FileName, std::int32_t& Code,
                                               std::string& Description) {
  TKktDriverHostRequest r(TKind::WriteTables);
  r.FilePath = FileName;
  SubmitRequest(r);
  Code = r.DriverResultCode;
  Description = r.Description;
  RaiseIfFailed(r);
  return r.Result;
}

std::int32_t TKktDriverThreadHost::GetEcrStatus(std::int32_t& EcrMode, std::int32_t& Code,
                                                std::string& Description) {
  TKktDriverHostRequest r(TKind::GetEcrStatus);
  SubmitRequest(r);
  EcrMode = r.EcrMode;
  Code = r.DriverResultCode;
  Description = r.Description;
  RaiseIfFailed(r);
  return r.Result;
}

std::int32_t TKktDriverThreadHost::StartFirmwareUpdate(const std::string& FileName,
                                                       std::int32_t UpdateType,
                                                       std::int32_t& Status,
                                                       std::string& StatusText, std::int32_t& Code,
                                                       std::string& Description) {
  TKktDriverHostRequest r(TKind::StartFirmwareUpdate);
  r.FilePath = FileName;
  r.FirmwareUpdateType = UpdateType;
  SubmitRequest(r);
  Status = r.FirmwareStatus;
  StatusText = r.FirmwareStatusText;
  Code = r.DriverResultCode;
  Description = r.Description;
  RaiseIfFailed(r);
  return r.Result;
}

std::int32_t TKktDriverThreadHost::CancelFirmwareUpdate(std::int32_t& Code,
                                                        std::string& Description) {
  TKktDriverHostRequest r(TKind::CancelFirmwareUpdate);
  SubmitRequest(r);
  Code = r.DriverResultCode;
  Description = r.Description;
  RaiseIfFailed(r);
  return r.Result;
}

void TKktDriverThreadHost::GetFirmwareUpdateStatus(std::int32_t& Status, std::string& StatusText,
                                                   std::int32_t& Code, std::string& Description) {
  TKktDriverHostRequest r(TKind::GetFirmwareUpdateStatus);
  SubmitRequest(r);
  Status = r.FirmwareStatus;
  StatusText = r.FirmwareStatusText;
  Code = r.DriverResultCode;
  Description = r.Description;
  RaiseIfFailed(r);
}

void TKktDriverThreadHost::EndFirmwareExclusive() {
  TKktDriverHostRequest r(TKind::EndFirmwareExclusive);
  SubmitRequest(r);
  RaiseIfFailed(r);
}

void TKktDriverThreadHost::FailQueuedRequests() {
  std::deque<TKktDriverHostRequest*> left;
  {
    std::lock_guard<std::mutex> lock(Lock);
    Accepting = false;
    left.swap(Requests);
  }
  // Only a loop that failed leaves requests behind; their submitters must not wait
  // for a thread that is gone.
  for (TKktDriverHostRequest* request : left) {
    request->ErrorMessage = "KKT driver thread host is stopping";
    request->Done.Set();
  }
}

bool TKktDriverThreadHost::HasQueuedRequest() {
  std::lock_guard<std::mutex> lock(Lock);
  return !Requests.empty();
}

std::size_t TKktDriverThreadHost::QueuedRequestCount() {
  std::lock_guard<std::mutex> lock(Lock);
  return Requests.size();
}

void TKktDriverThreadHost::SetQueueFoundEmptyHook(std::function<void()> Hook) {
  std::lock_guard<std::mutex> lock(Lock);
  QueueFoundEmptyHook = std::move(Hook);
}

bool TKktDriverThreadHost::IsAccepting() {
  std::lock_guard<std::mutex> lock(Lock);
  return Accepting;
}

bool TKktDriverThreadHost::IsDriverCreated() {
  std::lock_guard<std::mutex> lock(Lock);
  return DriverCreated;
}

void TKktDriverThreadHost::Stop() {
  {
    std::lock_guard<std::mutex> lock(Lock);
    if (Stopped) return;
    Accepting = false;
    Thread.RequestStop();
  }
  Wake.Set();
  Thread.Join();
  std::lock_guard<std::mutex> lock(Lock);
  Stopped = true;
}

void TKktDriverThreadHost::Body(std::stop_token Stop) {
  LogDebugEvent("driver_host.thread.start", KktId);
  try {
    for (;;) {
      TKktDriverHostRequest* request = nullptr;
      std::function<void()> hook;
      {
        // The end is decided under the lock that Stop takes to close the queue, so
        // a request queued before Stop is never left behind.
        std::lock_guard<std::mutex> lock(Lock);
        if (!Requests.empty()) {
          request = Requests.front();
          Requests.pop_front();
        } else if (Stop.stop_requested()) {
          break;
        } else if (QueueFoundEmptyHook) {
          hook = QueueFoundEmptyHook;
        }
      }
      if (request == nullptr) {
        if (hook) hook();
        // Back-to-back requests are common (a command batch): look briefly first.
        if (!SpinUntil([this, &Stop] { return HasQueuedRequest() || Stop.stop_requested(); }))
          Wake.WaitFor(kIdleWakeMs);
        continue;
      }
      try {
        RunRequest(*request);
      } catch (const std::exception& e) {
        request->ErrorMessage = e.what();
        if (request->ErrorMessage.empty()) request->ErrorMessage = "KKT driver request failed";
      } catch (...) {
        request->ErrorMessage = "KKT driver request failed";
      }
      request->Done.Set();
    }
  } catch (...) {
    // Leaving the loop in any way still disconnects and frees the driver below.
  }
  FailQueuedRequests();
  try {
    if (Driver) {
      try {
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
  Driver = CreateKktDriver(Settings);
  {
    std::lock_guard<std::mutex> lock(Lock);
    DriverCreated = true;
  }
  LogDebugEvent("driver_host.driver.create", KktId);
}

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
  FirmwareExclusive = false;
  if (!Driver) return;
  struct TClearCreated {
    TKktDriverThreadHost& Host;
    ~TClearCreated() {
      std::lock_guard<std::mutex> lock(Host.Lock);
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
  if (FirmwareExclusive && R.Kind != TKind::CancelFirmwareUpdate &&
      R.Kind != TKind::GetFirmwareUpdateStatus && R.Kind != TKind::EndFirmwareExclusive) {
    LogWarn("driver_host.firmware_exclusive.reject: " + KktId +
            ", request_kind=" + KindNumber(R.Kind));
    throw std::runtime_error("KKT driver host is busy with firmware update");
  }
  switch (R.Kind) {
    case TKind::CreateDriver:
      EnsureDriver();
      FillDriverResult(R);
      break;
    case TKind::Connect:
      EnsureDriver();
      R.Result = Driver->Connect(R.ConnectParams, R.ConnectFlag, R.ConnectText);
      FillDriverResult(R);
      break;
    case TKind::Disconnect:
      R.Result = Driver ? Driver->Disconnect() : 0;
      FillDriverResult(R);
      break;
    case TKind::DisconnectAndDestroy: {
      R.Result = 0;
      if (!Driver) {
        FillDriverResult(R);
        break;
      }
      std::string disconnectError;
      try {
        R.Result = Driver->Disconnect();
        FillDriverResult(R);
      } catch (const std::exception& e) {
        R.Result = -1;
        R.DriverResultCode = -1;
        R.Description = e.what();
        disconnectError = e.what();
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
      break;
    }
    case TKind::CheckConnection:
      EnsureDriver();
      R.Result = Driver->CheckConnection();
      FillDriverResult(R);
      break;
    case TKind::ReadMetrics:
      EnsureDriver();
      Driver->ReadMetrics(R.Metrics);
      FillDriverResult(R);
      break;
    case TKind::SendCommand:
      EnsureDriver();
      R.Rx.clear();
      R.Result = Driver->SendCommand(R.Tx, R.Rx, R.TimeoutMs);
      R.ExchangeElapsedMs = Driver->LastElapsedMs;
      FillDriverResult(R);
      break;
    case TKind::WriteTables:
      EnsureDriver();
      R.Result = Driver->WriteTables(R.FilePath);
      FillDriverResult(R);
      break;
    case TKind::NativeOperation: {
      if (!R.NativeHandler) throw std::runtime_error("Native operation handler is nil");
      auto services = NativeServices();
      TTrustedNativeOperationScope scope;
      std::exception_ptr failure;
      try {
        R.Result = R.NativeHandler->RunNativeOperation(*services);
      } catch (...) {
        failure = std::current_exception();
      }
      try {
        R.NativeFlag = services->GetDriverFlag();
        R.DriverResultCode = services->GetResultCode();
        R.Description = services->GetResultDescription();
      } catch (...) {
        R.NativeFlag = false;
        R.DriverResultCode = -1;
        if (R.Description.empty()) R.Description = "Failed to read native driver state";
      }
      if (failure) std::rethrow_exception(failure);
      break;
    }
    case TKind::GetEcrStatus: {
      auto services = NativeServices();
      TTrustedNativeOperationScope scope;
      R.Result = services->RequestEcrStatus();
      R.EcrMode = services->GetEcrMode();
      R.DriverResultCode = services->GetResultCode();
      R.Description = services->GetResultDescription();
      R.NativeFlag = services->GetDriverFlag();
      break;
    }
    case TKind::StartFirmwareUpdate: {
      auto services = NativeServices();
      TTrustedNativeOperationScope scope;
      services->SetFirmwareFileName(R.FilePath);
      services->SetFirmwareUpdateType(R.FirmwareUpdateType);
      R.Result = services->StartFirmwareUpdate();
      R.DriverResultCode = R.Result;
      if (R.Result == 0) {
        R.Description = "Firmware update started";
        R.FirmwareStatusText = R.Description;
        R.FirmwareStatus = 1;
        FirmwareExclusive = true;
        LogDebugEvent("driver_host.firmware_exclusive.enter", KktId);
      } else {
        try {
          R.Description = services->GetResultDescription();
        } catch (const std::exception& e) {
          R.Description = "UpdateFirmware failed with result_code=" + std::to_string(R.Result) +
                          ": " + e.what();
        }
        R.FirmwareStatus = 2;
        R.FirmwareStatusText = R.Description;
      }
      break;
    }
    case TKind::CancelFirmwareUpdate: {
      auto services = NativeServices();
      TTrustedNativeOperationScope scope;
      R.Result = services->CancelFirmwareUpdate();
      R.DriverResultCode = R.Result;
      R.Description = R.Result == 0 ? std::string("Firmware cancellation requested")
                                    : "CancelFirmwareUpdate failed with result_code=" +
                                          std::to_string(R.Result);
      break;
    }
    case TKind::GetFirmwareUpdateStatus: {
      auto services = NativeServices();
      TTrustedNativeOperationScope scope;
      R.FirmwareStatus = services->GetFirmwareUpdateStatus();
      R.FirmwareStatusText = services->GetFirmwareUpdateStatusText();
      R.DriverResultCode = 0;
      R.Description = "OK";
      if (R.FirmwareStatus != 1) {
        FirmwareExclusive = false;
        LogDebugEvent("driver_host.firmware_exclusive.leave",
                      KktId + ", status=" + std::to_string(R.FirmwareStatus));
      }
      break;
    }
    case TKind::EndFirmwareExclusive:
      if (FirmwareExclusive) {
        FirmwareExclusive = false;
        LogDebugEvent("driver_host.firmware_exclusive.leave", KktId + ", reason=task_end");
      }
      break;
  }
}

}  // namespace vessor
