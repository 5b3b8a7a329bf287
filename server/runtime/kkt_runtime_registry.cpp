/*
 * Keeps a table of KKT devices, pairing each device's id, name and connection with a runtime, and
 * hands out uses of those runtimes by id or by connection target. Registration, update and removal
 * write the registration file and the table under the write side of Lock, then drain the replaced
 * or removed runtime with that lock released. ChangeMutex guards the ids being changed and the
 * targets still draining; it may be taken while Lock is held, never the other way round. A use
 * must be taken before Lock is released, since it is what keeps a runtime from being freed under
 * its user.
 */
#include "server/runtime/kkt_runtime_registry.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <exception>
#include <limits>

#include "server/foundation/errors.h"
#include "server/foundation/lock_guard.h"
#include "server/foundation/logger.h"
#include "server/platform/random_id.h"

namespace vessor {
namespace {

// The first Count characters of a UTF-8 text, never cutting one in half.
std::string Utf8Prefix(const std::string& Text, std::size_t Count) {
  // i counts bytes while n counts characters. With Count 1, the text "Кa" gives 2 bytes, because
  // "К" takes two bytes in UTF-8. A text shorter than Count comes back whole.
  std::size_t i = 0;
  for (std::size_t n = 0; i < Text.size() && n < Count; ++n) {
    // Step over the lead byte, then over its continuation bytes, which have the bit form 10xxxxxx.
    // A stray continuation byte at the start of the text counts as a character of its own, so the
    // loop still advances.
    ++i;
    while (i < Text.size() && (static_cast<unsigned char>(Text[i]) & 0xC0) == 0x80) ++i;
  }
  return Text.substr(0, i);
}

}  // namespace

// Shared side: readers may overlap each other but not a writer. The lock is taken inside the
// callback so that the wait for it can be measured; the second callback supplies an empty detail
// text.
void TRegistryReadWriteLock::BeginRead() {
  MeasureLockWait(
      "perf.registry.read_lock.wait", [this] { Synchronizer.lock_shared(); },
      [] { return std::string(); });
}

void TRegistryReadWriteLock::EndRead() {
  Synchronizer.unlock_shared();
}

// Exclusive side, needed for every change of the table and for moving a runtime out of its entry.
// Code holding it must not take the lock again on the same thread.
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

// A name with visible text is returned exactly as given, outer spaces included; trimming only
// decides whether it is blank. A blank name with the id "abcdef123456" becomes "ККТ abcdef12".
std::string ResolveRegistrationName(const std::string& Name, const std::string& KktId) {
  if (!TrimText(Name).empty()) return Name;
  return "ККТ " + Utf8Prefix(KktId, 8);
}

// Acquire and release both pass their purpose through here, so a use taken with a blank purpose is
// given back under the same label, "runtime_use".
std::string NormalizeUsePurpose(const std::string& Purpose) {
  std::string p = TrimText(Purpose);
  return p.empty() ? "runtime_use" : p;
}

// Returns the first device with the same target, or null. ExceptId lets a device keep its own
// connection during an update; when it is empty no device is left out. The result points at the
// device in the caller's list, so it lives only as long as that device does.
const TKktRegistryDevice* FindConflictingDevice(const TKktRegistryDeviceList& Devices,
                                                const TConnectionParams& Params,
                                                const std::string& ExceptId) {
  for (const TKktRegistryDevice* d : Devices) {
    if (!ExceptId.empty() && d->Id == ExceptId) continue;
    if (SameConnectionTarget(d->ConnectionParams, Params)) return d;
  }
  return nullptr;
}

// Throws when another device has the target. The error data names the device that holds it, not
// the one being added, so the client can go on with the existing registration.
void EnsureUniqueConnection(const TKktRegistryDeviceList& Devices, const TConnectionParams& Params,
                            const std::string& ExceptId) {
  const std::string key = ConnectionParamsToConnectionKey(Params);
  if (const TKktRegistryDevice* d = FindConflictingDevice(Devices, Params, ExceptId))
    throw EVessorException(kRpcAlreadyRegistered,
                           "KKT with same connection parameters is already registered",
                           BuildAlreadyRegisteredErrorData(d->Id, d->Name, key));
}

// Decides whether a stored record may be loaded next to those already in Loaded. Whatever record
// comes first wins: a later one with the same id or the same target is logged and skipped.
// Prepared is written even when the result is false, so it may be used only after true.
bool PreparePersistedRecord(const TStoredKktRecord& Record, const TKktRegistryDeviceList& Loaded,
                            TStoredKktRecord& Prepared) {
  Prepared = Record;
  std::string key;
  try {
    // Validation works on the copy, which leaves Record as it was read. The key is built in the
    // same try block, because parameters that give no key are as unusable as invalid ones.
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
  // The empty exception id compares the record with every loaded device. Its own id can not be
  // among them, as the loop above has just ruled that out.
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
             ", existing_name=" + other->Name + ", connection_key=" + MaskSecretsForLog(key));
    return false;
  }
  return true;
}

