/*
 * Holds client-requested tasks in memory and carries each one from waiting to running to ended,
 * all on one scheduler thread. A cycle first gives the installer and the update client their turn,
 * then takes at most one due task, executes it and files it with the ended ones; a task cancelled
 * while waiting goes straight there. Client calls and the scheduler meet only at the manager's
 * lock, which is released before a device is called, so a slow device operation does not hold up
 * status queries. Adding a task wakes the scheduler, which otherwise sleeps until a cycle could
 * have work. Stopping sets a flag under the same lock and then waits for the thread.
 */
#include "server/runtime/tasks.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <filesystem>
#include <limits>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "server/foundation/errors.h"
#include "server/foundation/logger.h"
#include "server/foundation/path_utils.h"
#include "server/platform/fs_path.h"
#include "server/platform/process.h"
#include "server/platform/random_id.h"
#include "server/runtime/driver_update_window.h"
#include "server/text/text_utils.h"

namespace vessor {

namespace {

constexpr const char* kUpdateServer = "update_server";
constexpr const char* kCollectMetrics = "collect_metrics";
constexpr const char* kUpdateFirmware = "update_firmware";
constexpr const char* kWriteTables = "write_tables";
constexpr const char* kInstallerPrefix = "Tandrel_Kelvix_";
constexpr const char* kInstallerSuffix = ".exe";

// Task names come from clients: keep them on one log line.
std::string ForLog(const std::string& Text) {
  return EscapeLogText(Text, 0);
}

// "Tandrel_Kelvix_*.exe", letter case ignored as the Windows file system does.
bool IsInstallerName(const std::string& Name) {
  const std::string prefix = AsciiLower(kInstallerPrefix);
  const std::string suffix = AsciiLower(kInstallerSuffix);
  // The prefix has 15 characters and the suffix 4, so the shortest accepted name has 19:
  // "Tandrel_Kelvix_.exe" passes with nothing in between.
  if (Name.size() < prefix.size() + suffix.size()) return false;
  const std::string lower = AsciiLower(Name);
  return lower.compare(0, prefix.size(), prefix) == 0 &&
         lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

// Takes no lock itself. The manager calls it with Lock held, because the scheduler thread rewrites
// these fields while a task runs.
TJson TServerTask::ToJson() const {
  TJson o = TJson::object();
  o["task_id"] = TaskId;
  o["kkt_id"] = KktId;
  o["task_name"] = TaskName;
  o["run_at"] = DateTimeToIsoText(RunAt);
  // Every session sees the task list: a firmware URL's password stays masked.
  o["file_name"] = MaskSecretsForLog(FileName);
  o["update_type"] = UpdateType;
  o["created_at"] = DateTimeToIsoText(CreatedAt);
  o["started_at"] = DateTimeToIsoText(StartedAt);
  o["finished_at"] = DateTimeToIsoText(FinishedAt);
  o["result_code"] = ResultCode;
  // Exception texts end up here through ExecuteTask, so this field is masked as well as the file
  // name.
  o["result_description"] = MaskSecretsForLog(ResultDescription);
  o["status"] = Status;
  o["cancel_requested"] = CancelRequested;
  return o;
}

// ---------------------------------------------------------------------------

TTaskSchedulerThread::TTaskSchedulerThread(TTaskManager& Manager, IClock& Clock)
    : Manager(Manager),
      Clock(Clock),
      Worker([this] { Tick(); }, [this] { return NextWaitMs(); },
             [](const std::exception* Error) {
               LogError(std::string("Task scheduler error: ") +
                        (Error ? Error->what() : "unknown error"));
             },
             {.TickAtStart = true, .Clock = &Clock, .SliceMs = kTaskSchedulerSliceMs}) {
  // Started in the body, when every member has its value: the new thread may call Tick before this
  // constructor returns.
  Worker.Start();
}

// The first call runs a cycle unconditionally, as HaveGrid is still false. CycleRan is set before
// Cycle is called, so a cycle that throws still counts as run when the next wait is worked out.
void TTaskSchedulerThread::Tick() {
  // A wake-up (a new task) before the cycle it waits for runs nothing: the
  // wait is worked out again, and cycles keep their one-second steps.
  CycleRan = !HaveGrid || Clock.TickMs() >= TargetMs;
  if (CycleRan) Cycle();
}

// Works out the wait and stores its end in TargetMs, which Tick compares with the clock to tell a
// finished wait from an early wake-up.
std::int64_t TTaskSchedulerThread::NextWaitMs() {
  const std::uint64_t now = Clock.TickMs();
  // The grid moves only after a cycle. If a cycle ended at 5000 and a wake-up comes at 5400,
  // GridMs stays 5000 and the earliest target is still 6000, a wait of 600 ms.
  if (CycleRan) {
    // Counted after the clock is read for the wait, so time moved by someone
    // who saw the count is never lost.
    GridMs = now;
    HaveGrid = true;
    Manager.NoteSchedulerCycle();
  }
  std::uint64_t target = GridMs + kTaskSchedulerCycleMs;
  const std::optional<std::uint64_t> event = Manager.NextEventTickMs(now);
  if (&Clock != &SystemClock()) {
    // Such a clock is read every slice anyway: every cycle runs, as steps of
    // the clock in tests expect.
  } else if (!event) {
    // On that wake-up Tick finds the clock below this target and runs nothing; the next pass
    // through here then sees the new task as an event.
    target = std::numeric_limits<std::uint64_t>::max();  // until a new task wakes it
  } else if (*event > target) {
    // The first cycle of the one-second steps at or after the event.
    target += (*event - target + kTaskSchedulerCycleMs - 1) / kTaskSchedulerCycleMs *
              kTaskSchedulerCycleMs;
  }
  TargetMs = target;
  // Needed before the unsigned subtraction below, which would wrap to a huge wait for a target
  // already passed.
  if (target <= now) return 0;
  return static_cast<std::int64_t>(
      std::min<std::uint64_t>(target - now, std::numeric_limits<std::int64_t>::max()));
}

void TTaskSchedulerThread::Wake() {
  Worker.Wake();
}

TTaskSchedulerThread::~TTaskSchedulerThread() {
  // The stop request has to come first: WaitFor only waits and does not ask the thread to end.
  Terminate();
  WaitFor();
}

void TTaskSchedulerThread::Terminate() {
  Worker.Terminate();
}

void TTaskSchedulerThread::WaitFor() {
  Worker.WaitFor();
}

void TTaskSchedulerThread::Cycle() {
  // If this throws, the cycle ends before a task is taken, so due tasks stay pending for a later
  // cycle.
  Manager.SchedulerTick();
  // The pointer stays valid until FinishTask, since the running list owns the task and only this
  // thread takes tasks off that list. After FinishTask it must not be used: the history may drop
  // the task at any time.
  if (TServerTask* task = Manager.TakeDueTask()) {
    try {
      Manager.ExecuteTask(*task);
    } catch (...) {
      // Takes the task off the running list before the error goes on to the worker's handler;
      // otherwise it would be reported as running for good.
      Manager.FinishTask(*task);
      throw;
    }
    Manager.FinishTask(*task);
  }
}

// ---------------------------------------------------------------------------

TTaskManager::TTaskManager(std::unique_ptr<ITaskRuntimeSource> Runtimes,
                           const TDriverInstallerOptions& Installer, IClock& Clock)
    : Runtimes(std::move(Runtimes)),
      UpdateClient(std::make_unique<TUpdateServerClient>(Clock)),
      InstallerEnabled(Installer.Enabled),
      InstallerFolder(WithoutTrailingDelimiters(TrimText(Installer.Folder))),
      CheckIntervalMs(Installer.CheckIntervalMs < 1 ? TDriverInstallerOptions().CheckIntervalMs
                                                    : Installer.CheckIntervalMs),
      WindowStart(TrimText(Installer.WindowStart)),
      WindowEnd(TrimText(Installer.WindowEnd)),
      Clock(Clock) {
  // The thread may run its first cycle before this assignment is done, so the methods a cycle
  // calls must not use Scheduler.
  Scheduler = std::make_unique<TTaskSchedulerThread>(*this, Clock);
}

TTaskManager::~TTaskManager() {
  Stop();
}

// Resolves the device, fills in the task and queues it; the reply is the task as it stood at that
// moment, with status "scheduled".
TJson TTaskManager::ScheduleTask(const TKktScheduleTaskRequest& Request) {
  auto task = std::make_unique<TServerTask>();
  task->TaskId = platform::NewRandomGuid();
  // Every task but the server update needs a device, so an unknown one is refused now and not at
  // run time. The use is given back at the end of this block: a waiting task holds only the device
  // id, and RunTaskOnDevice acquires the runtime again. The task name is not checked here; an
  // unknown name fails when the task runs.
  if (!EqualsNoCase(Request.TaskName, kUpdateServer)) {
    auto use = Runtimes->AcquireRuntimeByIdOrParams(Request.KktId, Request.ConnectionParams,
                                                    "scheduleTask");
    task->KktId = use->Id();
  } else if (Request.KktId.HasValue) {
    task->KktId = Request.KktId.Value;
  }
  task->TaskName = Request.TaskName;
  // Without a run-at the task is due at once and is taken by the next cycle that finds it first in
  // line.
  task->RunAt = Request.RunAt.HasValue ? Request.RunAt.Value : Clock.Now();
  if (Request.FileName.HasValue) task->FileName = Request.FileName.Value;
  task->UpdateType =
      EqualsNoCase(Request.TaskName, kUpdateFirmware) ? kFirmwareTaskDefaultUpdateType : 0;
  if (Request.UpdateType.HasValue) task->UpdateType = Request.UpdateType.Value;
  task->CreatedAt = Clock.Now();
  task->ResultCode = 0;
  task->ResultDescription = "scheduled";
  task->Status = "scheduled";
  task->CancelRequested = false;

  // Copied because the task is moved into the list below. Once Lock is released another thread may
  // run, cancel or drop it, so the log line must not touch it.
  const std::string id = task->TaskId;
  const std::string name = task->TaskName;
  TJson result;
  {
    TMutexLock guard(Lock);
    // Checked under the same lock that guards the insertion, so no task can be queued after Stop
    // has set the flag.
    if (Stopped) throw EVessorException(kRpcInternalError, "Task manager is stopped");
    if (Pending.size() >= kMaxPendingTasks)
      throw EVessorException(kRpcInternalError, "Too many pending tasks: at most " +
                                                    std::to_string(kMaxPendingTasks) +
                                                    " tasks may wait to run");
    result = task->ToJson();
    Pending.push_back(std::move(task));
  }
  // A scheduler with nothing to wait for sleeps until this.
  Scheduler->Wake();
  LogInfo("Task scheduled: " + id + " " + ForLog(name));
  return result;
}

// The returned pointer is good only while the caller keeps holding Lock. IsRunning is set for a
// match in the running list alone; null means the id is on none of the lists.
TServerTask* TTaskManager::FindTaskLocked(const std::string& TaskId, bool& IsRunning) {
  const std::string key = AsciiLower(TaskId);
  auto find = [&](std::vector<std::unique_ptr<TServerTask>>& List) -> TServerTask* {
    for (auto& task : List)
      if (AsciiLower(task->TaskId) == key) return task.get();
    return nullptr;
  };
  IsRunning = false;
  if (TServerTask* task = find(Pending)) return task;
  if (TServerTask* task = find(Running)) {
    IsRunning = true;
    return task;
  }
  return find(Finished);
}

TJson TTaskManager::GetTaskStatus(const std::string& TaskId) {
  TJson result;
  bool isRunning = false;
  std::string kktId;
  std::string id;
  {
    TMutexLock guard(Lock);
    TServerTask* task = FindTaskLocked(TaskId, isRunning);
    if (!task)
      throw EVessorException(kRpcTaskNotFound, "Task not found: " + QuoteClientText(TaskId),
                             BuildTaskErrorData("task", TaskId, ""));
    // The stored state is copied under the lock, and the device is asked for live progress only
    // after the lock is released.
    result = task->ToJson();
    kktId = task->KktId;
    id = task->TaskId;
  }
  if (!isRunning || kktId.empty()) return result;
  // Progress is an extra: if the device is gone or takes no new use, the stored state is still
  // returned without it.
  auto use = Runtimes->TryAcquireRuntime(kktId, "getTaskStatus");
  if (!use) return result;
  const TTaskStatus active = use->GetStatus().CurrentTask;
  // The device may have gone on to other work since the lock was released, so its progress is
  // added only if it still names this task.
  if (active.Active && EqualsNoCase(active.TaskId, id)) {
    result["progress"] = active.Progress;
    result["stage"] = active.Stage;
    result["driver_status"] = active.DriverStatus;
    result["driver_status_message"] = active.DriverStatusMessage;
    result["active_task"] = TaskStatusToJson(active);
  }
  return result;
}

TJson TTaskManager::CancelTask(const std::string& TaskId) {
  std::string kktId;
  std::string id;
  {
    TMutexLock guard(Lock);
    const std::string key = AsciiLower(TaskId);
    // Walks the list itself instead of using FindTaskLocked because erasing needs the iterator.
    // Holding Lock throughout means TakeDueTask cannot start the task halfway through its
    // cancellation.
    for (auto it = Pending.begin(); it != Pending.end(); ++it) {
      if (AsciiLower((*it)->TaskId) != key) continue;
      TServerTask& task = **it;
      task.Status = "cancelled";
      task.CancelRequested = true;
      task.ResultCode = 0;
      task.ResultDescription = "cancelled before start";
      task.FinishedAt = Clock.Now();
      TJson result = task.ToJson();
      // The move leaves a null entry in Pending, which is erased before Lock is released, so no
      // other thread meets it. The loop must be left after the erase, as the iterator is no longer
      // valid.
      AddFinishedLocked(std::move(*it));
      Pending.erase(it);
      return result;
    }
    bool isRunning = false;
    TServerTask* task = FindTaskLocked(TaskId, isRunning);
    if (!task)
      throw EVessorException(kRpcTaskNotFound, "Task not found: " + QuoteClientText(TaskId),
                             BuildTaskErrorData("task", TaskId, ""));
    if (!isRunning) return task->ToJson();
    kktId = task->KktId;
    id = task->TaskId;
  }
  // The task is marked only once its device has taken the request: a refused
  // cancellation (the task ended meanwhile, or cannot be cancelled) leaves no mark.
  if (kktId.empty())
    throw EVessorException(kRpcKktBusy,
                           "Running task has no KKT runtime and can not be cancelled: " + id,
                           BuildBusyErrorData("task_runtime_missing", "", "", "cancel_task", false,
                                              false, "", -1, std::nullopt, id));
  {
    auto use = Runtimes->AcquireRuntime(kktId, "cancelTask");
    use->CancelTask(id);
  }
  {
    // The lock was free during the device call, so the task is looked up again by id. If it has
    // ended meanwhile, nothing matches and its recorded outcome stays as it is.
    TMutexLock guard(Lock);
    for (auto& task : Running) {
      if (task->TaskId != id) continue;
      task->CancelRequested = true;
      task->Status = "cancel_requested";
      task->ResultDescription = "cancel requested";
    }
  }
  return GetTaskStatus(id);
}

void TTaskManager::AddFinishedLocked(std::unique_ptr<TServerTask> Task) {
  Finished.push_back(std::move(Task));
  // The oldest go first, so that a long-running server keeps a bounded history.
  if (Finished.size() > kMaxFinishedTasks)
    Finished.erase(Finished.begin(), Finished.begin() + static_cast<std::ptrdiff_t>(
                                                            Finished.size() - kMaxFinishedTasks));
}

TJson TTaskManager::GetTaskList() {
  // One lock covers all three lists, so a task that is changing lists appears exactly once.
  TMutexLock guard(Lock);
  TJson list = TJson::array();
  for (const auto* group : {&Pending, &Running, &Finished})
    for (const auto& task : *group) list.push_back(task->ToJson());
  return list;
}

void TTaskManager::Stop() {
  // Held until the thread has ended, so a second caller also returns only after that.
  TMutexLock stopGuard(StopMutex);
  {
    // Released before the wait below: the task being run needs Lock to record its result, and
    // holding it here would deadlock. Tasks still pending stay on their list and are not run.
    TMutexLock guard(Lock);
    Stopped = true;
  }
  if (Scheduler) {
    Scheduler->Terminate();
    Scheduler->WaitFor();
  }
}

std::optional<std::uint64_t> TTaskManager::NextEventTickMs(std::uint64_t NowTick) {
  std::optional<std::uint64_t> next;
  auto consider = [&next](std::uint64_t At) { next = next ? std::min(*next, At) : At; };
  // These installer fields are read without Lock because they belong to the scheduler thread. A
  // LastCheckTick of 0 means no check has been made yet, which makes the first one due now.
  if (InstallerEnabled && !Launched)
    consider(LastCheckTick == 0 ? NowTick
                                : LastCheckTick + static_cast<std::uint64_t>(CheckIntervalMs));
  TMutexLock guard(Lock);
  if (Stopped || Pending.empty()) return next;
  // Pending is in the order of scheduling, not of run-at, so the whole list is searched for the
  // earliest time.
  TDateTime first = Pending.front()->RunAt;
  for (const auto& task : Pending) first = std::min(first, task->RunAt);
  // Run-at times are wall-clock times: a clock that is set meanwhile is seen
  // within a minute.
  constexpr double kMsPerDay = 86400000.0;
  // Date-times count days, hence the factor. A task 90 s ahead gives 90000, capped to 60000 and
  // looked at again then; 0.4 ms is rounded up to 1 so that the thread does not wake too early; an
  // overdue task gives 0.
  const double untilMs = (first - Clock.Now()) * kMsPerDay;
  consider(NowTick +
           (untilMs <= 0 ? 0 : static_cast<std::uint64_t>(std::ceil(std::min(untilMs, 60000.0)))));
  return next;
}

void TTaskManager::SchedulerTick() {
  CheckAndRunInstaller();
  UpdateClient->GetUpdateList();
}

// Picks by list order, not by run-at: if the first task is set for 10:05 and the second for 10:01,
// a cycle at 10:06 takes the first. The other waits for a later cycle.
TServerTask* TTaskManager::TakeDueTask() {
  TMutexLock guard(Lock);
  if (Stopped) return nullptr;
  const TDateTime now = Clock.Now();
  for (auto it = Pending.begin(); it != Pending.end(); ++it) {
    if ((*it)->RunAt > now) continue;
    // Taken before the move. Only the owning pointer changes lists; the task itself stays at the
    // same address.
    TServerTask* task = it->get();
    task->Status = "running";
    Running.push_back(std::move(*it));
    Pending.erase(it);
    return task;
  }
  return nullptr;
}

// Runs one task to its end and turns what the operation throws into a failed result, so a bad task
// does not stop the scheduler. The task stays on the running list until FinishTask.
void TTaskManager::ExecuteTask(TServerTask& Task) {
  std::string id, name, kktId, fileName;
  std::int32_t updateType = 0;
  {
    // The inputs are copied so that the operation can run without Lock, while clients go on
    // reading the task.
    TMutexLock guard(Lock);
    Task.StartedAt = Clock.Now();
    Task.ResultCode = 0;
    Task.ResultDescription = "running";
    Task.Status = "running";
    id = Task.TaskId;
    name = Task.TaskName;
    kktId = Task.KktId;
    fileName = Task.FileName;
    updateType = Task.UpdateType;
  }
  LogInfo("Task started: " + id + " " + ForLog(name));

  auto fail = [&](std::int32_t Code, const std::string& Message) {
    {
      TMutexLock guard(Lock);
      Task.ResultCode = Code;
      Task.ResultDescription = Message;
      Task.Status = "failed";
    }
    LogError("Task failed: " + id + " " + ForLog(Message));
  };
  try {
    if (EqualsNoCase(name, kUpdateServer)) {
      const std::int32_t code = UpdateClient->ApplyServerUpdate(fileName);
      TMutexLock guard(Lock);
      Task.ResultCode = code;
      Task.ResultDescription = "server update stub completed";
      Task.Status = "completed";
    } else {
      RunTaskOnDevice(Task, id, name, kktId, fileName, updateType);
    }
  } catch (const EVessorException& e) {
    // This exception brings its own code for the client; the other kinds are reported as
    // kRpcInternalError.
    fail(e.Code, e.what());
  } catch (const std::exception& e) {
    fail(kRpcInternalError, e.what());
  } catch (...) {
    fail(kRpcInternalError, "unknown error");
  }

  std::int32_t code = 0;
  {
    TMutexLock guard(Lock);
    // RunTaskOnDevice already sets a status that fits its code. The server-update branch writes
    // "completed" whatever the code is, and a non-zero one is turned into "failed" here.
    if (Task.ResultCode != 0 && Task.Status == "completed") Task.Status = "failed";
    Task.FinishedAt = Clock.Now();
    code = Task.ResultCode;
  }
  LogInfo("Task finished: " + id + " result=" + std::to_string(code));
}

void TTaskManager::RunTaskOnDevice(TServerTask& Task, const std::string& TaskId,
                                   const std::string& TaskName, const std::string& KktId,
                                   const std::string& FileName, std::int32_t UpdateType) {
  if (KktId.empty()) throw EVessorException(kRpcInvalidParams, "kkt_id is required for KKT task");
  // Held to the end of the method, so the result and the cancelled state are read through the same
  // use that ran the operation. A refusal here is thrown to ExecuteTask, which records it as the
  // task's failure.
  auto use = Runtimes->AcquireRuntime(KktId, "executeTask");
  std::int32_t code = 0;
  if (EqualsNoCase(TaskName, kCollectMetrics))
    code = use->CollectMetrics(TaskId);
  else if (EqualsNoCase(TaskName, kUpdateFirmware))
    code = use->UpdateFirmwareManual(TaskId, FileName, UpdateType);
  else if (EqualsNoCase(TaskName, kWriteTables))
    code = use->WriteTables(TaskId, FileName);
  else
    throw EVessorException(kRpcInvalidParams, "Unknown task_name: " + QuoteClientText(TaskName));

  std::string description;
  if (code != 0) {
    // Both this and the cancellation query call the device runtime, so they come before Lock is
    // taken.
    description = use->GetStatus().LastResultDescription;
    if (TrimText(description).empty())
      description = "KKT task failed with result_code=" + std::to_string(code);
  }
  // The device operation's own outcome decides: a cancellation that came as the
  // task ended cancelled nothing.
  const bool cancelled = code == 0 && use->TaskEndedCancelled(TaskId);
  // Code, description and status change under one lock, so a client never sees a new code beside
  // an old status.
  TMutexLock guard(Lock);
  Task.ResultCode = code;
  if (cancelled) {
    Task.ResultDescription = "cancelled";
    Task.Status = "cancelled";
  } else if (code == 0) {
    Task.ResultDescription = "completed";
    Task.Status = "completed";
  } else {
    Task.ResultDescription = description;
    Task.Status = "failed";
  }
}

void TTaskManager::FinishTask(TServerTask& Task) {
  TMutexLock guard(Lock);
  // Matched by address, as the reference came from TakeDueTask; a task no longer on the running
  // list is left alone.
  auto it = std::find_if(Running.begin(), Running.end(),
                         [&](const std::unique_ptr<TServerTask>& T) { return T.get() == &Task; });
  if (it == Running.end()) return;
  // ExecuteTask has decided the outcome; only a run it never finished is decided here.
  if (Task.Status.empty() || Task.Status == "running" || Task.Status == "cancel_requested")
    Task.Status = Task.ResultCode == 0 ? "completed" : "failed";
  // Ownership is moved out before the erase, which would otherwise destroy the task.
  std::unique_ptr<TServerTask> done = std::move(*it);
  Running.erase(it);
  AddFinishedLocked(std::move(done));
}

// ---- Driver-update installer ------------------------------------------------

void TTaskManager::CheckAndRunInstaller() {
  // One successful start is enough for the manager's lifetime; after it, no further check is made.
  if (!InstallerEnabled || Launched) return;
  const std::uint64_t now = Clock.TickMs();
  if (LastCheckTick != 0) {
    // A clock that reads less than at the last check counts as no time passed; the plain unsigned
    // difference would wrap and look like a very long wait.
    const std::uint64_t elapsed = now >= LastCheckTick ? now - LastCheckTick : 0;
    if (elapsed < static_cast<std::uint64_t>(CheckIntervalMs)) return;
  }
  // Set before the window and the folder are looked at, so a closed window, a missing file or a
  // failed start also waits a full CheckIntervalMs before the next try.
  LastCheckTick = now;
  if (!IsInInstallWindow()) return;
  std::string path;
  if (!FindInstaller(path)) return;
  LogInfo("Starting KKT driver update installer: " + path);
  try {
    platform::StartDetachedProcess(path);
  } catch (const platform::EProcessStartError& e) {
    throw std::runtime_error("Failed to start KKT driver update installer: " + path +
                             ", error=" + std::to_string(e.Code()));
  }
  // Reached only when the process has started, so a failed start is tried again at a later check.
  Launched = true;
}

bool TTaskManager::IsInInstallWindow() {
  // The qualifier is needed: without it the name would find this member, which takes no arguments,
  // and not the free function.
  return vessor::IsInInstallWindow(WindowStart, WindowEnd, Clock.Now());
}

bool TTaskManager::FindInstaller(std::string& Path) {
  namespace fs = std::filesystem;
  const std::string folder = WithoutTrailingDelimiters(TrimText(InstallerFolder));
  if (folder.empty()) return false;
  std::error_code ec;
  // With the error code a missing or unreadable folder does not throw: the loop is skipped and the
  // result is simply "not found".
  fs::directory_iterator it(platform::Utf8Path(folder), ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = platform::PathToUtf8(it->path().filename());
    if (!IsInstallerName(name)) continue;
    // Kept apart from ec so that a failed type query does not end the scan. In that case
    // is_directory returns false and the entry still counts as a match.
    std::error_code typeError;
    if (it->is_directory(typeError)) continue;
    // The first match wins, and directory order is unspecified, so with several installers in the
    // folder any one of them may be chosen.
    Path = folder + static_cast<char>(fs::path::preferred_separator) + name;
    return true;
  }
  return false;
}

// ---- Cycle count -------------------------------------------------------------

std::uint64_t TTaskManager::SchedulerCycles() {
  TMutexLock guard(CycleMutex);
  return Cycles;
}

bool TTaskManager::WaitForSchedulerCycles(std::uint64_t Count, std::uint32_t TimeoutMs) {
  TMutexLock guard(CycleMutex);
  // Returns whether the count was reached: at once if it already was, or false when the time runs
  // out first.
  return CycleCond.wait_for(CycleMutex, std::chrono::milliseconds(TimeoutMs), [&] {
    CycleMutex.AssertHeld();
    return Cycles >= Count;
  });
}

void TTaskManager::NoteSchedulerCycle() {
  {
    TMutexLock guard(CycleMutex);
    ++Cycles;
  }
  // Notified after the mutex is released, so a woken waiter does not block on it straight away.
  CycleCond.notify_all();
}

}  // namespace vessor
