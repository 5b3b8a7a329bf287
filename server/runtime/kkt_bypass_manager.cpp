/*
 * Keeps a table of open direct connections and moves each through one path: found or created and
 * handed out with a use counted, later marked closing and taken out of the table in one hold of
 * FLock, then freed after that lock is released. Disconnect and idle expiry pass the freeing to a
 * thread per connection, while a registration and the stop wait for the users on the calling
 * thread. FLock covers the table and the registration holds, FDisposeLock only the list of dispose
 * threads, and neither is taken while the other is held. Stopping must go from the cleanup thread
 * to the table to the dispose threads, because the earlier stages feed the later ones.
 */
#include "server/runtime/kkt_bypass_manager.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "server/foundation/errors.h"
#include "server/foundation/logger.h"
#include "server/foundation/path_utils.h"
#include "server/foundation/storage.h"

namespace vessor {

namespace {

// The longest single wait for one dispose thread during a stop, and so also the longest gap
// between two warning lines of that wait.
constexpr std::uint32_t kDisposeWaitSliceMs = 1000;

std::string Decimal(std::int64_t Value) {
  return std::to_string(Value);
}

}  // namespace

std::string BuildBypassLogDir(const std::string& DataDir) {
  std::string dir = WithoutTrailingDelimiters(TrimText(DataDir));
  // The test is on the trimmed text, so a DataDir of nothing but blanks takes the default folder
  // too.
  if (dir.empty()) dir = WithoutTrailingDelimiters(GetDataDir());
  // The separator is a wchar_t on Windows and a char elsewhere; the cast gives one narrow string
  // type on both.
  const std::string delimiter(1, static_cast<char>(std::filesystem::path::preferred_separator));
  return dir + delimiter + "logs" + delimiter + "KKT";
}

// ---- Threads -----------------------------------------------------------------------------

TKktBypassCleanupThread::TKktBypassCleanupThread(TKktBypassManager& Manager)
    : TPeriodicWorker([&Manager] { Manager.CleanupExpired(); },
                      [&Manager] { return Manager.FCleanupIntervalMs; },
                      [](const std::exception* Error) {
                        LogError(std::string("Bypass KKT cleanup failed: ") +
                                 (Error ? Error->what() : "unknown error"));
                      },
                      // Real time only: the manager's clock serves the idle time-outs.
                      {.TickAtStart = false, .Clock = &SystemClock()}) {
  // The thread may call back as soon as it starts, and the callbacks read Manager's fields.
  // Manager therefore builds this object in its constructor body, when all its members are
  // initialised.
  Start();
}

TKktBypassDisposeThread::TKktBypassDisposeThread(std::unique_ptr<TKktBypassConnection> Connection)
    : Connection(std::move(Connection)) {
  try {
    // The lambda captures only this, so the object must keep its address while the thread runs.
    // The manager holds it through a unique_ptr, and moving that pointer within the list does not
    // move the object.
    Thread.Start([this](std::stop_token) { Execute(); });
  } catch (const std::exception& e) {
    // Without a thread of its own the connection is still freed only after its users.
    LogError(std::string("Bypass KKT async dispose failed: ") + e.what());
    Execute();
  }
}

TKktBypassDisposeThread::~TKktBypassDisposeThread() {
  // Execute works on the Connection member to its end, so the join has to come before the members
  // are destroyed.
  Thread.Join();
}

void TKktBypassDisposeThread::Execute() {
  // Copied up front because the finish line is logged after the connection, and its own key, are
  // gone.
  const std::string key = Connection ? Connection->GetKey() : std::string();
  try {
    LogVerboseEvent("bypass.dispose_async.start",
                    [&] { return "connection_key=" + MaskSecretsForLog(key); });
    // The reset must follow the wait, since users still hold plain pointers to the connection. If
    // the wait throws, the reset is skipped and the connection lives until this object is
    // destroyed, after the join.
    if (Connection) Connection->WaitForUsers("async dispose");
    Connection.reset();
    LogVerboseEvent("bypass.dispose_async.finish",
                    [&] { return "connection_key=" + MaskSecretsForLog(key); });
  } catch (const std::exception& e) {
    LogError(std::string("Bypass KKT async dispose failed: ") + e.what());
  }
}

// ---- Manager -----------------------------------------------------------------------------

TKktBypassManager::TKktBypassManager(const TKktBypassOptions& Options, IClock* Clock)
    : FIdleTimeoutMs(Options.IdleTimeoutMs <= 0 ? TKktBypassOptions().IdleTimeoutMs
                                                : Options.IdleTimeoutMs),
      FCleanupIntervalMs(Options.CleanupIntervalMs <= 0 ? TKktBypassOptions().CleanupIntervalMs
                                                        : Options.CleanupIntervalMs),
      FTrafficLogEnabled(Options.TrafficLogEnabled),
      FSharedEnabled(Options.SharedEnabled),
      FLogDirectory(BuildBypassLogDir(Options.DataDir)),
      FMaxConnections(Options.MaxConnections),
      FMaxPerIp(Options.MaxPerIp),
      FMaxPerSession(Options.MaxPerSession),
      FClock(Clock ? Clock : &SystemClock()) {
  StartCleanupThread();
}

TKktBypassManager::~TKktBypassManager() {
  // After an explicit StopAll this finds no cleanup thread and has only what was opened or
  // released since to deal with.
  StopAll();
}

void TKktBypassManager::StartCleanupThread() {
  FCleanupThread = std::make_unique<TKktBypassCleanupThread>(*this);
  LogInfo("Bypass KKT cleanup thread started; idle_timeout_ms=" + Decimal(FIdleTimeoutMs) +
          ", cleanup_interval_ms=" + Decimal(FCleanupIntervalMs));
}

void TKktBypassManager::StopCleanupThread() {
  if (!FCleanupThread) return;
  // The reset destroys the worker, whose destructor waits for the thread. Once this returns, that
  // thread can hand nothing more to DisposeAsync.
  FCleanupThread->Terminate();
  FCleanupThread.reset();
}

std::string TKktBypassManager::BuildConnectionKey(const TConnectionParams& Params) {
  return ConnectionParamsToConnectionKey(Params);
}

std::string TKktBypassManager::GetConnectionKey(const TConnectionParams& Params) {
  return BuildConnectionKey(Params);
}

// A linear scan, because the table is ordered by key text while a match is decided by
// SameConnectionTarget, which the map's order cannot serve. With several matches the first in key
// order wins.
TKktBypassManager::TTable::iterator TKktBypassManager::FindByConnectionParams(
    const TConnectionParams& Params) {
  for (auto it = FTable.begin(); it != FTable.end(); ++it)
    if (SameConnectionTarget(it->second->GetParams(), Params)) return it;
  return FTable.end();
}

std::size_t TKktBypassManager::ConnectionCount() {
  TMutexLock lock(FLock);
  return FTable.size();
}

// Runs only when a new connection is about to be created, so reusing an existing one is never
// refused for a limit. The checks go total, IP, session, and the first one reached decides the
// error the client gets.
void TKktBypassManager::CheckConnectionLimits(const std::string& SessionId,
                                              const std::string& ClientIp, const std::string& Key) {
  const auto total = static_cast<std::int32_t>(FTable.size());
  std::int32_t byIp = 0;
  std::int32_t bySession = 0;
  const std::string ip = AsciiLower(ClientIp);
  for (auto& entry : FTable) {
    // A connection counts for the client address it reports as its last one, which need not be the
    // one that opened it. Lower case makes FE80::1 and fe80::1 the same address.
    if (AsciiLower(entry.second->GetLastClientIp()) == ip) ++byIp;
    if (entry.second->HasSession(SessionId)) ++bySession;
  }
  // Always throws, so a check after a call to it runs only when the earlier limits had room.
  auto refuse = [&](const char* Kind, std::int32_t Limit, std::int32_t Current,
                    const char* Message) {
    throw EVessorException(kRpcLimitExceeded, Message,
                           BuildLimitErrorData(Kind, Limit, Current, Key, ClientIp, SessionId));
  };
  // The counts leave out the connection being asked for, hence >= and not >. With a limit of 3, a
  // table of 2 lets the request through and becomes 3; a table of 3 refuses it.
  if (FMaxConnections > 0 && total >= FMaxConnections) {
    LogWarn("Bypass KKT total connection limit exceeded: limit=" + Decimal(FMaxConnections) +
            ", requested_key=" + MaskSecretsForLog(Key));
    refuse("bypass_total", FMaxConnections, total, "Too many bypass connections");
  }
  if (FMaxPerIp > 0 && byIp >= FMaxPerIp) {
    LogWarn("Bypass KKT per-IP connection limit exceeded: ip=" + ClientIp +
            ", limit=" + Decimal(FMaxPerIp) + ", requested_key=" + MaskSecretsForLog(Key));
    refuse("bypass_ip", FMaxPerIp, byIp, "Too many bypass connections for client IP");
  }
  if (FMaxPerSession > 0 && bySession >= FMaxPerSession) {
    LogWarn(
        "Bypass KKT per-session connection limit exceeded: session=" + SessionIdForLog(SessionId) +
        ", limit=" + Decimal(FMaxPerSession) + ", requested_key=" + MaskSecretsForLog(Key));
    refuse("bypass_session", FMaxPerSession, bySession, "Too many bypass connections for session");
  }
}

// Emptying Other makes its destructor's Reset do nothing, so the hold is ended once, by the new
// handle.
TKktBypassReservation::TKktBypassReservation(TKktBypassReservation&& Other) noexcept
    : FManager(std::exchange(Other.FManager, nullptr)), FId(std::exchange(Other.FId, 0)) {}

TKktBypassReservation& TKktBypassReservation::operator=(TKktBypassReservation&& Other) noexcept {
  // Without this test a self-assignment would end the hold it is meant to keep. For another
  // handle, the hold owned so far ends before the new one is taken over.
  if (this != &Other) {
    Reset();
    FManager = std::exchange(Other.FManager, nullptr);
    FId = std::exchange(Other.FId, 0);
  }
  return *this;
}

void TKktBypassReservation::Reset() noexcept {
  // Cleared before the call, so a second Reset, or the destructor after a Reset, returns at once.
  // An exception leaving a noexcept function would end the process, which is why a failure is only
  // logged below.
  TKktBypassManager* manager = std::exchange(FManager, nullptr);
  if (manager == nullptr) return;
  try {
    manager->EndReservation(FId);
  } catch (const std::exception& e) {
    LogError(std::string("Bypass KKT registration hold not ended: ") + e.what());
  }
}

// Compares targets the same way as ReleaseMatching does, so a hold blocks exactly the targets
// whose connections that method closes.
bool TKktBypassManager::IsReserved(const TConnectionParams& Params) {
  for (const TReserved& r : FReserved)
    if (SameConnectionTarget(r.Params, Params)) return true;
  return false;
}

void TKktBypassManager::EndReservation(std::uint64_t Id) {
  TMutexLock lock(FLock);
  // Removed by Id and not by target, because two registrations may hold the same target at once.
  // If holds 7 and 8 share one, ending 7 leaves the target held by 8.
  std::erase_if(FReserved, [&](const TReserved& r) { return r.Id == Id; });
  ++FEndedReservations;
  // All waiters are woken since they may wait for different targets; each tests its own again and
  // goes back to sleep if it is still held.
  FReservationEnded.notify_all();
}

std::uint64_t TKktBypassManager::RegistrationGeneration() {
  TMutexLock lock(FLock);
  return FEndedReservations;
}

// The hold, the generation and the table are checked in one hold of FLock, interrupted only by the
// wait for a hold. No registration can therefore slip in between finding the target free and
// putting the new connection into the table.
TKktBypassConnection* TKktBypassManager::AcquireConnection(const std::string& SessionId,
                                                           const std::string& ClientIp,
                                                           const TConnectionParams& Params,
                                                           const std::string& Context,
                                                           const std::uint64_t* Seen) {
  TConnectionParams params = Params;
  ValidateConnectionParams(params);
  const std::string key = BuildConnectionKey(params);
  TMutexLock lock(FLock);
  if (IsReserved(params)) {
    // The registration that holds the target decides where the request goes.
    const auto deadline =
        std::chrono::steady_clock::now() +
        std::chrono::milliseconds(params.ConnectionTimeoutMs > 0 ? params.ConnectionTimeoutMs
                                                                 : kDefaultConnectionTimeoutMs);
    // The wait releases FLock, without which EndReservation could never remove the hold, and has
    // it again for each test and on return. The deadline is fixed beforehand on the steady clock,
    // so neither a clock change nor a second hold on the target extends it. With
    // ConnectionTimeoutMs at 5000 the request waits at most about 5 seconds for the hold; at 0 the
    // default applies.
    if (!FReservationEnded.wait_until(FLock, deadline, [&] {
          FLock.AssertHeld();
          return !IsReserved(params);
        }))
      throw RegistrationChangingError(key);
    return nullptr;
  }
  // The counter is shared by all targets: a caller that read 4 and finds 5 here gets null even if
  // the ended hold was for another device, and simply has to look again.
  if (Seen != nullptr && *Seen != FEndedReservations) return nullptr;
  TKktBypassConnection* connection = nullptr;
  auto it = FindByConnectionParams(params);
  // An entry may carry this key although its parameters no longer compare as the same target. It
  // must be reused: emplace below would not insert over an existing key, and the new connection
  // would be destroyed while its pointer is returned.
  if (it == FTable.end()) it = FTable.find(key);
  if (it != FTable.end()) {
    connection = it->second.get();
    // The owner check can refuse only by throwing, so it stands before Touch and the counting of
    // the use. A refused session thus neither keeps the connection from idling out nor holds it.
    if (FSharedEnabled)
      connection->AttachSession(SessionId, ClientIp);
    else
      connection->CheckOwnerSession(SessionId);
    connection->Touch(ClientIp);
  } else {
    // A URL copied from a reply, its user information masked: a new connection
    // has no password the mask could stand for and would send the mask.
    KeepMaskedUserInfo(params, nullptr);
    // Checked under the same lock as the insertion, so two requests cannot both take the last free
    // place, and before the driver is created, so a refusal costs no device work.
    CheckConnectionLimits(SessionId, ClientIp, key);
    auto created = AsInternalFailure([&] {
      return std::make_unique<TKktBypassConnection>(key, params, SessionId, ClientIp, FLogDirectory,
                                                    FTrafficLogEnabled, FClock, this);
    });
    // Taken before the move; the object stays where it is when its unique_ptr goes into the table.
    // If the creation throws, the table has not been changed.
    connection = created.get();
    FTable.emplace(key, std::move(created));
    LogInfo("Bypass KKT connection allocated: " + MaskSecretsForLog(key));
  }
  // Never closing here: closing is set only under this lock, with the removal.
  connection->TryAcquireUse(Context);
  return connection;
}

bool TKktBypassManager::AcquireExisting(const std::string& SessionId,
                                        const TConnectionParams& Params, const std::string& Context,
                                        TKktBypassConnection*& Connection) {
  return AcquireFound(Params, Context, &SessionId, Connection);
}

bool TKktBypassManager::FindForAdminUnlock(const TConnectionParams& Params,
                                           const std::string& Context,
                                           TKktBypassConnection*& Connection) {
  // An administrator unlocks whichever session owns the connection.
  return AcquireFound(Params, Context, nullptr, Connection);
}

// False means that no connection matches or that the one found grants no use, and Connection is
// null in both cases. A session that may not use the connection gets an exception instead. Shared
// mode has no owner to check, and a null OwnerSession skips the check in either mode.
bool TKktBypassManager::AcquireFound(const TConnectionParams& Params, const std::string& Context,
                                     const std::string* OwnerSession,
                                     TKktBypassConnection*& Connection) {
  Connection = nullptr;
  TConnectionParams params = Params;
  ValidateConnectionParams(params);
  TMutexLock lock(FLock);
  auto it = FindByConnectionParams(params);
  if (it == FTable.end()) return false;
  if (OwnerSession != nullptr && !FSharedEnabled) it->second->CheckOwnerSession(*OwnerSession);
  if (!it->second->TryAcquireUse(Context)) return false;
  Connection = it->second.get();
  return true;
}

void TKktBypassManager::ReleaseUse(TKktBypassConnection*& Connection, const std::string& Context) {
  TKktBypassConnection* connection = Connection;
  // The caller's pointer is cleared first, because once the use is given back a thread waiting for
  // the users may free the connection at any moment.
  Connection = nullptr;
  if (connection) connection->ReleaseUse(Context);
}

std::vector<TKKTStatus> TKktBypassManager::GetStatuses() {
  // Declared outside the locked block so that the counted uses outlast the lock and keep each
  // connection alive while its status is read. Connections that grant no use are left out, so the
  // result can be shorter than the table.
  TKktBypassUses used(*this, "bypass.getStatusList");
  {
    TMutexLock lock(FLock);
    used.Reserve(FTable.size());
    for (auto& entry : FTable) used.TryAdd(*entry.second);
  }
  std::vector<TKKTStatus> statuses(used.size());
  for (std::size_t i = 0; i < used.size(); ++i) used[i]->GetStatus(statuses[i]);
  return statuses;
}

TJson TKktBypassManager::GetStatusList() {
  TJson list = TJson::array();
  for (const TKKTStatus& status : GetStatuses()) list.push_back(KKTStatusToJson(status));
  return list;
}

bool TKktBypassManager::HasSession(const std::string& SessionId) {
  TMutexLock lock(FLock);
  for (const auto& entry : FTable)
    if (entry.second->HasSession(SessionId)) return true;
  return false;
}

// In shared mode false can also mean that the session was detached but the connection stays open.
// With sessions A and B attached and nothing running, A's disconnect returns false and B's returns
// true. Without sharing, a session that may not release the connection, or a running operation,
// raises an error.
bool TKktBypassManager::ReleaseForSession(const std::string& SessionId,
                                          const TConnectionParams& Params) {
  TConnectionParams params = Params;
  ValidateConnectionParams(params);
  const std::string key = BuildConnectionKey(params);
  LogVerboseEvent("bypass.manager.release", [&] {
    return "session=" + SessionIdForLog(SessionId) + ", connection_key=" + MaskSecretsForLog(key) +
           ", shared=" + BoolToLogText(FSharedEnabled);
  });
  std::unique_ptr<TKktBypassConnection> taken;
  {
    TMutexLock lock(FLock);
    auto it = FindByConnectionParams(params);
    if (it == FTable.end()) return false;
    TKktBypassConnection& c = *it->second;
    if (FSharedEnabled) {
      const bool noSessions = c.DetachSession(SessionId);
      // A connection without sessions but with an operation running stays in the table, where a
      // later request can still attach to it.
      if (noSessions && !c.IsBusy()) {
        c.MarkClosing("release");
        taken = std::move(it->second);
        FTable.erase(it);
        LogInfo("Shared bypass KKT connection released after last session detach: " +
                MaskSecretsForLog(key));
      } else {
        LogVerboseEvent("bypass.manager.detach_only", [&] {
          return "session=" + SessionIdForLog(SessionId) +
                 ", connection_key=" + MaskSecretsForLog(key) +
                 ", no_sessions=" + BoolToLogText(noSessions);
        });
        return false;
      }
    } else {
      // The three checks refuse by throwing and stand before the first change, so a refused
      // disconnect leaves the connection in the table as it was.
      c.CheckOwnerSession(SessionId);
      // A connection locked by another session is not this session's to release.
      c.CheckAccess(SessionId);
      c.EnsureNotBusy("disconnect", SessionId);
      c.MarkClosing("release");
      taken = std::move(it->second);
      FTable.erase(it);
      LogInfo("Bypass KKT connection released: " + MaskSecretsForLog(key));
    }
  }
  // Called after FLock is released: when no thread can be started, the dispose object waits for
  // the users right here, and that must not block the whole table.
  DisposeAsync(std::move(taken));
  return true;
}

void TKktBypassManager::ReleaseByConnectionParams(const TConnectionParams& Params,
                                                  const std::string& Reason,
                                                  const std::string& SessionId) {
  ReleaseMatching(Params, Reason, SessionId, false);
}

TKktBypassReservation TKktBypassManager::ReserveForRegistration(const TConnectionParams& Params,
                                                                const std::string& Reason,
                                                                const std::string& SessionId) {
  return ReleaseMatching(Params, Reason, SessionId, true);
}

// Works in two passes under one lock: the first checks every match and changes nothing, the second
// closes and removes them. A refusal in the first pass therefore leaves all connections open. In
// the second, if the second of three matches refuses, the first is already out and is still freed,
// while the other two stay in the table.
TKktBypassReservation TKktBypassManager::ReleaseMatching(const TConnectionParams& Params,
                                                         const std::string& Reason,
                                                         const std::string& SessionId,
                                                         bool Reserve) {
  TConnectionParams params = Params;
  ValidateConnectionParams(params);
  std::vector<std::unique_ptr<TKktBypassConnection>> toFree;
  std::exception_ptr refused;
  TKktBypassReservation reservation;
  {
    TMutexLock lock(FLock);
    // Keys are gathered because erasing an entry inside the range loop would invalidate its
    // iterator. Under the unbroken lock each later find is sure to succeed.
    std::vector<std::string> keys;
    for (auto& entry : FTable) {
      if (!SameConnectionTarget(entry.second->GetParams(), params)) continue;
      // A registration would hand a locked device to someone else.
      if (!SessionId.empty()) entry.second->CheckAccess(SessionId);
      entry.second->EnsureNotBusy(Reason);
      keys.push_back(entry.first);
    }
    for (const std::string& key : keys) {
      auto it = FTable.find(key);
      try {
        // Checked again with the closing: a lock request holding a use may have come since.
        it->second->MarkClosing(Reason, SessionId);
      } catch (...) {
        // Kept for later instead of being let through: unwinding from here would destroy the
        // connections already in toFree without waiting for their users.
        refused = std::current_exception();
        break;
      }
      toFree.push_back(std::move(it->second));
      FTable.erase(it);
      LogInfo("Bypass KKT connection released by connection params before " + Reason + ": " +
              MaskSecretsForLog(key));
    }
    // Entered before FLock is released, so no request can open the target between the removal and
    // the hold. Ids start at 1, which leaves 0 to the empty handle.
    if (Reserve && !refused) {
      FReserved.push_back({++FLastReservationId, params});
      reservation = TKktBypassReservation(*this, FLastReservationId);
    }
  }
  // Users may need a long time to finish, so this runs without FLock. The hold is already in
  // force, and a failure with one connection does not keep the others from being freed.
  for (auto& c : toFree) {
    try {
      c->WaitForUsers(Reason);
      c.reset();
    } catch (const std::exception& e) {
      LogError(std::string("Bypass KKT release by connection params free failed: ") + e.what());
    }
  }
  if (refused) std::rethrow_exception(refused);
  return reservation;
}

TDateTime TKktBypassManager::GetExpireBefore() {
  // Date values count in days, so the time-out is converted: 1,800,000 ms is 1/48 of a day, and
  // the threshold lies 30 minutes before now.
  return FClock->Now() - static_cast<double>(FIdleTimeoutMs) / kMsPerDay;
}

std::vector<std::unique_ptr<TKktBypassConnection>> TKktBypassManager::CollectExpired() {
  // Read once, so every connection in the pass is measured against the same moment.
  const TDateTime threshold = GetExpireBefore();
  LogVerboseEvent("bypass.cleanup.collect_locked",
                  [&] { return "expire_before=" + FormatBypassLogDateTime(threshold); });
  std::vector<std::string> keys;
  for (auto& entry : FTable)
    if (entry.second->IsExpired(threshold)) keys.push_back(entry.first);
  std::vector<std::unique_ptr<TKktBypassConnection>> expired;
  for (const std::string& key : keys) {
    auto it = FTable.find(key);
    it->second->MarkClosing("cleanup expired");
    expired.push_back(std::move(it->second));
    FTable.erase(it);
    LogInfo("Bypass KKT connection expired and released: " + MaskSecretsForLog(key));
  }
  return expired;
}

void TKktBypassManager::CleanupExpired() {
  LogVerboseEvent("bypass.cleanup.start", [&] {
    return "idle_timeout_ms=" + Decimal(FIdleTimeoutMs) +
           ", cleanup_interval_ms=" + Decimal(FCleanupIntervalMs);
  });
  std::vector<std::unique_ptr<TKktBypassConnection>> expired;
  {
    TMutexLock lock(FLock);
    expired = CollectExpired();
  }
  const std::size_t count = expired.size();
  // Each connection gets a dispose thread of its own, so one with a slow operation delays neither
  // the others nor the next pass.
  for (auto& c : expired) DisposeAsync(std::move(c));
  LogVerboseEvent("bypass.cleanup.finish", [&] { return "expired_count=" + Decimal(count); });
}

void TKktBypassManager::DisposeAsync(std::unique_ptr<TKktBypassConnection> Connection) {
  if (!Connection) return;
  TMutexLock lock(FDisposeLock);
  // Threads that have finished are joined here, so the list stays short.
  std::erase_if(FDisposeThreads,
                [](const std::unique_ptr<TKktBypassDisposeThread>& t) { return t->WaitFor(0); });
  // The thread already runs when the list takes it. Should push_back throw, the temporary's
  // destructor joins the thread, so it is never left on its own.
  FDisposeThreads.push_back(std::make_unique<TKktBypassDisposeThread>(std::move(Connection)));
}

void TKktBypassManager::WaitForDisposeThreads() {
  std::vector<std::unique_ptr<TKktBypassDisposeThread>> threads;
  {
    TMutexLock lock(FDisposeLock);
    // Swapped out so that the waiting below does not hold FDisposeLock, which DisposeAsync needs.
    // A thread added after this is not part of this wait.
    threads.swap(FDisposeThreads);
  }
  // Every dispose thread is joined: one left running could still log after the
  // logger is gone. A device call cannot hold it past the connection's time-out.
  const std::uint64_t start = GetTickMs();
  for (;;) {
    std::erase_if(threads,
                  [](const std::unique_ptr<TKktBypassDisposeThread>& t) { return t->WaitFor(0); });
    if (threads.empty()) return;
    LogWarn("Bypass KKT stop_all waiting for dispose threads: count=" + Decimal(threads.size()) +
            ", wait_ms=" + Decimal(ElapsedMs(start)));
    // Only the first thread is waited for, but the next round checks them all, so others that end
    // meanwhile are dropped together. The loop ends only when none is left.
    threads.front()->WaitFor(kDisposeWaitSliceMs);
  }
}

void TKktBypassManager::StopAll(IStepProgress& Progress) {
  // A device call of a connection ends within its send time-out.
  constexpr std::uint32_t kConnectionStopBoundMs = kBypassDefaultSendTimeoutMs + 10000;
  LogDebugEvent("bypass.manager.stop_all", "");
  // Must not be called with FLock held: a cleanup pass takes that lock, and waiting here for the
  // thread would then never end. Stopping it first also means it adds no dispose threads during
  // the stop.
  StopCleanupThread();
  std::vector<std::unique_ptr<TKktBypassConnection>> all;
  {
    TMutexLock lock(FLock);
    for (auto& entry : FTable) {
      entry.second->MarkClosing("stop_all");
      // The move leaves null pointers in the table, which other methods would dereference, so the
      // table is cleared before the lock is released.
      all.push_back(std::move(entry.second));
    }
    FTable.clear();
  }
  for (auto& c : all) {
    Progress.BeginStep(kConnectionStopBoundMs);
    try {
      c->WaitForUsers("stop_all");
      c.reset();
    } catch (const std::exception& e) {
      LogError(std::string("Bypass KKT stop_all free failed: ") + e.what());
    }
  }
  // Last, to take in connections that a disconnect or a cleanup pass released earlier. However
  // many threads there are, the wait is announced as one step.
  Progress.BeginStep(kConnectionStopBoundMs);
  WaitForDisposeThreads();
}

}  // namespace vessor