// An id with visible text wins even when connection parameters are given too. A blank id counts as
// absent: "  " together with parameters gives ByConnectionParams, and "  " alone throws.
EKktAcquireRoute ChooseKktAcquireRoute(const TOptional<std::string>& KktId,
                                       const TOptional<TConnectionParams>& Params) {
  if (KktId.HasValue && !TrimText(KktId.Value).empty()) return EKktAcquireRoute::ById;
  if (Params.HasValue) return EKktAcquireRoute::ByConnectionParams;
  throw EVessorException(kRpcInvalidParams, "Either kkt_id or connection_params must be specified");
}

// Built and returned rather than thrown, so the throw stays visible at the caller. The message
// carries the id in quoted form, the error data carries it as received.
EVessorException KktNotFoundByIdError(const std::string& KktId) {
  return EVessorException(kRpcKktNotFound, "KKT not found: " + QuoteClientText(KktId),
                          BuildNotFoundErrorData("id", KktId, ""));
}

EVessorException KktNotFoundByConnectionError(const std::string& ConnectionKey) {
  return EVessorException(kRpcKktNotFound, "KKT not found by connection parameters",
                          BuildNotFoundErrorData("connection_params", "", ConnectionKey));
}

// ---------------------------------------------------------------------------
// TKktRuntimeRegistry

namespace {

// The log folder root of every runtime: "<base>\logs\KKT".
std::string RuntimeLogRoot(const std::string& BaseDir) {
  // Trailing separators go before the parts are joined: "D:\srv\" becomes "D:\srv". A base that is
  // blank or made of separators alone ends up empty and falls back to the data folder.
  std::string root = TrimText(BaseDir);
  while (!root.empty() && (root.back() == '\\' || root.back() == '/')) root.pop_back();
  if (root.empty()) {
    root = GetDataDir();
    while (!root.empty() && (root.back() == '\\' || root.back() == '/')) root.pop_back();
  }
  return JoinStoragePath(JoinStoragePath(root, "logs"), "KKT");
}

}  // namespace

TKktRuntimeRegistry::TKktRuntimeRegistry(const TKktRuntimeRegistryOptions& RegistryOptions,
                                         IStorageFileRemover& FileRemover)
    : AutoRegister(RegistryOptions.AutoRegisterByConnectionParams) {
  // A constructor that throws gets no destructor call, so the runtimes already in the table must
  // be stopped here before the error goes on.
  try {
    // The registry storage comes first because its base folder, rather than the raw DataDir
    // option, feeds the metrics storage, the log folder and the runtime options.
    RegistryStorage = std::make_unique<TRegistryStorage>(RegistryOptions.DataDir, FileRemover);
    MetricsStorage = std::make_unique<TMetricsStorage>(RegistryStorage->GetBaseDir(), FileRemover);
    Options = RegistryOptions.Runtime;
    // These two fields replace whatever the caller put in the runtime options. They have to be set
    // before LoadPersisted, which builds each runtime from Options.
    Options.KktLogDir = RuntimeLogRoot(RegistryStorage->GetBaseDir());
    Options.DataDir = RegistryStorage->GetBaseDir();
    NormalizeKktRuntimeOptions(Options);
    LogDebugEvent(
        "registry.create",
        "data_dir=" + RegistryStorage->GetBaseDir() +
            ", auto_register_by_connection_params=" + BoolToLogText(AutoRegister) +
            ", connection_tick_interval_ms=" + std::to_string(Options.ConnectionTickIntervalMs) +
            ", metrics_read_interval_ms=" + std::to_string(Options.MetricsReadIntervalMs) +
            ", registered_kkt_driver_log_enabled=" +
            BoolToLogText(Options.RegisteredKktDriverLogEnabled));
    LoadPersisted();
  } catch (...) {
    StopAll();  // the runtimes loaded so far
    throw;
  }
}

TKktRuntimeRegistry::~TKktRuntimeRegistry() {
  // StopAll also waits for running changes to end, so no unregister or update is still using the
  // members freed below.
  StopAll();
  std::map<std::string, TEntry> left;
  {
    // The table is emptied under the lock but its entries are destroyed outside it, so freeing a
    // runtime never happens with the lock held. The storages go last, after everything that could
    // still be using their files.
    TRegistryWriteGuard guard(Lock);
    left.swap(Table);
  }
  left.clear();
  MetricsStorage.reset();
  RegistryStorage.reset();
}

// Takes no lock itself. The pointers lead into the table's entries, so the caller must hold Lock
// for as long as it uses the list; the exception is the load during construction.
TKktRegistryDeviceList TKktRuntimeRegistry::DeviceList() const {
  TKktRegistryDeviceList list;
  list.reserve(Table.size());
  for (const auto& [id, entry] : Table) list.push_back(&entry.Device);
  return list;
}

