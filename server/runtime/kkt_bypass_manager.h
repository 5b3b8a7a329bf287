// Every direct ("bypass") connection of the server: found by connection
// parameters, created within three limits, shared between sessions or not, handed
// out as counted uses, released on disconnect, before a registration of the same
// device (whose target it then holds for the registration, so that no connection
// to the device opens while it is being registered), after an idle time-out (on a
// cleanup thread of its own) and at stop.
// A connection is freed only after it has left the table and its users have
// given their uses back, on a dispose thread or on the releasing caller's thread.
//
// Threads: every public member may be called from any thread. The manager lock
// guards the table and the registrations' holds; nothing that waits for users or
// for a device runs under it, except the creation of a new connection (its driver
// is created while the lock is held), and AcquireConnection waits on it for a
// hold to end (the registration hold, described above TKktBypassReservation).
// StopAll blocks until the table's connections are freed and waits a bounded time
// for dispose threads still freeing released ones.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "server/foundation/api_types.h"
#include "server/foundation/clock.h"
#include "server/foundation/config.h"
#include "server/foundation/json_utils.h"
#include "server/platform/mutex.h"
#include "server/platform/service_progress.h"
#include "server/platform/thread.h"
#include "server/platform/thread_annotations.h"
#include "server/runtime/counted_use.h"
#include "server/runtime/kkt_bypass_connection.h"
#include "server/runtime/periodic_worker.h"

namespace vessor {

// What the direct-connection manager is built from: the configuration's
// "bypass_*" and "max_bypass_connections*" settings, with their defaults. A
// limit below 1 is no limit; an idle time-out or cleanup interval below 1 takes
// the default.
struct TKktBypassOptions {
  std::string DataDir{};  // blank: the default data folder
  bool TrafficLogEnabled = BuiltInConfigDefaults().BypassKktLogEnabled;
  bool SharedEnabled = BuiltInConfigDefaults().BypassSharedEnabled;
  std::int64_t IdleTimeoutMs = BuiltInConfigDefaults().BypassIdleTimeoutMs;
  std::int64_t CleanupIntervalMs = BuiltInConfigDefaults().BypassCleanupIntervalMs;
  std::int32_t MaxConnections = BuiltInConfigDefaults().MaxBypassConnections;
  std::int32_t MaxPerIp = BuiltInConfigDefaults().MaxBypassConnectionsPerIp;
  std::int32_t MaxPerSession = BuiltInConfigDefaults().MaxBypassConnectionsPerSession;

  bool operator==(const TKktBypassOptions&) const = default;
};

// DataDir (or the default data directory when blank), then "logs" and "KKT".
std::string BuildBypassLogDir(const std::string& DataDir);

class TKktBypassManager;

// Runs a cleanup pass every interval until the manager stops it. Terminate and
// the destructor (which asks the thread to end and waits for it) are the
// periodic worker's.
class TKktBypassCleanupThread : public TPeriodicWorker {
 public:
  // Starts at once.
  explicit TKktBypassCleanupThread(TKktBypassManager& Manager);
};

// Waits for the users of one released connection and frees it. The manager keeps
// the thread only so that its stop can wait for it.
class TKktBypassDisposeThread {
 public:
  // Starts at once and owns Connection from now on.
  explicit TKktBypassDisposeThread(std::unique_ptr<TKktBypassConnection> Connection);
  ~TKktBypassDisposeThread();
  TKktBypassDisposeThread(const TKktBypassDisposeThread&) = delete;
  TKktBypassDisposeThread& operator=(const TKktBypassDisposeThread&) = delete;

  bool WaitFor(std::uint32_t TimeoutMs) { return Thread.WaitFor(TimeoutMs); }

 private:
  void Execute();

