// The task manager's view of the device registry: each use holds one counted use
// of a registered runtime and gives it back, with the same purpose, when it goes.
#include "server/foundation/errors.h"
#include "server/runtime/kkt_runtime.h"
#include "server/runtime/kkt_runtime_registry.h"
#include "server/runtime/tasks.h"

namespace vessor {

namespace {

class TRegistryTaskRuntimeUse : public ITaskRuntimeUse {
 public:
  explicit TRegistryTaskRuntimeUse(TKktRuntimeUse Use) : Runtime(std::move(Use)) {}

  std::string Id() override { return Runtime->GetKktId(); }
  std::int32_t CollectMetrics(const std::string& TaskId) override {
    ServerTaskId = TaskId;
    return Runtime->CollectMetrics(TaskId);
  }
  std::int32_t UpdateFirmwareManual(const std::string& TaskId, const std::string& FileName,
                                    std::int32_t UpdateType) override {
    ServerTaskId = TaskId;
    return Runtime->UpdateFirmwareManual(TaskId, FileName, UpdateType);
  }
  std::int32_t WriteTables(const std::string& TaskId, const std::string& FileName) override {
    ServerTaskId = TaskId;
    return Runtime->WriteTables(TaskId, FileName);
  }
  std::int32_t CancelTask(const std::string& TaskId) override {
    return Runtime->CancelTask(TaskId);
  }
  // After a server task, the last result is that task's own: the connection worker
  // may already have talked to the device again and written its own.
  TKKTStatus GetStatus() override {
    TKKTStatus status = Runtime->GetStatus();
    if (!ServerTaskId.empty())
      Runtime->GetServerTaskResult(ServerTaskId, status.LastResultCode,
                                   status.LastResultDescription);
    return status;
  }
  bool TaskEndedCancelled(const std::string& TaskId) override {
    std::int32_t code = 0;
    std::string description;
    bool cancelled = false;
    return Runtime->GetServerTaskResult(TaskId, code, description, &cancelled) && cancelled;
  }

 private:
  TKktRuntimeUse Runtime;
  std::string ServerTaskId;
};

class TRegistryTaskRuntimeSource : public ITaskRuntimeSource {
 public:
  explicit TRegistryTaskRuntimeSource(TKktRuntimeRegistry& Registry) : Registry(Registry) {}

  std::unique_ptr<ITaskRuntimeUse> AcquireRuntimeByIdOrParams(
      const TOptional<std::string>& KktId, const TOptional<TConnectionParams>& Params,
      const std::string& Purpose) override {
    return Wrap(Registry.AcquireRuntimeByIdOrParams(KktId, Params, Purpose), Purpose);
  }
  std::unique_ptr<ITaskRuntimeUse> AcquireRuntime(const std::string& KktId,
                                                  const std::string& Purpose) override {
    return Wrap(Registry.AcquireRuntime(KktId, Purpose), Purpose);
  }
  std::unique_ptr<ITaskRuntimeUse> TryAcquireRuntime(const std::string& KktId,
                                                     const std::string& Purpose) override {
    TKktRuntime* runtime = nullptr;
    if (!Registry.TryAcquireRuntime(KktId, Purpose, runtime) || !runtime) return nullptr;
    return Wrap(runtime, Purpose);
  }

 private:
  // The handle owns the use from here on, so that even a failed wrap gives it back.
  std::unique_ptr<ITaskRuntimeUse> Wrap(TKktRuntime* Runtime, const std::string& Purpose) {
    TKktRuntimeUse use(Registry, Runtime, Purpose);
    return std::make_unique<TRegistryTaskRuntimeUse>(std::move(use));
  }

  TKktRuntimeRegistry& Registry;
};

}  // namespace

std::unique_ptr<ITaskRuntimeSource> MakeRegistryTaskRuntimeSource(TKktRuntimeRegistry& Registry) {
  return std::make_unique<TRegistryTaskRuntimeSource>(Registry);
}

}  // namespace vessor