void TKktRuntimeRegistry::LoadPersisted() {
  LogDebugEvent("registry.load_persisted.start", "");
  TStoredKktRecordList records;
  RegistryStorage->LoadAll(&records);
  LogDebugEvent("registry.load_persisted.loaded_records",
                "count=" + std::to_string(records.size()));
  for (const TStoredKktRecord& record : records) {
    TStoredKktRecord r;
    // The device list is built anew for each record, so a record is also checked against those
    // accepted earlier in this same loop. Of two files with one target, the first loads and the
    // second is skipped.
    if (!PreparePersistedRecord(record, DeviceList(), r)) continue;
    const std::string key = ConnectionParamsToConnectionKey(r.Register.ConnectionParams);
    LogDebugEvent("registry.load_persisted.record",
                  "id=" + r.Id + ", name=" + r.Register.Name + ", connection_key=" +
                      MaskSecretsForLog(key) + ", managed=" + BoolToLogText(r.Managed));
    // The runtime is built before the table is touched. A failed build therefore leaves no entry
    // with a null runtime, which the rest of the class would dereference without a check.
    std::unique_ptr<TKktRuntime> runtime;
    try {
      runtime = std::make_unique<TKktRuntime>(r.Id, r.Register, Options, r.Managed);
    } catch (const std::exception& e) {
      // A record that no runtime can be built from is skipped like any other bad record.
      LogError("Can not create KKT runtime from persisted registry. Skipped id=" + r.Id +
               ", name=" + r.Register.Name + ", error=" + e.what());
      continue;
    }
    TEntry& entry = Table[r.Id];
    entry.Device = {r.Id, r.Register.Name, r.Register.ConnectionParams};
    entry.Runtime = std::move(runtime);
    LogInfo("KKT loaded from registry: " + r.Id + " " + r.Register.Name);
  }
}

std::string TKktRuntimeRegistry::GetConnectionKey(const TConnectionParams& Params) const {
  return ConnectionParamsToConnectionKey(Params);
}

// An early check for callers that must prepare something before a change. Its answer holds only
// until the lock is released, so RegisterKkt and UpdateRegistration check again under the lock
// that covers their own change.
void TKktRuntimeRegistry::CheckConnectionUnique(const TConnectionParams& Params,
                                                const std::string& ExceptId,
                                                const std::string& Owner) {
  // Validation gets a copy, so the caller's parameters stay as they were.
  TConnectionParams p = Params;
  ValidateConnectionParams(p);
  TRegistryWriteGuard guard(Lock);
  // The holder of a lock is told who has the device, not only that it exists.
  if (!Owner.empty())
    for (const auto& [id, entry] : Table)
      if (id != ExceptId && SameConnectionTarget(entry.Device.ConnectionParams, p))
        entry.Runtime->CheckClientLock(Owner);
  EnsureUniqueLocked(p, ExceptId);
  // A mask that the change would refuse is refused before the caller closes
  // anything for it; an unknown device is left for the change to report.
  if (ExceptId.empty())
    KeepMaskedUserInfo(p, nullptr);
  else if (const auto stored = Table.find(ExceptId); stored != Table.end())
    KeepMaskedUserInfo(p, &stored->second.Device.ConnectionParams);
}

// An unknown id passes silently; reporting it is left to the call that does the work. The read
// lock keeps the runtime in the table while it is being asked.
void TKktRuntimeRegistry::CheckClientLock(const std::string& KktId, const std::string& Owner) {
  TRegistryReadGuard guard(Lock);
  auto it = Table.find(KktId);
  if (it != Table.end()) it->second.Runtime->CheckClientLock(Owner);
}

void TKktRuntimeRegistry::EnsureUniqueLocked(const TConnectionParams& Params,
                                             const std::string& ExceptId) {
  // Needs Lock held by the caller, since the list points into the table. The addresses taken from
  // Draining below are likewise good only under ChangeMutex, which is why that lock stays held
  // through the comparison.
  TKktRegistryDeviceList devices = DeviceList();
  // A device whose runtime still stops keeps its target until it has.
  TMutexLock change(ChangeMutex);
  for (const TKktRegistryDevice& d : Draining) devices.push_back(&d);
  EnsureUniqueConnection(devices, Params, ExceptId);
}

// Lets one change at a time run for an id; changes of different ids do not wait for each other
// here. It must be taken before Lock: a change that waited here with Lock held would block the
// running change it waits for.
TKktRuntimeRegistry::TChangeSlot::TChangeSlot(TKktRuntimeRegistry& Registry, std::string KktId)
    : Registry(Registry), KktId(std::move(KktId)) {
  TMutexLock lock(Registry.ChangeMutex);
  // The wait gives up ChangeMutex while it sleeps and tests the set again after each wake-up. The
  // member is read through this->, because the parameter of the same name has already been moved
  // from.
  Registry.ChangeDone.wait(Registry.ChangeMutex, [&] {
    Registry.ChangeMutex.AssertHeld();
    return Registry.ChangingIds.count(this->KktId) == 0;
  });
  Registry.ChangingIds.insert(this->KktId);
}

TKktRuntimeRegistry::TChangeSlot::~TChangeSlot() {
  TMutexLock lock(Registry.ChangeMutex);
  Registry.ChangingIds.erase(KktId);
  // Under the lock: a waiting StopAll may free the registry as soon as it sees the set empty.
  Registry.ChangeDone.notify_all();
}

// Keeps a copy, because the table entry is erased or overwritten right after. Callers do this
// under the write lock before the entry changes, so a target is at every moment found in the table
// or in Draining.
void TKktRuntimeRegistry::BeginDrain(const TKktRegistryDevice& Device) {
  TMutexLock lock(ChangeMutex);
  Draining.push_back(Device);
}