  std::unique_ptr<TKktBypassConnection> Connection;
  platform::TThread Thread;
};

// The registration hold: while a registration (kkt.register,
// kkt.updateRegistration) gives a device its connection parameters, no direct
// connection to that target is open or opens, so a direct connection never drives
// the device beside its new runtime, and a direct connection's lock either came
// first (and refuses the registration) or goes with the device to the registry.
//
// Who takes it: the front end's register and update handlers (rpc_commands.cpp),
// on the request's thread, after the registry's checks that close nothing
// (CheckClientLock for an update, then CheckConnectionUnique: kRpcAlreadyRegistered,
// the registered device's lock, a masked URL with nothing to keep).
// ReserveForRegistration, in one hold of the manager lock: every direct
// connection whose target is the same (SameConnectionTarget) is checked
// (kRpcKktLocked when another session holds its lock, kRpcKktBusy while an
// operation runs), marked closing (the lock checked again in the same step, so a
// lock asked for meanwhile is refused or refuses the registration) and taken out
// of the table; then the target is entered as held. After the lock is released
// the caller's thread waits for the closed connections' users (their running
// operations) and frees them. A refusal is raised after those frees and leaves
// no hold; so does what validation raises, before anything is closed.
// Under it: the handler runs RegisterKkt or UpdateRegistration (which may wait
// for the old runtime to drain), then resets the handle; an exception ends it in
// the handle's destructor. The registry knows nothing of the hold; the hold is
// taken before the registry's lock and the manager lock is never held while the
// registry's is taken, nor the other way round. The registry's own drain
// (kkt_runtime_registry.h) keeps a replaced or removed runtime's target until it
// has stopped.
// Who waits on it: AcquireConnection, for a request by connection parameters
// that would open a direct connection (ResolveKkt, rpc_commands.cpp). For a held
// target it waits on the manager lock's condition, at most the parameters'
// connection time-out (then RegistrationChangingError, kRpcKktBusy), and returns
// null: the caller looks among the registered devices again. The caller reads
// RegistrationGeneration (the number of holds ended) before that look and passes
// it as Seen; AcquireConnection returns null too when a hold ended since, for
// the registry may have the device now. AcquireExisting and FindForAdminUnlock
// open nothing and never wait.
// Ending: Reset, the destructor or an assignment over the handle (EndReservation)
// removes the hold, counts it in RegistrationGeneration and wakes every waiter,
// all under the manager lock. It never raises (a failure is an ERROR line) and
// must happen before the manager is destroyed.
//
// A registration's hold on its device's target, as above. Move-only; one thread
// holds it at a time; never raises.
class TKktBypassReservation {
 public:
  TKktBypassReservation() = default;
  TKktBypassReservation(TKktBypassReservation&& Other) noexcept;
  TKktBypassReservation& operator=(TKktBypassReservation&& Other) noexcept;
  TKktBypassReservation(const TKktBypassReservation&) = delete;
  TKktBypassReservation& operator=(const TKktBypassReservation&) = delete;
  ~TKktBypassReservation() { Reset(); }

  void Reset() noexcept;

 private:
  friend class TKktBypassManager;
  TKktBypassReservation(TKktBypassManager& Manager, std::uint64_t Id)
      : FManager(&Manager), FId(Id) {}

  TKktBypassManager* FManager = nullptr;
  std::uint64_t FId = 0;
};

class TKktBypassManager {
 public:
  // Starts the cleanup thread. Clock gives the idle clock of the manager and its
  // connections (none: the system clock).
  explicit TKktBypassManager(const TKktBypassOptions& Options, IClock* Clock = nullptr);
  // StopAll.
  ~TKktBypassManager();
  TKktBypassManager(const TKktBypassManager&) = delete;
  TKktBypassManager& operator=(const TKktBypassManager&) = delete;

  // The connection for Params, created when there is none, with one use counted
  // for the caller. Raises what validation raises, kRpcLimitExceeded at a limit, and what
  // the creation of a driver raises.
  // Null instead while a registration holds the target, after waiting for the
  // hold's end, or when one has ended since Seen (see the registration hold above).
  TKktBypassConnection* AcquireConnection(const std::string& SessionId, const std::string& ClientIp,
                                          const TConnectionParams& Params,
                                          const std::string& Context,
                                          const std::uint64_t* Seen = nullptr);
  // How many registration holds have ended so far (see the registration hold above).
  std::uint64_t RegistrationGeneration() EXCLUDES(FLock);
  // An existing connection only, with a use counted; never creates or attaches.
  bool AcquireExisting(const std::string& SessionId, const TConnectionParams& Params,
                       const std::string& Context, TKktBypassConnection*& Connection);
  bool FindForAdminUnlock(const TConnectionParams& Params, const std::string& Context,
                          TKktBypassConnection*& Connection);
  // Gives the use back; Connection becomes none.
  void ReleaseUse(TKktBypassConnection*& Connection, const std::string& Context);
  std::string GetConnectionKey(const TConnectionParams& Params);
  // The status of every connection that grants a use, in table order; each
  // connection is asked after the table lock is released.
  std::vector<TKKTStatus> GetStatuses();
  // The same statuses as an array of KKTStatusToJson objects.
  TJson GetStatusList();
  // Whether a connection has the session attached (a lock's owner is attached too).
  bool HasSession(const std::string& SessionId) EXCLUDES(FLock);
  // "kkt.disconnect": true when the connection was taken out and will be freed.
  bool ReleaseForSession(const std::string& SessionId, const TConnectionParams& Params);
  // Before a registration of the same device: kRpcKktLocked when one is locked by a
  // session other than SessionId (empty: no lock check), kRpcKktBusy when one is busy;
  // otherwise every matching connection is freed before this returns.
  void ReleaseByConnectionParams(const TConnectionParams& Params, const std::string& Reason,
                                 const std::string& SessionId = {});
  // The same for a registration (register, update) that is about to give the
  // device Params, which then holds the target until the handle ends (see the
  // registration hold above).
  TKktBypassReservation ReserveForRegistration(const TConnectionParams& Params,
                                               const std::string& Reason,
                                               const std::string& SessionId);
  void CleanupExpired();
  // Each connection's release is a step of Progress, and so is the wait for
  // the dispose threads.
  void StopAll(IStepProgress& Progress = NoStepProgress());

