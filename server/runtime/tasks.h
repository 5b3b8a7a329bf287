// Server tasks that clients schedule (metrics collection, firmware update and
// table writing on a registered device, and the server-update stub), and the
// scheduler thread that runs them one at a time; the same thread starts a
// driver-update installer found in its folder.
//
// Tasks live in memory only: pending (at most kMaxPendingTasks), running (at
// most one) and finished (the newest kMaxFinishedTasks). ScheduleTask, GetTaskStatus, CancelTask
// and GetTaskList may be called from any thread; they block only on the manager's lock and on the
// device runtime calls they make, never while holding the lock. Stop blocks
// until the task being run has ended. Failures are EVessorException with the
// client's code unless said otherwise.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "server/foundation/api_types.h"
#include "server/foundation/clock.h"
#include "server/foundation/config.h"
#include "server/foundation/json_utils.h"
#include "server/platform/mutex.h"
#include "server/platform/thread.h"
#include "server/platform/thread_annotations.h"
#include "server/runtime/periodic_worker.h"
#include "server/runtime/updates.h"

namespace vessor {

class TKktRuntimeRegistry;

inline constexpr std::int32_t kFirmwareTaskDefaultUpdateType = 100;
inline constexpr std::uint32_t kTaskSchedulerCycleMs = 1000;
inline constexpr std::uint32_t kTaskSchedulerSliceMs = 100;
// Tasks waiting to run; past it scheduling is refused with kRpcInternalError.
inline constexpr std::size_t kMaxPendingTasks = 1000;
// Ended tasks kept for status queries; past it the oldest are dropped.
inline constexpr std::size_t kMaxFinishedTasks = 1000;

// One counted use of a device runtime, given back when the object is
// destroyed. The calls are the runtime's own and raise what it raises.
class ITaskRuntimeUse {
 public:
  virtual ~ITaskRuntimeUse() = default;
  virtual std::string Id() = 0;
  virtual std::int32_t CollectMetrics(const std::string& TaskId) = 0;
  virtual std::int32_t UpdateFirmwareManual(const std::string& TaskId, const std::string& FileName,
                                            std::int32_t UpdateType) = 0;
  virtual std::int32_t WriteTables(const std::string& TaskId, const std::string& FileName) = 0;
  // Only an active firmware update can be cancelled; otherwise it raises kRpcTaskNotFound
  // or kRpcKktBusy.
  virtual std::int32_t CancelTask(const std::string& TaskId) = 0;
  virtual TKKTStatus GetStatus() = 0;
  // Whether the device operation of this task ended cancelled (only a firmware
  // update can): a cancellation that came as the task finished cancelled nothing.
  virtual bool TaskEndedCancelled(const std::string& TaskId) = 0;
};

// Where the manager finds device runtimes: the registry in the server.
class ITaskRuntimeSource {
 public:
  virtual ~ITaskRuntimeSource() = default;
  // The registry's refusals pass unchanged (kRpcKktNotFound, kRpcInvalidParams).
  virtual std::unique_ptr<ITaskRuntimeUse> AcquireRuntimeByIdOrParams(
      const TOptional<std::string>& KktId, const TOptional<TConnectionParams>& Params,
      const std::string& Purpose) = 0;
  // kRpcKktNotFound "KKT not found: <id>" when there is no such device.
  virtual std::unique_ptr<ITaskRuntimeUse> AcquireRuntime(const std::string& KktId,
                                                          const std::string& Purpose) = 0;
  // Null when there is no such device (or it takes no new uses).
  virtual std::unique_ptr<ITaskRuntimeUse> TryAcquireRuntime(const std::string& KktId,
                                                             const std::string& Purpose) = 0;
};

// The registry as the manager's source of runtimes: each use holds a counted use
// of a registered TKktRuntime and releases it, with the same purpose, when it is
// destroyed. The registry must outlive the source and every use it gave out.
std::unique_ptr<ITaskRuntimeSource> MakeRegistryTaskRuntimeSource(TKktRuntimeRegistry& Registry);

struct TServerTask {
  std::string TaskId;
  std::string KktId;
  std::string TaskName;
  TDateTime RunAt = 0;
  std::string FileName;
  std::int32_t UpdateType = 0;
  TDateTime CreatedAt = 0;
  TDateTime StartedAt = 0;
  TDateTime FinishedAt = 0;
  std::int32_t ResultCode = 0;
  std::string ResultDescription;
  std::string Status;
  bool CancelRequested = false;

  // All thirteen members, in this order; zero date-times as empty text.
  TJson ToJson() const;
};

class TTaskManager;

// Runs the manager's cycles from the moment it is created until Terminate:
// one cycle, then 1000 ms of the clock (read again every 100 ms when it is not
// the system clock), ended early by a stop request. On the system clock the
// cycles in which nothing can be due are left out: after a cycle the thread
// sleeps until the first one-second step at or after the next event the
// manager names (a pending task's run-at, seen again at least every minute,
// or the installer's next check), or, with none, until Wake (a new task),
// which makes it work out its wait again without running a cycle early.
class TTaskSchedulerThread {
 public:
  // Starts the thread; throws std::runtime_error when it cannot be created.
  TTaskSchedulerThread(TTaskManager& Manager, IClock& Clock);
  ~TTaskSchedulerThread();
  TTaskSchedulerThread(const TTaskSchedulerThread&) = delete;
  TTaskSchedulerThread& operator=(const TTaskSchedulerThread&) = delete;