void TKktRuntimeRegistry::EndDrain(const std::string& KktId) {
  // The change slot allows one change per id, so at most one entry matches. All waiters are woken
  // because they share one condition variable while waiting for different things: a free id, a
  // free target, or the end of all changes.
  TMutexLock lock(ChangeMutex);
  for (auto it = Draining.begin(); it != Draining.end(); ++it) {
    if (it->Id != KktId) continue;
    Draining.erase(it);
    break;
  }
  ChangeDone.notify_all();
}

// The caller must hold ChangeMutex.
bool TKktRuntimeRegistry::IsDrainingTarget(const TConnectionParams& Params) const {
  for (const TKktRegistryDevice& d : Draining)
    if (SameConnectionTarget(d.ConnectionParams, Params)) return true;
  return false;
}

// The caller must hold Lock and take a use before letting it go; without that use the runtime may
// be freed as soon as the lock is released.
TKktRuntime* TKktRuntimeRegistry::FindRuntimeByConnection(const TConnectionParams& Params) const {
  for (const auto& [id, entry] : Table)
    if (SameConnectionTarget(entry.Device.ConnectionParams, Params)) return entry.Runtime.get();
  return nullptr;
}

// Register and update run under the front end's registration hold (kkt_bypass_manager.h).
TKKTRegisterResponse TKktRuntimeRegistry::RegisterKkt(const TKKTRegister& Register) {
  // The id is made first because a blank name is filled from it. The record is saved before the
  // runtime is built, and each later failure undoes what came before, so an error leaves neither a
  // table entry nor, if the delete works, a file.
  const std::string id = NewKktId();
  TKKTRegister reg = Register;
  ValidateConnectionParams(reg.ConnectionParams);
  reg.Name = ResolveRegistrationName(reg.Name, id);
  const std::string key = ConnectionParamsToConnectionKey(reg.ConnectionParams);
  LogDebugEvent("registry.register.start", "new_id=" + id + ", name=" + reg.Name +
                                               ", connection_key=" + MaskSecretsForLog(key));

  {
    // One write lock spans the check, the save and the insert. Otherwise two registrations with
    // the same target could both pass the check.
    TRegistryWriteGuard guard(Lock);
    EnsureUniqueLocked(reg.ConnectionParams, "");
    // A new device has no password for a mask to keep.
    KeepMaskedUserInfo(reg.ConnectionParams, nullptr);
    LogDebugEvent("registry.register.save", "id=" + id + ", name=" + reg.Name);
    AsInternalFailure([&] { RegistryStorage->SaveRecord(id, reg, true); });
    try {
      auto runtime =
          AsInternalFailure([&] { return std::make_unique<TKktRuntime>(id, reg, Options, true); });
      // Both fields are filled under the write lock, so no reader sees the entry without its
      // runtime. If filling it fails, the erase below removes the half-made entry; when the build
      // itself failed, that erase finds nothing and does no harm.
      TEntry& entry = Table[id];
      entry.Device = {id, reg.Name, reg.ConnectionParams};
      entry.Runtime = std::move(runtime);
    } catch (...) {
      // The first error is kept so that the caller gets the real cause, while a failing rollback
      // is only logged.
      const std::exception_ptr error = std::current_exception();
      Table.erase(id);
      try {
        RegistryStorage->DeleteRecord(id);
      } catch (const std::exception& e) {
        LogWarn("Failed to rollback KKT registry file after runtime creation error: " + id +
                ", error=" + e.what());
      }
      std::rethrow_exception(error);
    }
  }
  // From here the lock is released and other requests may already use the new runtime. The
  // rollback therefore can not simply erase it: it takes it out of the table under the lock and
  // drains it outside.
  try {
    TKKTRegisterResponse response;
    response.Id = id;
    response.Registration = MakeRegistrationInfo(id, reg, true);
    LogInfo("KKT registered and persisted: " + id + " " + reg.Name);
    return response;
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    std::unique_ptr<TKktRuntime> runtime;
    {
      TRegistryWriteGuard guard(Lock);
      auto it = Table.find(id);
      if (it != Table.end()) {
        runtime = std::move(it->second.Runtime);
        Table.erase(it);
      }
    }
    // Null when something else took the device out of the table in the meantime; its runtime is
    // then that caller's to dispose of.
    if (runtime) {
      runtime->DenyNewUses("register rollback");
      DisposeRuntime(runtime, "register rollback");
    }
    try {
      RegistryStorage->DeleteRecord(id);
    } catch (const std::exception& e) {
      LogWarn("Failed to rollback KKT registry file after register error: " + id +
              ", error=" + e.what());
    }
    std::rethrow_exception(error);
  }
}