  std::int64_t IdleTimeoutMs() const { return FIdleTimeoutMs; }
  std::int64_t CleanupIntervalMs() const { return FCleanupIntervalMs; }
  const std::string& LogDirectory() const { return FLogDirectory; }
  std::size_t ConnectionCount();

 private:
  using TTable = std::map<std::string, std::unique_ptr<TKktBypassConnection>>;
  // A target held for a registration.
  struct TReserved {
    std::uint64_t Id = 0;
    TConnectionParams Params;
  };

  // ReleaseByConnectionParams; with Reserve, the hold of ReserveForRegistration.
  TKktBypassReservation ReleaseMatching(const TConnectionParams& Params, const std::string& Reason,
                                        const std::string& SessionId, bool Reserve) EXCLUDES(FLock);
  bool IsReserved(const TConnectionParams& Params) REQUIRES(FLock);
  void EndReservation(std::uint64_t Id) EXCLUDES(FLock);

  std::string BuildConnectionKey(const TConnectionParams& Params);
  TTable::iterator FindByConnectionParams(const TConnectionParams& Params) REQUIRES(FLock);
  // The existing connection for Params with a use counted; OwnerSession, when
  // given, must be allowed to use it.
  bool AcquireFound(const TConnectionParams& Params, const std::string& Context,
                    const std::string* OwnerSession, TKktBypassConnection*& Connection)
      EXCLUDES(FLock);
  void CheckConnectionLimits(const std::string& SessionId, const std::string& ClientIp,
                             const std::string& Key) REQUIRES(FLock);
  TDateTime GetExpireBefore();
  std::vector<std::unique_ptr<TKktBypassConnection>> CollectExpired() REQUIRES(FLock);
  void DisposeAsync(std::unique_ptr<TKktBypassConnection> Connection) EXCLUDES(FDisposeLock);
  void StartCleanupThread();
  void StopCleanupThread();
  void WaitForDisposeThreads() EXCLUDES(FDisposeLock);

  TMutex FLock;
  TTable FTable GUARDED_BY(FLock);
  std::vector<TReserved> FReserved GUARDED_BY(FLock);
  std::uint64_t FLastReservationId GUARDED_BY(FLock) = 0;
  std::uint64_t FEndedReservations GUARDED_BY(FLock) = 0;
  // Notified, under FLock, when a hold ends.
  std::condition_variable_any FReservationEnded;
  // Fixed after construction.
  const std::int64_t FIdleTimeoutMs;
  const std::int64_t FCleanupIntervalMs;
  const bool FTrafficLogEnabled;
  const bool FSharedEnabled;
  const std::string FLogDirectory;
  const std::int32_t FMaxConnections;
  const std::int32_t FMaxPerIp;
  const std::int32_t FMaxPerSession;
  IClock* const FClock;
  // Started by the constructor, stopped by StopAll.
  std::unique_ptr<TKktBypassCleanupThread> FCleanupThread;
  TMutex FDisposeLock;
  std::vector<std::unique_ptr<TKktBypassDisposeThread>> FDisposeThreads GUARDED_BY(FDisposeLock);

  friend class TKktBypassCleanupThread;
  friend class TKktBypassReservation;
};

// One counted use of a direct connection (see TCountedUse).
using TKktBypassUse =
    TCountedUse<TKktBypassManager, TKktBypassConnection, &TKktBypassManager::ReleaseUse>;
// The uses of several direct connections (see TCountedUses).
using TKktBypassUses =
    TCountedUses<TKktBypassManager, TKktBypassConnection, &TKktBypassManager::ReleaseUse>;

}  // namespace vessor
