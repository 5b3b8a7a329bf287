#include "server/frontend/rpc_commands.h"

#include "server/foundation/errors.h"

namespace vessor {

// Not built yet: answered as if the method were not registered.
TJson TRpcCommands::HandleKktScheduleTask(const TRpcContext&, const TJson&) {
  throw EVessorException(kRpcMethodNotFound, "Method not found: kkt.scheduleTask");
}

TJson TRpcCommands::HandleKktGetTaskStatus(const TRpcContext&, const TJson&) {
  throw EVessorException(kRpcMethodNotFound, "Method not found: kkt.getTaskStatus");
}

TJson TRpcCommands::HandleKktCancelTask(const TRpcContext&, const TJson&) {
  throw EVessorException(kRpcMethodNotFound, "Method not found: kkt.cancelTask");
}

TJson TRpcCommands::HandleKktGetTaskList(const TRpcContext&, const TJson&) {
  throw EVessorException(kRpcMethodNotFound, "Method not found: kkt.getTaskList");
}

TJson TRpcCommands::HandleKktGetDeviceList(const TRpcContext&, const TJson&) {
  throw EVessorException(kRpcMethodNotFound, "Method not found: kkt.getDeviceList");
}

TJson TRpcCommands::HandleKktSearch(const TRpcContext&, const TJson&) {
  throw EVessorException(kRpcMethodNotFound, "Method not found: kkt.search");
}

}  // namespace vessor
