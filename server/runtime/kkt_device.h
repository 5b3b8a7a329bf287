// The device operations of one request, the same for both kinds of device: a
// registered device's runtime (TKktRuntime) and a direct connection
// (TKktBypassConnection). The request handlers call these and nothing
// kind-specific; a new device operation is one member here, implemented by both.
// Where the kinds differ on purpose, each says so as its own policy:
//   lock expiry      - a registered device's client lock ends after its time-out;
//                      a direct connection's lasts until it is unlocked (the
//                      time-out is checked only).
//   connect on send  - a managed runtime keeps its device connected and a
//                      manual one connects for a session's first command; a direct
//                      connection connects at a command that finds it not
//                      connected.
//   sharing          - a registered device serves every session; a direct
//                      connection is shared or kept to its owner as its manager's
//                      settings say, and a disconnect releases it through its
//                      manager once no session is left.
//
// Threads, blocking and failures are each kind's (kkt_runtime.h,
// kkt_bypass_connection.h): any thread; device operations block until the device
// has answered; the coded refusals are EVessorException (kRpcKktLocked as
// EKktLockedException). A caller holds a counted use of the device throughout;
// nobody frees a device through this interface.
#pragma once

#include <cstdint>
#include <string>

#include "server/foundation/api_types.h"
#include "server/foundation/json_utils.h"

namespace vessor {

// How replies, error data and log lines name a device.
struct TKktDeviceLabel {
  bool Bypass = false;
  std::string KktId;          // a registered device's id; empty for a direct connection
  std::string ConnectionKey;  // a direct connection's key; empty for a registered device

  // "registered" or "bypass".
  const char* Scope() const;
  // The id, or null for a direct connection.
  TJson KktIdJson() const;
  // "kkt_id=<id>", or "connection_key=<key masked for the log>".
  std::string ForLog() const;
  // Object["kkt_id"] = id, or Object["connection_key"] = key.
  void AddNameMember(TJson& Object) const;
};

class IKktDevice {
 public:
  virtual TKktDeviceLabel GetDeviceLabel() const = 0;
  // Returns once the device can answer a status as a request expects it (see
  // TKktRuntime::WaitForFirstConnectAttempt); bounded by the connection time-out.
  virtual void WaitForFirstConnectAttempt() = 0;
  // "kkt.connect": the driver's connect result (a failure to connect is a result,
  // or kRpcNoConnection as the kind says).
  virtual std::int32_t Connect(const std::string& Session, const std::string& ClientIp) = 0;
  // "kkt.disconnect" of Session; Named: the connection parameters the request gave
  // (none when it named an id). Status: the device as the reply shows it afterwards.
  virtual void DisconnectSession(const std::string& Session,
                                 const TOptional<TConnectionParams>& Named, TKKTStatus& Status) = 0;
  // kRpcInvalidParams for a time-out below 1 ms; kRpcKktLocked while another
  // client holds the lock.
  virtual void LockForClient(const std::string& Owner, const std::string& ClientIp,
                             const std::string& LockedBy, std::int32_t TimeoutMs,
                             const std::string& Message) = 0;
  virtual void UnlockForClient(const std::string& Owner) = 0;
  // The lock as it was; clears it.
  virtual TLockInfo AdminUnlock() = 0;
  // One command frame (kkt_command_exchange.h); the driver's result.
  virtual std::int32_t SendCommand(const std::string& Owner, const TBytes& Tx, TBytes& Rx,
                                   std::int32_t TimeoutMs, std::string* Description = nullptr) = 0;
  // Written over every field of Status. Waits only for the state lock.
  virtual void GetStatus(TKKTStatus& Status) = 0;

 protected:
  ~IKktDevice() = default;
};

}  // namespace vessor
