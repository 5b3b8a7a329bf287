// The table of registered KKT devices: its read/write lock and the rules that do not
// depend on a device runtime (ids, default names, the uniqueness search, the checks of
// a stored record at start-up, the choice between id and connection parameters, and
// the registry's coded refusals).
//
// Everything here may run on any thread; only the lock blocks.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "server/foundation/api_types.h"
#include "server/foundation/errors.h"
#include "server/foundation/storage.h"
#include "server/platform/mutex.h"
#include "server/platform/service_progress.h"
#include "server/platform/thread_annotations.h"
#include "server/runtime/counted_use.h"
#include "server/runtime/kkt_runtime.h"
#include "server/runtime/udp_search_broadcast_info.h"

namespace vessor {

// Multi-reader, single-writer lock over the registry's table. No time-out: each Begin
// blocks until it is granted; a wait of 100 ms or more writes the PERF event
// "perf.registry.read_lock.wait" or "perf.registry.write_lock.wait" with "wait_ms=".
// Not re-entrant: a thread that holds it must not take it again.
class CAPABILITY("mutex") TRegistryReadWriteLock {
 public:
  void BeginRead() ACQUIRE_SHARED();
  void EndRead() RELEASE_SHARED();
  void BeginWrite() ACQUIRE();
  void EndWrite() RELEASE();

 private:
  std::shared_mutex Synchronizer;
};

class SCOPED_CAPABILITY TRegistryReadGuard {
 public:
  explicit TRegistryReadGuard(TRegistryReadWriteLock& Lock) ACQUIRE_SHARED(Lock) : Lock(Lock) {
    Lock.BeginRead();
  }
  ~TRegistryReadGuard() RELEASE() { Lock.EndRead(); }
  TRegistryReadGuard(const TRegistryReadGuard&) = delete;
  TRegistryReadGuard& operator=(const TRegistryReadGuard&) = delete;

 private:
  TRegistryReadWriteLock& Lock;
};

class SCOPED_CAPABILITY TRegistryWriteGuard {
 public:
  explicit TRegistryWriteGuard(TRegistryReadWriteLock& Lock) ACQUIRE(Lock) : Lock(Lock) {
    Lock.BeginWrite();
  }
  ~TRegistryWriteGuard() RELEASE() { Lock.EndWrite(); }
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

// Raises kRpcAlreadyRegistered "KKT with same connection parameters is already registered" with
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
// neither raises kRpcInvalidParams "Either kkt_id or connection_params must be specified".
EKktAcquireRoute ChooseKktAcquireRoute(const TOptional<std::string>& KktId,
                                       const TOptional<TConnectionParams>& Params);

// kRpcKktNotFound "KKT not found: <id>" with reason "id" and kkt_id.
EVessorException KktNotFoundByIdError(const std::string& KktId);
// kRpcKktNotFound "KKT not found by connection parameters" with reason
// "connection_params" and the key.
EVessorException KktNotFoundByConnectionError(const std::string& ConnectionKey);

// What a registry is built from (the defaults are the configuration's).
struct TKktRuntimeRegistryOptions {
  // The folder of the registration files; blank: the default data folder.
  std::string DataDir{};
  bool AutoRegisterByConnectionParams = BuiltInConfigDefaults().AutoRegisterByConnectionParams;
  // What every runtime gets; the registry sets its DataDir and KktLogDir from
  // its own folder.
  TKktRuntimeOptions Runtime{};

  bool operator==(const TKktRuntimeRegistryOptions&) const = default;
};

// The registered devices: one TKktRuntime per registration, keyed by the device id
// (compared exactly), kept in step with the registration files under the data folder.
// Any thread may call in. The table is read under the read lock and changed under the
// write lock; waiting for a runtime's users, stopping and freeing it always happen after
// that lock is released. Updates and unregistrations of one device run one after the
// other; those of other devices go on meanwhile. A replaced or removed runtime has
// stopped before its files are deleted or a new runtime talks to the device, and its
// connection target stays reserved until then: a request by those parameters waits for
// the stop (up to its connection time-out, then kRpcKktBusy) instead of opening a second
// connection. A caller must not hold a use of the runtime it updates or unregisters.
// Register and update run under the front end's hold of the target against direct
// connections: the registration hold, kkt_bypass_manager.h.
class TKktRuntimeUses;

class TKktRuntimeRegistry {
 public:
  // Builds the registry and loads the stored registrations; a failure passes up and
  // leaves nothing running. FileRemover deletes the registry's files and outlives it.
  explicit TKktRuntimeRegistry(const TKktRuntimeRegistryOptions& Options,
                               IStorageFileRemover& FileRemover = SystemStorageFileRemover());
  ~TKktRuntimeRegistry();
  TKktRuntimeRegistry(const TKktRuntimeRegistry&) = delete;
  TKktRuntimeRegistry& operator=(const TKktRuntimeRegistry&) = delete;