// Removal goes in a fixed order: file, table entry, drain, metrics. Up to the deletion of the file
// a failure leaves the device in the table; after it the removal is carried through.
TKKTStatus TKktRuntimeRegistry::UnregisterKkt(const std::string& KktId, const std::string& Owner) {
  LogDebugEvent("registry.unregister.start", "kkt_id=" + KktId);
  TChangeSlot slot(*this, KktId);
  std::unique_ptr<TKktRuntime> runtime;
  {
    TRegistryWriteGuard guard(Lock);
    auto it = Table.find(KktId);
    if (it == Table.end()) throw KktNotFoundByIdError(KktId);
    TKktRuntime& current = *it->second.Runtime;
    // From here a lock request that already holds a use of the runtime is refused
    // instead of being granted on a device that leaves.
    current.BeginRemoval(Owner);
    // The registration file goes first, while the device still runs: a file that
    // cannot go leaves the device registered and running as it was, instead of
    // coming back at the next start. The runtime only reads that file; the metrics
    // file, which it writes until it has stopped, goes after the stop.
    try {
      RegistryStorage->DeleteRecord(KktId);
    } catch (const std::exception& e) {
      current.CancelRemoval();
      LogWarn("KKT not unregistered, its registration file stays: " + KktId +
              ", error=" + e.what());
      throw EVessorException(kRpcInternalError, e.what());
    }
    // The target is marked as draining before the entry goes, all under one lock. A request for
    // the same target then waits for the stop instead of finding neither the device nor a drain.
    BeginDrain(it->second.Device);
    current.DenyNewUses("unregister");
    runtime = std::move(it->second.Runtime);
    Table.erase(it);
  }
  TKKTStatus status;
  try {
    // The status is read now because the dispose frees the runtime. If reading it fails, the drain
    // must still be finished, or the target would stay reserved and later registrations of it
    // would be refused.
    status = runtime->GetStatus();
  } catch (...) {
    DisposeRuntime(runtime, "unregister");
    EndDrain(KktId);
    throw;
  }
  // These fields describe the outcome for the reply; the rest of the status remains as the runtime
  // last reported it.
  status.Connected = false;
  status.LastResultCode = 0;
  status.LastResultDescription = "Unregistered";
  // The runtime saves metrics until it has stopped: its metrics file goes only after that.
  DisposeRuntime(runtime, "unregister");
  EndDrain(KktId);
  try {
    // The device is already gone at this point, so a metrics file that can not be deleted is
    // logged and does not turn the call into a failure.
    MetricsStorage->DeleteMetrics(KktId);
  } catch (const std::exception& e) {
    LogWarn("Failed to delete KKT registry files after unregister: " + KktId +
            ", error=" + e.what());
  }
  LogInfo("KKT unregistered: " + KktId);
  return status;
}

// Replaces the runtime in two phases. Under the write lock the new one is built held, saved and
// put in the table; with the lock released the old one is drained and the new one started. The id
// stays in the table throughout, so requests by id do not fail in between.
TKKTRegisterResponse TKktRuntimeRegistry::UpdateRegistration(const std::string& KktId,
                                                             const TKKTRegister& Register,
                                                             const std::string& Owner) {
  LogDebugEvent("registry.update_registration.start",
                "kkt_id=" + KktId + ", name=" + Register.Name);
  TKKTRegister reg = Register;
  ValidateConnectionParams(reg.ConnectionParams);
  reg.Name = ResolveRegistrationName(reg.Name, KktId);

  // Taken before the write lock and kept to the end of the call, so a second update or an
  // unregister of this id can not begin until the new runtime has started.
  TChangeSlot slot(*this, KktId);
  std::unique_ptr<TKktRuntime> old;
  TKktRuntime* fresh = nullptr;
  bool managed = true;
  TKktClientLock carried;
  {
    TRegistryWriteGuard guard(Lock);
    auto it = Table.find(KktId);
    if (it == Table.end()) throw KktNotFoundByIdError(KktId);
    if (!Owner.empty()) it->second.Runtime->CheckClientLock(Owner);
    // The managed mode comes from the current runtime, not from the request, so an update of name
    // or connection leaves it unchanged.
    managed = it->second.Runtime->GetManaged();
    EnsureUniqueLocked(reg.ConnectionParams, KktId);
    // Read from the registration this one replaces, under the lock that orders
    // every change of it: a URL copied from a reply keeps its password.
    KeepMaskedUserInfo(reg.ConnectionParams, &it->second.Device.ConnectionParams);
    // Held: it talks to the device and its metrics only once the old one has
    // stopped, and the requests it gets meanwhile wait for that.
    std::unique_ptr<TKktRuntime> runtime = AsInternalFailure(
        [&] { return std::make_unique<TKktRuntime>(KktId, reg, Options, managed, nullptr, true); });
    // A failed save leaves everything as it was: the new runtime never started.
    AsInternalFailure([&] { RegistryStorage->SaveRecord(KktId, reg, managed); });
    // This call's own use keeps the new runtime alive until it has started, even
    // when a stop takes it out of the table meanwhile.
    runtime->TryAcquireUse("updateRegistration");
    // The lock as it stands now, shown by the new runtime from the start.
    carried = it->second.Runtime->GetClientLock();
    runtime->CarryClientLock(carried);
    // A plain pointer is kept because ownership passes to the table below. It stays good through
    // this call's own use, until that use is released.
    fresh = runtime.get();
    // Everything that may refuse the update comes before this point. From here the old target is
    // held as draining, and the old runtime takes no new uses before it leaves the entry.
    BeginDrain(it->second.Device);
    it->second.Runtime->DenyNewUses("updateRegistration");
    old = std::move(it->second.Runtime);
    it->second.Device = {KktId, reg.Name, reg.ConnectionParams};
    it->second.Runtime = std::move(runtime);
  }
  // Never raises: every step of the dispose is guarded. A lock request that held a
  // use of the old runtime may have been granted there after the check above: the
  // lock as the drained runtime holds it goes on with the new one.
  DisposeRuntime(old, "updateRegistration", &carried);
  EndDrain(KktId);
  // The second carry replaces the copy made under the lock with the state after the last old use
  // ended. If the wait for those uses failed, carried still holds the earlier copy.
  fresh->CarryClientLock(carried);
  fresh->Start();
  // After this the new runtime may be stopped and freed by another thread, so the reply is built
  // from the local values and no longer touches fresh.
  fresh->ReleaseUse("updateRegistration");

  TKKTRegisterResponse response;
  response.Id = KktId;
  response.Registration = MakeRegistrationInfo(KktId, reg, managed);
  LogInfo("KKT registration updated: " + KktId + " " + reg.Name);
  return response;
}

