#include "server/frontend/rpc_stack.h"

#include <exception>
#include <string>

#include "server/foundation/logger.h"
#include "server/runtime/kkt_bypass_manager.h"
#include "server/runtime/kkt_runtime_registry.h"
#include "server/runtime/tasks.h"

namespace vessor {

TRpcStack::TRpcStack(const TKktServiceOptions& Options, IClock& TaskClock) {
  try {
    FRegistry = std::make_unique<TKktRuntimeRegistry>(Options.Registry);
    FTasks = std::make_unique<TTaskManager>(MakeRegistryTaskRuntimeSource(*FRegistry),
                                            Options.Installer, TaskClock);
    FBypass = std::make_unique<TKktBypassManager>(Options.Bypass);
    FCommands.RegisterAll(FRouter);
  } catch (...) {
    // What was built stops as a whole stack would; the build's own failure is
    // the one passed on, and a failing stop is logged as the server's stop is.
    try {
      Stop();
    } catch (...) {
      LogCaughtError("HTTP server stop failed");
    }
    throw;
  }
}

TRpcStack::~TRpcStack() = default;

void TRpcStack::Lend(TRpcContext& Context) const {
  Context.Registry = FRegistry.get();
  Context.Tasks = FTasks.get();
  Context.Bypass = FBypass.get();
}

void TRpcStack::Stop(IStepProgress& Progress) {
  // A running firmware update sees its device stop and sends the cancellation
  // (then waits the cancel time-out at most), so the scheduler below ends soon
  // instead of after the whole update.
  if (FRegistry) FRegistry->RequestStopAll();
  // The task manager is built after the registry: with it there is a registry.
  if (FTasks) {
    LogInfo("Stopping task scheduler");
    Progress.BeginStep(FRegistry->RuntimeStopBoundMs());
    FTasks->Stop();
    LogInfo("Task scheduler stopped");
  }
  if (FBypass) {
    LogInfo("Stopping Bypass KKT connections");
    FBypass->StopAll(Progress);
    LogInfo("Bypass KKT connections stopped");
  }
  if (FRegistry) {
    LogInfo("Stopping KKT runtime workers");
    FRegistry->StopAll(Progress);
    LogInfo("KKT runtime workers stopped");
  }
}

}  // namespace vessor
