#include "server/frontend/rpc_commands.h"

#include "server/foundation/errors.h"

namespace vessor {

// Not built yet: answered as if the method were not registered.
TJson TRpcCommands::HandleKktConnect(const TRpcContext&, const TJson&) {
  throw EVessorException(kRpcMethodNotFound, "Method not found: kkt.connect");
}

TJson TRpcCommands::HandleKktDisconnect(const TRpcContext&, const TJson&) {
  throw EVessorException(kRpcMethodNotFound, "Method not found: kkt.disconnect");
}

TJson TRpcCommands::HandleKktSetManagedMode(const TRpcContext&, const TJson&) {
  throw EVessorException(kRpcMethodNotFound, "Method not found: kkt.setManagedMode");
}

TJson TRpcCommands::HandleKktLock(const TRpcContext&, const TJson&) {
  throw EVessorException(kRpcMethodNotFound, "Method not found: kkt.lock");
}

TJson TRpcCommands::HandleKktUnlock(const TRpcContext&, const TJson&) {
  throw EVessorException(kRpcMethodNotFound, "Method not found: kkt.unlock");
}

TJson TRpcCommands::HandleKktAdminUnlock(const TRpcContext&, const TJson&) {
  throw EVessorException(kRpcMethodNotFound, "Method not found: kkt.adminUnlock");
}

TJson TRpcCommands::HandleKktSendCommand(const TRpcContext&, const TJson&) {
  throw EVessorException(kRpcMethodNotFound, "Method not found: kkt.sendCommand");
}

TJson TRpcCommands::HandleKktGetStatus(const TRpcContext&, const TJson&) {
  throw EVessorException(kRpcMethodNotFound, "Method not found: kkt.getStatus");
}

}  // namespace vessor