// The mode is changed on the runtime first and then saved. The use taken here keeps the runtime
// alive between the two steps, which do not share one lock.
TKKTStatus TKktRuntimeRegistry::SetManagedMode(const TOptional<std::string>& KktId,
                                               const TOptional<TConnectionParams>& Params,
                                               bool Managed, const std::string& Owner) {
  TKktRuntime* runtime = AcquireRuntimeByIdOrParams(KktId, Params, "setManagedMode");
  try {
    runtime->SetManagedMode(Managed, Owner);
    TKKTStatus status = runtime->GetStatus();
    const TKKTRegister registration = runtime->GetRegistration();
    const std::string id = status.Id;
    bool saved = false;
    {
      TRegistryWriteGuard guard(Lock);
      auto it = Table.find(id);
      // Finding the id is not enough: an update may have put a new runtime under the same id
      // meanwhile. Comparing the pointers keeps the old runtime's registration from overwriting
      // the newer record.
      if (it != Table.end() && it->second.Runtime.get() == runtime) {
        AsInternalFailure([&] { RegistryStorage->SaveRecord(id, registration, Managed); });
        saved = true;
      }
    }
    if (saved) {
      runtime->RefreshTrafficLogHeader();
      LogInfo("KKT managed mode changed: kkt_id=" + id + ", managed=" + BoolToLogText(Managed));
    } else {
      LogWarn("KKT managed mode changed on detached runtime; registry save skipped: kkt_id=" + id);
    }
    // ReleaseRuntime clears the pointer before it gives the use back, so an error from here can
    // not make the catch block release the same use twice.
    ReleaseRuntime(runtime, "setManagedMode");
    return status;
  } catch (...) {
    ReleaseRuntime(runtime, "setManagedMode");
    throw;
  }
}

// False means either that the id is unknown or that its runtime takes no new uses; Runtime is null
// in both cases. On true the caller owes one ReleaseRuntime with the same purpose.
bool TKktRuntimeRegistry::TryAcquireRuntime(const std::string& KktId, const std::string& Purpose,
                                            TKktRuntime*& Runtime) {
  Runtime = nullptr;
  const std::string purpose = NormalizeUsePurpose(Purpose);
  // The lookup and the use share one read lock. A writer can not take the runtime out between
  // them, and once the use is held a dispose has to wait for it.
  TRegistryReadGuard guard(Lock);
  auto it = Table.find(KktId);
  if (it == Table.end() || !it->second.Runtime->TryAcquireUse(purpose)) return false;
  Runtime = it->second.Runtime.get();
  return true;
}

TKktRuntime* TKktRuntimeRegistry::AcquireRuntime(const std::string& KktId,
                                                 const std::string& Purpose) {
  TKktRuntime* runtime = nullptr;
  // A device that is being stopped is reported as not found, just like an unknown id.
  if (!TryAcquireRuntime(KktId, Purpose, runtime)) throw KktNotFoundByIdError(KktId);
  return runtime;
}

bool TKktRuntimeRegistry::TryAcquireRuntimeByConnection(const TConnectionParams& Params,
                                                        const std::string& Purpose,
                                                        TKktRuntime*& Runtime) {
  Runtime = nullptr;
  TConnectionParams p = Params;
  ValidateConnectionParams(p);
  const std::string purpose = NormalizeUsePurpose(Purpose);
  // The deadline is fixed once, so repeated rounds of the loop do not extend it. A
  // ConnectionTimeoutMs of 5000 allows 5 seconds of waiting in all; zero or a negative value takes
  // the default.
  const auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::milliseconds(p.ConnectionTimeoutMs > 0 ? p.ConnectionTimeoutMs
                                                          : kDefaultConnectionTimeoutMs);
  for (;;) {
    {
      // This guard ends with its block, before ChangeMutex is taken. Sleeping with the registry
      // lock held would keep out the writers for the whole wait.
      TRegistryReadGuard guard(Lock);
      if (TKktRuntime* found = FindRuntimeByConnection(p)) {
        // A runtime that is in the table but refuses uses gives false at once; only targets in
        // Draining are waited for.
        if (!found->TryAcquireUse(purpose)) return false;
        Runtime = found;
        return true;
      }
    }
    // A device that is being unregistered, or moved to other parameters, still
    // talks to this target until its runtime has stopped: a request must not
    // open a second connection beside it, so it waits for the stop.
    TMutexLock lock(ChangeMutex);
    // With no drain on the target there is nothing to wait for, and the device is simply unknown.
    // After a successful wait the loop searches the table again, as another device may have taken
    // the target since.
    if (!IsDrainingTarget(p)) return false;
    if (!ChangeDone.wait_until(ChangeMutex, deadline, [&] {
          ChangeMutex.AssertHeld();
          return !IsDrainingTarget(p);
        }))
      throw RegistrationChangingError(ConnectionParamsToConnectionKey(p));
  }
}

