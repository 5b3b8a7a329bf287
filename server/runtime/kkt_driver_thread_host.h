// The one thread on which all work with one connection's driver happens.
//
// Other threads describe the work as a TKktDriverHostRequest, queue it and wait
// until the host thread has run it; results, the driver's code and description and
// any error message travel back in the request. The host creates the driver
// wrapper on its own thread, keeps it between requests and destroys it on request
// or when the thread ends. While a firmware update runs it refuses every request
// but the firmware status, the cancel and the end of the firmware task.
//
// Threads: every submitting operation may be called from any thread and blocks,
// without a time limit, until the host thread has run the request; a failed
// request raises std::runtime_error with the host thread's message. Stop blocks
// until the thread has ended; it must not be called from the host thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "server/foundation/api_types.h"
#include "server/platform/thread.h"
#include "server/runtime/kkt_driver.h"
#include "server/runtime/kkt_driver_native_services.h"

namespace vessor {

enum class TKktDriverHostRequestKind : std::uint8_t {
  CreateDriver = 0,
  Connect = 1,
  Disconnect = 2,
  DisconnectAndDestroy = 3,
  CheckConnection = 4,
  ReadMetrics = 5,
  SendCommand = 6,
  WriteTables = 7,
  NativeOperation = 8,
  GetEcrStatus = 9,
  StartFirmwareUpdate = 10,
  CancelFirmwareUpdate = 11,
  GetFirmwareUpdateStatus = 12,
  // The firmware task has ended: the exclusive gate opens whatever the last
  // status poll said.
  EndFirmwareExclusive = 13,
};

// A native operation run on the host thread inside the trusted scope.
class IKktDriverThreadNativeOperationHandler {
 public:
  virtual ~IKktDriverThreadNativeOperationHandler() = default;
  virtual std::int32_t RunNativeOperation(IKktDriverNativeServices& Services) = 0;
};

// A manual-reset event that its waiter may destroy as soon as it has seen it set:
// Set notifies while it holds the lock, so it never touches the event afterwards.
class TKktDriverRequestDone {
 public:
  void Set() {
    std::lock_guard<std::mutex> lock(Mutex);
    Flag = true;
    Cond.notify_all();
  }
  bool IsSet() {
    std::lock_guard<std::mutex> lock(Mutex);
    return Flag;
  }
  bool WaitFor(std::uint32_t TimeoutMs) {
    std::unique_lock<std::mutex> lock(Mutex);
    return Cond.wait_for(lock, std::chrono::milliseconds(TimeoutMs), [this] { return Flag; });
  }

 private:
  std::mutex Mutex;
  std::condition_variable Cond;
  bool Flag = false;
};

struct TKktDriverHostRequest {
  explicit TKktDriverHostRequest(TKktDriverHostRequestKind Kind);

  TKktDriverHostRequestKind Kind;
  TKktDriverRequestDone Done;
  TConnectionParams ConnectParams;
  bool ConnectFlag = false;
  std::string ConnectText;
  std::string FilePath;
  std::int32_t FirmwareUpdateType = 0;
  TBytes Tx;
  TBytes Rx;
  std::int32_t TimeoutMs = 0;
  std::shared_ptr<IKktDriverThreadNativeOperationHandler> NativeHandler;
  std::int32_t Result = 0;
  TKKTMetrics Metrics;
  std::int64_t ExchangeElapsedMs = 0;
  std::int32_t DriverResultCode = 0;
  std::string Description;
  bool NativeFlag = false;
  std::int32_t EcrMode = 0;
  std::int32_t FirmwareStatus = -1;
  std::string FirmwareStatusText;
  std::string ErrorMessage;
};

class TKktDriverThreadHost {
 public:
  // Starts the host thread (4 MiB stack). Drivers are made with Settings.
  explicit TKktDriverThreadHost(const std::string& KktId,
                                TKktDriverSettings Settings = DefaultKktDriverSettings());
  // Stops the thread (see Stop).
  virtual ~TKktDriverThreadHost();
  TKktDriverThreadHost(const TKktDriverThreadHost&) = delete;
  TKktDriverThreadHost& operator=(const TKktDriverThreadHost&) = delete;

  void CreateDriver();
  std::int32_t Connect(const TConnectionParams& Params, bool PiotFlag,
                       const std::string& DriverLogFileName, std::int32_t& Code,
                       std::string& Description);
  std::int32_t Disconnect(std::int32_t& Code, std::string& Description);
  std::int32_t DisconnectAndDestroy(std::int32_t& Code, std::string& Description);
  std::int32_t CheckConnection(std::int32_t& Code, std::string& Description);
  void ReadMetrics(TKKTMetrics& Metrics);
  std::int32_t SendCommand(const TBytes& Request, TBytes& Response, std::int32_t TimeoutMs,
                           std::int64_t& ElapsedMs, std::int32_t& Code, std::string& Description);
  std::int32_t WriteTables(const std::string& FileName, std::int32_t& Code,
                           std::string& Description);
  std::int32_t GetEcrStatus(std::int32_t& EcrMode, std::int32_t& Code, std::string& Description);
  std::int32_t StartFirmwareUpdate(const std::string& FileName, std::int32_t UpdateType,
                                   std::int32_t& Status, std::string& StatusText,
                                   std::int32_t& Code, std::string& Description);
  std::int32_t CancelFirmwareUpdate(std::int32_t& Code, std::string& Description);
  void GetFirmwareUpdateStatus(std::int32_t& Status, std::string& StatusText, std::int32_t& Code,
                               std::string& Description);
  // Called when a firmware task ends (not when it leaves the device in quarantine):
  // opens the exclusive gate even after a failed status poll.
  void EndFirmwareExclusive();

  // Refuses new requests, runs the queued ones, disconnects and destroys the
  // driver and waits for the thread. A second call returns at once.
  void Stop();
  bool IsDriverCreated();

 protected:
  // Queues the request and waits until it has run; raises its error message.
  void SubmitRequest(TKktDriverHostRequest& Request);
  // Requests waiting in the queue (not the one running).
  std::size_t QueuedRequestCount();
  bool IsAccepting();
  // Tests: runs on the host thread each time it finds the queue empty, before it
  // waits for the next request.
  void SetQueueFoundEmptyHook(std::function<void()> Hook);

 private:
  void Body(std::stop_token Stop);
  bool HasQueuedRequest();
  void FailQueuedRequests();
  void RunRequest(TKktDriverHostRequest& Request);
  void EnsureDriver();
  void FillDriverResult(TKktDriverHostRequest& Request);
  void DestroyDriver(const std::string& Reason);
  std::shared_ptr<IKktDriverNativeServices> NativeServices();

  std::mutex Lock;
  std::deque<TKktDriverHostRequest*> Requests;
  std::function<void()> QueueFoundEmptyHook;
  platform::TWakeEvent Wake;
  bool DriverCreated = false;
  bool Accepting = true;
  bool Stopped = false;
  std::string KktId;
  TKktDriverSettings Settings;
  std::unique_ptr<TKktDriver> Driver;  // host thread only
  bool FirmwareExclusive = false;      // host thread only
  platform::TThread Thread;
};

}  // namespace vessor
