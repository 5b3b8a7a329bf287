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

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "server/foundation/api_types.h"
#include "server/platform/mutex.h"
#include "server/platform/thread.h"
#include "server/platform/thread_annotations.h"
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

// A one-shot event that its waiter may destroy as soon as it has seen it set. Set
// changes the flag and then wakes the waiter through a lock and condition that do
// not belong to the event (one of a few shared for the whole process), so it never
// touches the event after the waiter may have returned and never wakes the waiter
// into a lock that Set still holds.
class TKktDriverRequestDone {
 public:
  void Set();
  void Wait();

 private:
  std::atomic<bool> Flag{false};
};

// One request and its results. The submitter keeps it (and whatever its inputs
// point to) alive until Done is set.
struct TKktDriverHostRequest {
  explicit TKktDriverHostRequest(TKktDriverHostRequestKind Kind) : Kind(Kind) {}

  TKktDriverHostRequestKind Kind;
  TKktDriverRequestDone Done;
  TKktDriverHostRequest* Next = nullptr;  // the host's queue
  // Inputs.
  const TConnectionParams* ConnectParams = nullptr;
  bool ConnectFlag = false;
  const std::string* ConnectText = nullptr;
  const std::string* FilePath = nullptr;
  std::int32_t FirmwareUpdateType = 0;
  const TBytes* Tx = nullptr;
  std::int32_t TimeoutMs = 0;
  std::shared_ptr<IKktDriverThreadNativeOperationHandler> NativeHandler;
  // Results.
  TKKTMetrics* Metrics = nullptr;  // filled by ReadMetrics
  TBytes Rx;
  std::int32_t Result = 0;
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
  void Stop() EXCLUDES(Lock);
  bool IsDriverCreated() EXCLUDES(Lock);

 protected:
  // Queues the request and waits until it has run; a failure of the request is
  // left in its ErrorMessage. Raises only when the host no longer takes requests.
  void SubmitRequest(TKktDriverHostRequest& Request) EXCLUDES(Lock);
  // Requests waiting in the queue (not the one running).
  std::size_t QueuedRequestCount() EXCLUDES(Lock);
  bool IsAccepting() EXCLUDES(Lock);
  // Tests: runs on the host thread each time it finds the queue empty, before it
  // waits for the next request.
  void SetQueueFoundEmptyHook(std::function<void()> Hook) EXCLUDES(Lock);

 private:
  // Queues a request of Kind after Prepare has filled in its inputs, waits until it
  // has run, hands it to Take (also when it failed) and then raises its error.
  template <class TPrepare, class TTake>
  std::int32_t Submit(TKktDriverHostRequestKind Kind, TPrepare&& Prepare, TTake&& Take);

  void Body(std::stop_token Stop) EXCLUDES(Lock);
  void FailQueuedRequests() EXCLUDES(Lock);
  // Host thread: one function per request kind, after the firmware gate.
  void RunRequest(TKktDriverHostRequest& Request);
  void RunCreateDriver(TKktDriverHostRequest& Request);
  void RunConnect(TKktDriverHostRequest& Request);
  void RunDisconnect(TKktDriverHostRequest& Request);
  void RunDisconnectAndDestroy(TKktDriverHostRequest& Request);
  void RunCheckConnection(TKktDriverHostRequest& Request);
  void RunReadMetrics(TKktDriverHostRequest& Request);
  void RunSendCommand(TKktDriverHostRequest& Request);
  void RunWriteTables(TKktDriverHostRequest& Request);
  void RunNativeOperation(TKktDriverHostRequest& Request);
  void RunGetEcrStatus(TKktDriverHostRequest& Request);
  void RunStartFirmwareUpdate(TKktDriverHostRequest& Request);
  void RunCancelFirmwareUpdate(TKktDriverHostRequest& Request);
  void RunGetFirmwareUpdateStatus(TKktDriverHostRequest& Request);
  void RunEndFirmwareExclusive(TKktDriverHostRequest& Request);
  void EnsureDriver() EXCLUDES(Lock);
  void FillDriverResult(TKktDriverHostRequest& Request);
  void DestroyDriver(const std::string& Reason) EXCLUDES(Lock);
  std::shared_ptr<IKktDriverNativeServices> NativeServices();

  TMutex Lock;
  // The queue, oldest first, linked through the requests themselves (no allocation).
  TKktDriverHostRequest* First GUARDED_BY(Lock) = nullptr;
  TKktDriverHostRequest* Last GUARDED_BY(Lock) = nullptr;
  std::size_t QueuedCount GUARDED_BY(Lock) = 0;
  std::function<void()> QueueFoundEmptyHook GUARDED_BY(Lock);
  bool QueueHookChanged GUARDED_BY(Lock) = false;
  // Signalled when a request is queued or a stop is requested (both under Lock).
  std::condition_variable_any QueueChanged;
  bool DriverCreated GUARDED_BY(Lock) = false;
  bool Accepting GUARDED_BY(Lock) = true;
  bool Stopped GUARDED_BY(Lock) = false;
  std::string KktId;
  TKktDriverSettings Settings;
  std::unique_ptr<TKktDriver> Driver;  // host thread only
  bool FirmwareExclusive = false;      // host thread only
  platform::TThread Thread;
};

}  // namespace vessor