TKktRuntime* TKktRuntimeRegistry::AcquireRuntimeByIdOrParams(
    const TOptional<std::string>& KktId, const TOptional<TConnectionParams>& Params,
    const std::string& Purpose) {
  if (ChooseKktAcquireRoute(KktId, Params) == EKktAcquireRoute::ById)
    return AcquireRuntime(KktId.Value, Purpose);
  TKktRuntime* runtime = nullptr;
  // Params is known to have a value here: the route by connection is chosen only when it does, and
  // having neither an id nor parameters has already thrown.
  if (!TryAcquireRuntimeByConnection(Params.Value, Purpose, runtime))
    throw KktNotFoundByConnectionError(GetConnectionKey(Params.Value));
  return runtime;
}

void TKktRuntimeRegistry::ReleaseRuntime(TKktRuntime*& Runtime, const std::string& Purpose) {
  // The caller's pointer is cleared first, so it can not be used after the release, and a second
  // call with it does nothing.
  TKktRuntime* runtime = Runtime;
  Runtime = nullptr;
  if (runtime) runtime->ReleaseUse(NormalizeUsePurpose(Purpose));
}

// Collects uses under the read lock so that callers can do their slow work after it is released.
// Runtimes that refuse a use, such as those being stopped, are left out, so the result may be
// smaller than the table.
void TKktRuntimeRegistry::AcquireEvery(TKktRuntimeUses& Uses) {
  TRegistryReadGuard guard(Lock);
  Uses.Reserve(Table.size());
  for (const auto& [id, entry] : Table) Uses.TryAdd(*entry.Runtime);
}

EKktSessionHold TKktRuntimeRegistry::SessionHold(const std::string& SessionId) {
  TKktRuntimeUses used(*this, "session_probe");
  AcquireEvery(used);
  EKktSessionHold hold = EKktSessionHold::None;
  // Keeps the strongest hold found, which relies on the order of the enum values. Locked ends the
  // search: with None, Locked and a third device, the third is not asked.
  for (TKktRuntimeUse& r : used) {
    if (hold == EKktSessionHold::Locked) break;
    hold = std::max(hold, r->SessionHold(SessionId));
  }
  return hold;
}

std::vector<TKKTStatus> TKktRuntimeRegistry::GetDeviceStatuses() {
  LogDebugEvent("registry.get_registered_list", "");
  TKktRuntimeUses used(*this, "getDeviceList");
  AcquireEvery(used);
  // The vector gets its full size first, so each runtime fills its own element in place.
  std::vector<TKKTStatus> statuses(used.size());
  for (std::size_t i = 0; i < used.size(); ++i) used[i]->GetStatus(statuses[i]);
  return statuses;
}

TJson TKktRuntimeRegistry::GetDeviceList() {
  TJson list = TJson::array();
  for (const TKKTStatus& status : GetDeviceStatuses()) list.push_back(KKTStatusToJson(status));
  return list;
}

void TKktRuntimeRegistry::GetUdpSearchBroadcastInfos(std::vector<TUdpSearchBroadcastInfo>* List) {
  // A null list does nothing. Results are added after whatever the list already holds, and
  // runtimes that have no broadcast info are passed over.
  if (!List) return;
  TKktRuntimeUses used(*this, "udp_search_broadcast");
  AcquireEvery(used);
  for (TKktRuntimeUse& r : used) {
    TUdpSearchBroadcastInfo info;
    if (r->GetUdpSearchBroadcastInfo(info)) List->push_back(info);
  }
}

