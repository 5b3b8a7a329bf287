// The services behind the JSON-RPC methods, built and stopped one way for the
// server and for everything else that runs the methods in-process (tests,
// benchmarks, fuzzing): the device registry, the task manager over it, the
// direct-connection manager, and the method router filled by the commands.
//
// Order: built in that order (the task manager reads the registry), freed in
// the reverse order. Building loads the stored registrations and starts their
// runtimes, the task scheduler thread and the direct connections' cleanup
// thread; a failure stops and frees what was built and passes on what the
// services' constructors raised.
//
// Threads: construction, Stop and destruction run on the owner's thread, never
// two at once. Between them any number of request threads use the services
// through the contexts that Lend filled; each service guards its own state, the
// stack holds no lock of its own. The router is filled by the constructor (a
// test may add methods before the first request) and only read afterwards.
//
// Stop blocks until the tasks, then the direct connections, then the device
// runtimes have ended, each within its own bounds (Progress hears them before
// each step). The owner calls it once no request can reach the stack any more
// and while the devices still answer; freeing a stack that was not stopped
// leaves the services' own destructors to end their threads.
#pragma once

#include <memory>

#include "server/foundation/clock.h"
#include "server/frontend/rpc_command_router.h"
#include "server/frontend/rpc_commands.h"
#include "server/platform/service_progress.h"
#include "server/runtime/service_options.h"

namespace vessor {

class TRpcStack {
 public:
  // TaskClock drives the task scheduler; it must outlive the stack.
  explicit TRpcStack(const TKktServiceOptions& Options, IClock& TaskClock = SystemClock());
  ~TRpcStack();
  TRpcStack(const TRpcStack&) = delete;
  TRpcStack& operator=(const TRpcStack&) = delete;

  // Lends the services to a request's context (its session and address stay).
  void Lend(TRpcContext& Context) const;
  // Asks every runtime to stop (a running firmware update sends its
  // cancellation), then stops the task scheduler, the direct connections and
  // the runtimes, in that order, logging each step. Failures of the steps pass
  // on; a later call finds them stopped.
  void Stop(IStepProgress& Progress = NoStepProgress());

  TKktRuntimeRegistry& Registry() { return *FRegistry; }
  TTaskManager& Tasks() { return *FTasks; }
  TKktBypassManager& Bypass() { return *FBypass; }
  TRpcCommandRouter& Router() { return FRouter; }

 private:
  // Freed in the reverse order of these members.
  std::unique_ptr<TKktRuntimeRegistry> FRegistry;
  std::unique_ptr<TTaskManager> FTasks;
  std::unique_ptr<TKktBypassManager> FBypass;
  TRpcCommandRouter FRouter;
  TRpcCommands FCommands;
};

}  // namespace vessor
