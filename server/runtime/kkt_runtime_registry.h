// The table of registered KKT devices: its read/write lock and the rules that do not
// depend on a device runtime (ids, default names, the uniqueness search, the checks of
// a stored record at start-up, the choice between id and connection parameters, and
// the registry's coded refusals).
//
// Everything here may run on any thread; only the lock blocks.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string>
#include <vector>

#include "server/foundation/api_types.h"
#include "server/foundation/errors.h"
#include "server/foundation/storage.h"

namespace vessor {

// Multi-reader, single-writer lock over the registry's table. No time-out: each Begin
// blocks until it is granted; a wait of 100 ms or more writes the PERF event
// "perf.registry.read_lock.wait" or "perf.registry.write_lock.wait" with "wait_ms=".
// Not re-entrant: a thread that holds it must not take it again.
class TRegistryReadWriteLock {
 public:
  void BeginRead();
  void EndRead();
  void BeginWrite();
  void EndWrite();

 private:
  std::shared_mutex Synchronizer;
};

class TRegistryReadGuard {
 public:
  explicit TRegistryReadGuard(TRegistryReadWriteLock& Lock) : Lock(Lock) { Lock.BeginRead(); }
  ~TRegistryReadGuard() { Lock.EndRead(); }
  TRegistryReadGuard(const TRegistryReadGuard&) = delete;
  TRegistryReadGuard& operator=(const TRegistryReadGuard&) = delete;

 private:
  TRegistryReadWriteLock& Lock;
};

class TRegistryWriteGuard {
 public:
  explicit TRegistryWriteGuard(TRegistryReadWriteLock& Lock) : Lock(Lock) { Lock.BeginWrite(); }
  ~TRegistryWriteGuard() { Lock.EndWrite(); }
  TRegistryWriteGuard(const TRegistryWriteGuard&) = delete;
  TRegistryWriteGuard& operator=(const TRegistryWriteGuard&) = delete;

 private:
  TRegistryReadWriteLock& Lock;
};

// A new device id: a random GUID, lower case, without braces (36 characters).
std::string NewKktId();

// The name a registration is stored with: a name that is blank after trimming becomes
// "ККТ " and the first eight characters of the id; any other name is kept untrimmed.
std::string ResolveRegistrationName(const std::string& Name, const std::string& KktId);

// The use context handed to a runtime: trimmed, blank becomes "runtime_use".
std::string NormalizeUsePurpose(const std::string& Purpose);

// What the registry keeps of one registered device for its own searches; fixed for the
// life of the device's runtime (a changed registration gets a new runtime).
struct TKktRegistryDevice {
  std::string Id;
  std::string Name;
  TConnectionParams ConnectionParams;  // validated
};

// The table in its enumeration order.
using TKktRegistryDeviceList = std::vector<const TKktRegistryDevice*>;

// The first device of Devices, other than the one whose id is exactly ExceptId (empty:
// none is left out), that addresses the same device as Params (SameConnectionTarget);
// null when there is none.
const TKktRegistryDevice* FindConflictingDevice(const TKktRegistryDeviceList& Devices,
                                                const TConnectionParams& Params,
                                                const std::string& ExceptId);

// Raises -32040 "KKT with same connection parameters is already registered" with
// existing_id, existing_name and the connection key of Params when FindConflictingDevice
// finds a device. Params must be validated.
void EnsureUniqueConnection(const TKktRegistryDeviceList& Devices, const TConnectionParams& Params,
                            const std::string& ExceptId);

// One stored record checked against the devices loaded before it. True with Prepared
// holding a copy whose connection parameters are validated; false after the ERROR line
// for a record that is invalid, repeats a loaded id or addresses a loaded device. The
// record's file is left alone either way.
bool PreparePersistedRecord(const TStoredKktRecord& Record, const TKktRegistryDeviceList& Loaded,
                            TStoredKktRecord& Prepared);

// How AcquireRuntimeByIdOrParams finds its device.
enum class EKktAcquireRoute { ById, ByConnectionParams };

// A present id that is not blank after trimming wins; otherwise present parameters;
// neither raises -32602 "Either kkt_id or connection_params must be specified".
EKktAcquireRoute ChooseKktAcquireRoute(const TOptional<std::string>& KktId,
                                       const TOptional<TConnectionParams>& Params);

// -32010 "KKT not found: <id>" with reason "id" and kkt_id.
EVessorException KktNotFoundByIdError(const std::string& KktId);
// -32010 "KKT not found by connection parameters" with reason "connection_params" and the key.
EVessorException KktNotFoundByConnectionError(const std::string& ConnectionKey);

}  // namespace vessor