  void Terminate();
  // Blocks until the thread has ended (after the cycle it is in).
  void WaitFor();
  // Any thread: a task was added.
  void Wake();

 private:
  void Tick();
  std::int64_t NextWaitMs();
  void Cycle();

  TTaskManager& Manager;
  IClock& Clock;
  // The worker thread's own: the clock when the last cycle ended, the cycle
  // waited for, and whether the last tick ran one.
  std::uint64_t GridMs = 0;
  std::uint64_t TargetMs = 0;
  bool HaveGrid = false;
  bool CycleRan = false;
  TPeriodicWorker Worker;  // last: its thread uses the members above
};

// The driver-update installer's settings: the configuration's "driver_update_*"
// values, with their defaults. The folder and the window texts are trimmed (the
// folder also loses its trailing path delimiters); a check interval below 1
// takes the default.
struct TDriverInstallerOptions {
  bool Enabled = BuiltInConfigDefaults().DriverUpdateEnabled;
  std::string Folder{};
  std::int64_t CheckIntervalMs = BuiltInConfigDefaults().DriverUpdateCheckIntervalMs;
  // The daily install window, "H:M" each (see IsInInstallWindow).
  std::string WindowStart{};
  std::string WindowEnd{};

  bool operator==(const TDriverInstallerOptions&) const = default;
};

class TTaskManager {
 public:
  // The scheduler thread starts before the constructor returns; its first
  // cycle may already start the installer.
  TTaskManager(std::unique_ptr<ITaskRuntimeSource> Runtimes,
               const TDriverInstallerOptions& Installer, IClock& Clock = SystemClock());
  ~TTaskManager();
  TTaskManager(const TTaskManager&) = delete;
  TTaskManager& operator=(const TTaskManager&) = delete;

  // The new task's object. kRpcInternalError "Task manager is stopped" after Stop.
  TJson ScheduleTask(const TKktScheduleTaskRequest& Request);
  // kRpcTaskNotFound "Task not found: <id>" for an unknown id (ids match ignoring case).
  TJson GetTaskStatus(const std::string& TaskId);
  // A pending task is cancelled at once; a running one is asked to stop through
  // its device; a finished one is returned unchanged. kRpcTaskNotFound for an unknown id,
  // kRpcKktBusy for a running task without a device.
  TJson CancelTask(const std::string& TaskId);
  // Pending, then running, then finished, each in list order.
  TJson GetTaskList();
  // Accepts and starts no task from now on and waits for the scheduler thread.
  // Idempotent; must not be called from the scheduler thread.
  void Stop();

  // The scheduler thread's steps.
  // The clock tick at or after which a cycle may have work (the installer's
  // next check, or the first pending run-at, at most a minute ahead, since
  // run-at is wall-clock time); none when nothing is pending and the
  // installer is off or done. Scheduler thread only.
  std::optional<std::uint64_t> NextEventTickMs(std::uint64_t NowTick) EXCLUDES(Lock);
  void SchedulerTick();
  // The first due pending task, moved to running; null when stopped or none.
  TServerTask* TakeDueTask();
  void ExecuteTask(TServerTask& Task);
  void FinishTask(TServerTask& Task);

  // The driver-update installer (scheduler thread only). Raises
  // std::runtime_error when the installer cannot be started.
  void CheckAndRunInstaller();
  bool IsInInstallWindow();
  bool FindInstaller(std::string& Path);

  // Cycles the scheduler has completed; tests wait on it.
  std::uint64_t SchedulerCycles();
  bool WaitForSchedulerCycles(std::uint64_t Count, std::uint32_t TimeoutMs);
  void NoteSchedulerCycle();

 private:
  TServerTask* FindTaskLocked(const std::string& TaskId, bool& Running) REQUIRES(Lock);
  // Appends an ended task and drops the oldest past kMaxFinishedTasks.
  void AddFinishedLocked(std::unique_ptr<TServerTask> Task) REQUIRES(Lock);
  void RunTaskOnDevice(TServerTask& Task, const std::string& TaskId, const std::string& TaskName,
                       const std::string& KktId, const std::string& FileName,
                       std::int32_t UpdateType) EXCLUDES(Lock);

  // The task lists, and the fields of every task on them, are guarded by Lock.
  TMutex Lock;
  // Serialises Stop calls from different threads; taken before Lock.
  TMutex StopMutex ACQUIRED_BEFORE(Lock);
  std::vector<std::unique_ptr<TServerTask>> Pending GUARDED_BY(Lock);
  std::vector<std::unique_ptr<TServerTask>> Running GUARDED_BY(Lock);
  std::vector<std::unique_ptr<TServerTask>> Finished GUARDED_BY(Lock);
  bool Stopped GUARDED_BY(Lock) = false;
  // Fixed after construction.
  std::unique_ptr<ITaskRuntimeSource> Runtimes;
  std::unique_ptr<TUpdateServerClient> UpdateClient;

  // Fixed after construction.
  bool InstallerEnabled;
  std::string InstallerFolder;
  std::int64_t CheckIntervalMs;
  std::string WindowStart;
  std::string WindowEnd;
  // The scheduler thread's own.
  std::uint64_t LastCheckTick = 0;
  bool Launched = false;

  IClock& Clock;  // fixed after construction
  TMutex CycleMutex;
  std::condition_variable_any CycleCond;
  std::uint64_t Cycles GUARDED_BY(CycleMutex) = 0;
  // Last: started once everything above is built; fixed after construction.
  std::unique_ptr<TTaskSchedulerThread> Scheduler;
};

}  // namespace vessor
