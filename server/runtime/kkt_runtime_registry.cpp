#include "server/runtime/kkt_runtime_registry.h"

#include <exception>

#include "server/foundation/lock_guard.h"
#include "server/foundation/logger.h"
#include "server/platform/random_id.h"

namespace vessor {
namespace {

// The first Count characters of a UTF-8 text, never cutting one in half.
std::string Utf8Prefix(const std::string& Text, std::size_t Count) {
  std::size_t i = 0;
  for (std::size_t n = 0; i < Text.size() && n < Count; ++n) {
    ++i;
    while (i < Text.size() && (static_cast<unsigned char>(Text[i]) & 0xC0) == 0x80) ++i;
  }
  return Text.substr(0, i);
}

}  // namespace

void TRegistryReadWriteLock::BeginRead() {
  MeasureLockWait(
      "perf.registry.read_lock.wait", [this] { Synchronizer.lock_shared(); },
      [] { return std::string(); });
}

void TRegistryReadWriteLock::EndRead() {
  Synchronizer.unlock_shared();
}

void TRegistryReadWriteLock::BeginWrite() {
  MeasureLockWait(
      "perf.registry.write_lock.wait", [this] { Synchronizer.lock(); },
      [] { return std::string(); });
}

void TRegistryReadWriteLock::EndWrite() {
  Synchronizer.unlock();
}

std::string NewKktId() {
  return platform::NewRandomGuid();
}

std::string ResolveRegistrationName(const std::string& Name, const std::string& KktId) {
  if (!TrimText(Name).empty()) return Name;
  return "ККТ " + Utf8Prefix(KktId, 8);
}

std::string NormalizeUsePurpose(const std::string& Purpose) {
  std::string p = TrimText(Purpose);
  return p.empty() ? "runtime_use" : p;
}

const TKktRegistryDevice* FindConflictingDevice(const TKktRegistryDeviceList& Devices,
                                                const TConnectionParams& Params,
                                                const std::string& ExceptId) {
  for (const TKktRegistryDevice* d : Devices) {
    if (!ExceptId.empty() && d->Id == ExceptId) continue;
    if (SameConnectionTarget(d->ConnectionParams, Params)) return d;
  }
  return nullptr;
}

void EnsureUniqueConnection(const TKktRegistryDeviceList& Devices, const TConnectionParams& Params,
                            const std::string& ExceptId) {
  const std::string key = ConnectionParamsToConnectionKey(Params);
  if (const TKktRegistryDevice* d = FindConflictingDevice(Devices, Params, ExceptId))
    throw EVessorException(kRpcAlreadyRegistered,
                           "KKT with same connection parameters is already registered",
                           BuildAlreadyRegisteredErrorData(d->Id, d->Name, key));
}

bool PreparePersistedRecord(const TStoredKktRecord& Record, const TKktRegistryDeviceList& Loaded,
                            TStoredKktRecord& Prepared) {
  Prepared = Record;
  std::string key;
  try {
    ValidateConnectionParams(Prepared.Register.ConnectionParams);
    key = ConnectionParamsToConnectionKey(Prepared.Register.ConnectionParams);
  } catch (const std::exception& e) {
    // One unusable file must not keep the server from starting; the file stays for
    // whoever repairs it.
    LogError("Invalid KKT registration in persisted registry. Skipped id=" + Record.Id +
             ", name=" + Record.Register.Name + ", error=" + e.what());
    return false;
  }
  for (const TKktRegistryDevice* d : Loaded) {
    if (d->Id == Record.Id) {
      LogError("Duplicate KKT id in persisted registry: " + Record.Id);
      return false;
    }
  }
  const TKktRegistryDevice* other = nullptr;
  try {
    other = FindConflictingDevice(Loaded, Prepared.Register.ConnectionParams, "");
  } catch (const std::exception& e) {
    LogError("Invalid KKT registration in persisted registry. Skipped id=" + Record.Id +
             ", name=" + Record.Register.Name + ", error=" + e.what());
    return false;
  }
  if (other) {
    LogError("Duplicate KKT connection in persisted registry. Skipped id=" + Record.Id +
             ", name=" + Record.Register.Name + ", existing_id=" + other->Id +
             ", existing_name=" + other->Name + ", connection_key=" + key);
    return false;
  }
  return true;
}

EKktAcquireRoute ChooseKktAcquireRoute(const TOptional<std::string>& KktId,
                                       const TOptional<TConnectionParams>& Params) {
  if (KktId.HasValue && !TrimText(KktId.Value).empty()) return EKktAcquireRoute::ById;
  if (Params.HasValue) return EKktAcquireRoute::ByConnectionParams;
  throw EVessorException(kRpcInvalidParams, "Either kkt_id or connection_params must be specified");
}

EVessorException KktNotFoundByIdError(const std::string& KktId) {
  return EVessorException(kRpcKktNotFound, "KKT not found: " + KktId,
                          BuildNotFoundErrorData("id", KktId, ""));
}

EVessorException KktNotFoundByConnectionError(const std::string& ConnectionKey) {
  return EVessorException(kRpcKktNotFound, "KKT not found by connection parameters",
                          BuildNotFoundErrorData("connection_params", "", ConnectionKey));
}

}  // namespace vessor
