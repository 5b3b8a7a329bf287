/*
 * Turns a device label into the names used in replies and log lines; the Bypass flag alone decides
 * whether the id or the connection key is used.
 */
#include "server/runtime/kkt_device.h"

#include "server/foundation/logger.h"

namespace vessor {

const char* TKktDeviceLabel::Scope() const {
  return Bypass ? "bypass" : "registered";
}

TJson TKktDeviceLabel::KktIdJson() const {
  if (Bypass) return nullptr;
  return KktId;
}

std::string TKktDeviceLabel::ForLog() const {
  if (Bypass) return "connection_key=" + MaskSecretsForLog(ConnectionKey);
  return "kkt_id=" + KktId;
}

void TKktDeviceLabel::AddNameMember(TJson& Object) const {
  if (Bypass)
    Object["connection_key"] = ConnectionKey;
  else
    Object["kkt_id"] = KktId;
}

}  // namespace vessor