  // Failures that are no refusal of the request (a file that cannot be written, a
  // runtime that cannot be built) are kRpcInternalError. A remote URL that holds the
  // reply's mask is refused (KeepMaskedUserInfo), after kRpcAlreadyRegistered.
  TKKTRegisterResponse RegisterKkt(const TKKTRegister& Register);
  // Owner is the client session asking (empty: the server itself); a device that
  // another client has locked is refused with kRpcKktLocked, and a lock asked for
  // while the device leaves is refused (kRpcKktBusy). The registration file is
  // deleted before the device leaves the table: when it cannot be, kRpcInternalError
  // with the reason, and the device stays registered and running as it was. The
  // call returns once the runtime has stopped and its metrics file is gone (a
  // metrics file that cannot be deleted is only a WARN).
  TKKTStatus UnregisterKkt(const std::string& KktId, const std::string& Owner = {});
  // The new runtime replaces the old one in the table at once; requests that come
  // meanwhile wait for it (up to the connection time-out) while the old one stops,
  // and it begins talking to the device once the old one has. The client lock the
  // old runtime holds once its uses have drained (Owner's own included) is the new
  // one's. Owner as above. A remote URL that holds the reply's mask keeps the stored
  // user information when it is the stored URL as replies show it, and is refused
  // otherwise (KeepMaskedUserInfo): the mask is never stored.
  TKKTRegisterResponse UpdateRegistration(const std::string& KktId, const TKKTRegister& Register,
                                          const std::string& Owner = {});
  // kRpcAlreadyRegistered when another registered device has the same connection target;
  // kRpcKktLocked instead when a client other than Owner (when given) holds that device's lock.
  // Then the refusal of a masked remote URL that RegisterKkt (ExceptId empty) or
  // UpdateRegistration of ExceptId would give.
  void CheckConnectionUnique(const TConnectionParams& Params, const std::string& ExceptId,
                             const std::string& Owner = {});
  // kRpcKktLocked when a client other than Owner holds the lock of the device KktId, in
  // either mode; an unknown id passes (the change itself reports it).
  void CheckClientLock(const std::string& KktId, const std::string& Owner);
  // Owner as for UnregisterKkt: the switch is refused with kRpcKktLocked while another
  // client holds the device's lock, in either mode.
  TKKTStatus SetManagedMode(const TOptional<std::string>& KktId,
                            const TOptional<TConnectionParams>& Params, bool Managed,
                            const std::string& Owner = {});
  std::string GetConnectionKey(const TConnectionParams& Params) const;
  // The status of every registered device that grants a use, in table order;
  // each runtime is asked after the table lock is released.
  std::vector<TKKTStatus> GetDeviceStatuses();
  // The same statuses as an array of KKTStatusToJson objects.
  TJson GetDeviceList();
  // Appends the devices the UDP search broadcast announces; a null list does nothing.
  void GetUdpSearchBroadcastInfos(std::vector<TUdpSearchBroadcastInfo>* List);
  void GetUdpSearchBroadcastInfos(std::vector<TUdpSearchBroadcastInfo>& List) {
    GetUdpSearchBroadcastInfos(&List);
  }

  // Whether the client session holds a device's lock, or else is attached to a device
  // in manual mode. Takes the table's read lock, then each runtime's state lock in turn.
  EKktSessionHold SessionHold(const std::string& SessionId);

  // Every successful acquisition is paired with one ReleaseRuntime with the same purpose.
  bool TryAcquireRuntime(const std::string& KktId, const std::string& Purpose,
                         TKktRuntime*& Runtime);
  TKktRuntime* AcquireRuntime(const std::string& KktId, const std::string& Purpose);
  bool TryAcquireRuntimeByConnection(const TConnectionParams& Params, const std::string& Purpose,
                                     TKktRuntime*& Runtime);
  TKktRuntime* AcquireRuntimeByIdOrParams(const TOptional<std::string>& KktId,
                                          const TOptional<TConnectionParams>& Params,
                                          const std::string& Purpose);
  // Gives the use back and clears Runtime; a null Runtime does nothing.
  void ReleaseRuntime(TKktRuntime*& Runtime, const std::string& Purpose);