// Drains and frees a runtime. Each step has its own try block, so one failure is logged and the
// later steps still run. It waits for active uses, so it must run without Lock held and not by a
// thread that itself holds a use of this runtime.
void TKktRuntimeRegistry::DisposeRuntime(std::unique_ptr<TKktRuntime>& Runtime,
                                         const std::string& Reason, TKktClientLock* DrainedLock) {
  // Ownership moves to the local pointer, which leaves the caller's pointer null. Calling it with
  // a null pointer is harmless.
  std::unique_ptr<TKktRuntime> runtime = std::move(Runtime);
  if (!runtime) return;
  const std::uint64_t start = GetTickMs();
  std::uint64_t waitMs = 0, stopMs = 0, freeMs = 0;
  try {
    // The stop is requested before the wait, so the runtime already knows of it while its last
    // uses run out.
    runtime->RequestStop();
  } catch (const std::exception& e) {
    LogError("runtime.dispose.request_stop_failed: reason=" + Reason + ", error=" + e.what());
  }
  try {
    const std::uint64_t t = GetTickMs();
    runtime->DenyNewUses(Reason);
    runtime->WaitForActiveUses(Reason);
    waitMs = ElapsedMs(t);
    // No use is left to change it.
    if (DrainedLock) *DrainedLock = runtime->GetClientLock();
  } catch (const std::exception& e) {
    LogError("runtime.dispose.wait_failed: reason=" + Reason + ", error=" + e.what());
  }
  try {
    const std::uint64_t t = GetTickMs();
    runtime->Stop();
    stopMs = ElapsedMs(t);
  } catch (const std::exception& e) {
    LogError("runtime.dispose.stop_failed: reason=" + Reason + ", error=" + e.what());
  }
  try {
    const std::uint64_t t = GetTickMs();
    runtime.reset();
    freeMs = ElapsedMs(t);
  } catch (const std::exception& e) {
    LogError("runtime.dispose.free_failed: reason=" + Reason + ", error=" + e.what());
  }
  LogPerfEvent("runtime.dispose.perf",
               "reason=" + Reason + ", wait_use_ms=" + std::to_string(waitMs) +
                   ", stop_ms=" + std::to_string(stopMs) + ", free_ms=" + std::to_string(freeMs) +
                   ", total_ms=" + std::to_string(ElapsedMs(start)));
}

// Upper bound for one runtime's stop, used as the step size for progress. A cancel timeout of 10
// seconds gives 10000 + 30000 = 40000 ms; a negative one counts as zero and gives 30000. The sum
// is made in 64 bits and capped, so a huge timeout can not wrap round to a small bound.
std::uint32_t TKktRuntimeRegistry::RuntimeStopBoundMs() const {
  constexpr std::int64_t kDeviceCallBoundMs = 30000;
  const std::int64_t cancelMs = std::max<std::int64_t>(Options.FirmwareCancelTimeoutSec, 0) * 1000;
  return static_cast<std::uint32_t>(std::min<std::int64_t>(
      cancelMs + kDeviceCallBoundMs, std::numeric_limits<std::uint32_t>::max()));
}

// Empties the table, requests a stop of every runtime, then disposes of them one by one. It can be
// called again: the next call finds an empty table and only waits for changes still running.
void TKktRuntimeRegistry::StopAll(IStepProgress& Progress) {
  const std::uint64_t start = GetTickMs();
  LogDebugEvent("registry.stop_all", "");
  std::vector<std::unique_ptr<TKktRuntime>> runtimes;
  {
    TRegistryWriteGuard guard(Lock);
    // The entries hold null runtimes after the move. No one can see them, because the table is
    // cleared before the write lock is released.
    for (auto& [id, entry] : Table) {
      entry.Runtime->DenyNewUses("stop_all");
      runtimes.push_back(std::move(entry.Runtime));
    }
    Table.clear();
  }
  const std::uint64_t requestStart = GetTickMs();
  // All runtimes are asked to stop before the first one is waited for, so they can wind down side
  // by side. If three need 2 seconds each, the total can come near 2 seconds instead of 6.
  for (auto& r : runtimes) {
    try {
      r->RequestStop();
    } catch (const std::exception& e) {
      LogError("runtime.dispose.request_stop_failed: reason=stop_all, error=" +
               std::string(e.what()));
    }
  }
  const std::uint64_t requestMs = ElapsedMs(requestStart);
  const std::uint64_t disposeStart = GetTickMs();
  const std::uint32_t boundMs = RuntimeStopBoundMs();
  for (auto& r : runtimes) {
    // One step is announced per runtime, just before the call that may block, so the progress
    // receiver knows how long this one may take.
    Progress.BeginStep(boundMs);
    DisposeRuntime(r, "stop_all");
  }
  LogPerfEvent("registry.stop_all.perf",
               "runtime_count=" + std::to_string(runtimes.size()) +
                   ", request_all_ms=" + std::to_string(requestMs) +
                   ", dispose_all_ms=" + std::to_string(ElapsedMs(disposeStart)) +
                   ", total_ms=" + std::to_string(ElapsedMs(start)));
  // Changes still running (an unregister draining its runtime) end before the
  // registry may be freed; each is bounded by its own drain.
  TMutexLock lock(ChangeMutex);
  ChangeDone.wait(ChangeMutex, [&] {
    ChangeMutex.AssertHeld();
    return ChangingIds.empty();
  });
}

// Only signals the runtimes; none is waited for, freed or taken out of the table. StopAll is still
// needed to finish the job.
void TKktRuntimeRegistry::RequestStopAll() {
  LogDebugEvent("registry.request_stop_all", "");
  TKktRuntimeUses used(*this, "request_stop_all");
  AcquireEvery(used);
  for (TKktRuntimeUse& r : used) {
    try {
      r->RequestStop();
    } catch (const std::exception& e) {
      LogError("runtime.dispose.request_stop_failed: reason=request_stop_all, error=" +
               std::string(e.what()));
    }
    // Each use is given up as soon as its runtime has been asked, so a dispose running elsewhere
    // does not wait for the rest of this loop.
    r.Reset();
  }
}

}  // namespace vessor
