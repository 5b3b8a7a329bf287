// TKktRuntime: the firmware update task.
#include "server/foundation/errors.h"
#include "server/runtime/kkt_runtime.h"

namespace vessor {

std::int32_t TKktRuntime::UpdateFirmware(const std::string&, const std::string&, std::int32_t,
                                         const std::string&) {
  throw EVessorException(kRpcInternalError, "Firmware update is not available");
}

std::int32_t TKktRuntime::UpdateFirmwareManual(const std::string& TaskId,
                                               const std::string& FileName,
                                               std::int32_t UpdateType) {
  return UpdateFirmware(TaskId, FileName, UpdateType, "manual");
}

}  // namespace vessor