  // Empties the table for good and stops and frees every runtime; returns once
  // every registration change still running has ended. Each runtime's stop is
  // a step of Progress, bounded by RuntimeStopBoundMs.
  void StopAll(IStepProgress& Progress = NoStepProgress());
  // The longest one runtime's stop is taken to last: a firmware update's
  // cancellation with its time-out, and a device call's time-out besides.
  std::uint32_t RuntimeStopBoundMs() const;
  // Asks every runtime to stop, without waiting: a running firmware update then
  // sends its cancellation. StopAll still disposes of them.
  void RequestStopAll();

  // The settings every runtime of this registry gets.
  const TKktRuntimeOptions& GetOptions() const { return Options; }

 private:
  struct TEntry {
    TKktRegistryDevice Device;
    std::unique_ptr<TKktRuntime> Runtime;
  };

  // One registration change of one device at a time: taken for the whole update or
  // unregister, the runtime's drain included.
  class TChangeSlot {
   public:
    TChangeSlot(TKktRuntimeRegistry& Registry, std::string KktId);
    ~TChangeSlot();
    TChangeSlot(const TChangeSlot&) = delete;
    TChangeSlot& operator=(const TChangeSlot&) = delete;

   private:
    TKktRuntimeRegistry& Registry;
    const std::string KktId;
  };

  // Constructor only, before any other thread can see the registry.
  void LoadPersisted() NO_THREAD_SAFETY_ANALYSIS;
  TKktRegistryDeviceList DeviceList() const REQUIRES_SHARED(Lock);
  // kRpcAlreadyRegistered against the table and the devices still draining.
  void EnsureUniqueLocked(const TConnectionParams& Params, const std::string& ExceptId)
      REQUIRES(Lock) EXCLUDES(ChangeMutex);
  // A device out of the table whose runtime still stops.
  void BeginDrain(const TKktRegistryDevice& Device) REQUIRES(Lock) EXCLUDES(ChangeMutex);
  void EndDrain(const std::string& KktId) EXCLUDES(ChangeMutex);
  bool IsDrainingTarget(const TConnectionParams& Params) const REQUIRES(ChangeMutex);
  TKktRuntime* FindRuntimeByConnection(const TConnectionParams& Params) const REQUIRES_SHARED(Lock);
  // A use of every runtime that grants one, taken under the read lock, in table
  // order, added to Uses (whose purpose they take).
  void AcquireEvery(TKktRuntimeUses& Uses) EXCLUDES(Lock);
  // DrainedLock, when given, gets the client lock as the runtime's last use left it
  // (left alone when the drain failed).
  static void DisposeRuntime(std::unique_ptr<TKktRuntime>& Runtime, const std::string& Reason,
                             TKktClientLock* DrainedLock = nullptr);

  TRegistryReadWriteLock Lock;
  // Taken after Lock, never before it.
  TMutex ChangeMutex ACQUIRED_AFTER(Lock);
  std::condition_variable_any ChangeDone;
  std::set<std::string> ChangingIds GUARDED_BY(ChangeMutex);
  std::vector<TKktRegistryDevice> Draining GUARDED_BY(ChangeMutex);
  std::map<std::string, TEntry> Table GUARDED_BY(Lock);
  // Fixed after construction (the storages are freed by the destructor).
  std::unique_ptr<TRegistryStorage> RegistryStorage;
  std::unique_ptr<TMetricsStorage> MetricsStorage;
  bool AutoRegister = false;
  TKktRuntimeOptions Options;
};

// One counted use of a registered runtime (see TCountedUse).
using TKktRuntimeUse =
    TCountedUse<TKktRuntimeRegistry, TKktRuntime, &TKktRuntimeRegistry::ReleaseRuntime>;
// The uses of several registered runtimes (see TCountedUses).
class TKktRuntimeUses
    : public TCountedUses<TKktRuntimeRegistry, TKktRuntime, &TKktRuntimeRegistry::ReleaseRuntime> {
 public:
  using TCountedUses::TCountedUses;
};

}  // namespace vessor
