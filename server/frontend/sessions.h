// Client sessions: every JSON-RPC request gets a session id, adopted from the
// "X-Kkt-Session-Id" header or newly made. Device locks, idempotency keys and
// direct-connection limits are owned by that id.
//
// The table is bounded: an id longer than kMaxSessionIdChars (after
// normalisation) is refused. A session that owns nothing (no request in
// progress, and the ownership probe finds no device lock, direct connection or
// live idempotency entry under its id) may be forgotten at any time: its id,
// presented again, is adopted as it stands, so no client sees a difference. A
// manual-mode attachment is no hold of that kind (any session may make one): a
// session that has only attachments is forgotten as one that owns nothing, and
// detached as its expiry would detach it. At a limit the least recently used
// such session makes room (one of the same address for the address's share). Only sessions
// that own something count toward a refusal: a new session is refused when
// those of its address, or those in all, fill their limit; they are never
// forgotten before they expire. One found owning is asked again before a
// refusal at most once per cleanup interval, so a session whose lock or entry
// went within that interval may still count for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/foundation/clock.h"
#include "server/foundation/date_time.h"
#include "server/platform/mutex.h"
#include "server/platform/thread_annotations.h"

namespace vessor {

struct TSessionInfo {
  std::string SessionId;  // normalised; the table key
  std::string ClientIp;   // remote address of the latest request
  TDateTime CreatedAt = 0;
  TDateTime LastSeen = 0;
};

// Fixed bounds of the session table (tests lower them through TSessionLimits).
inline constexpr std::size_t kMaxSessionIdChars = 128;
inline constexpr std::size_t kMaxSessionsPerAddress = 10000;
inline constexpr std::size_t kMaxSessions = 200000;

struct TSessionLimits {
  std::size_t MaxIdChars = kMaxSessionIdChars;
  std::size_t MaxPerAddress = kMaxSessionsPerAddress;  // by the address that made the session
  std::size_t MaxTotal = kMaxSessions;
};

class TSessionManager;

// One request in progress of a session (TSessionManager::BeginRequest): while it
// lives the session owns something and is neither forgotten nor swept. Movable;
// ends the request when destroyed. Must not outlive its manager.
class TSessionRequest {
 public:
  TSessionRequest() = default;
  ~TSessionRequest() { End(); }
  TSessionRequest(TSessionRequest&& Other) noexcept;
  TSessionRequest& operator=(TSessionRequest&& Other) noexcept;
  TSessionRequest(const TSessionRequest&) = delete;
  TSessionRequest& operator=(const TSessionRequest&) = delete;

  // Empty when the session was refused.
  const TSessionInfo& Info() const { return FInfo; }
  // Ends the request now; later calls do nothing. Never throws.
  void End() noexcept;

 private:
  friend class TSessionManager;
  TSessionManager* Manager = nullptr;
  TSessionInfo FInfo;
};

// Why ResolveSession gave no session.
enum class ESessionRefusal {
  None,
  IdTooLong,       // the client's id is longer than the limit: a bad request
  TooManySessions  // a new session past its address's share or the total: try later
};

// What the ownership probe finds a session holding.
enum class ESessionHold {
  Nothing,
  // Only manual-mode attachments: the session may be forgotten, and the expiry
  // listener is told, so that it is detached.
  Attachments,
  // A device lock, a direct connection or a live idempotency entry: the session
  // counts toward a refusal and is never forgotten.
  Owns
};

// Ids beginning with this belong to server tasks; a client may not pose as one.
inline constexpr const char* kServerSessionPrefix = "server:";

// Trims, removes every "{" and "}", lowers ASCII letters.
std::string NormalizeSessionId(const std::string& Text);
// A new random GUID, 36 lower-case characters without braces.
std::string NewSessionId();
// A local date-time as whole milliseconds (rounded).
std::int64_t DateTimeToMs(TDateTime Value);

// Thread-safe; BeginRequest is called from every HTTP connection thread.
//
// Lock order: the table's lock is the innermost. The manager takes no other lock
// under it and calls nobody under it: the ownership probe and the expiry listener
// run on the resolving thread after it is let go, so both may take their owners'
// locks (but not call back into the manager). The owners never call in while
// they hold theirs.
//
// Cost: a request costs one lookup and one store. A new session at a limit costs
// one probe per session looked at; a session found owning is not asked again
// until its next request, or until a refusal is due (at most once per cleanup
// interval per address and for the total) asks the owning ones again, oldest
// first, since what they owned may have gone meanwhile (a lock expired, an
// entry aged out). The sweep removes the expired sessions from the front of the
// expiry order; it walks past those with a request in progress.
class TSessionManager {
 public:
  static constexpr std::int64_t kCleanupIntervalMs = 10000;

  explicit TSessionManager(std::int64_t TimeoutMs, IClock& Clock = SystemClock(),
                           TSessionLimits Limits = {});
  TSessionManager(const TSessionManager&) = delete;
  TSessionManager& operator=(const TSessionManager&) = delete;

  // The session of the header's id, or a new one, with a request in progress
  // until the result ends. Refused (an empty info, the reason in Refused) when
  // the id is too long, or when a new session finds its address's share or the
  // total filled by sessions that own something; an id the table holds is
  // always found, at its limit too. Blocks only for the table's lock and the
  // probes a new session at a limit makes (outside that lock). A failing random
  // source passes to the caller. Calls the expiry listener, outside the table's
  // lock, when a cleanup removed sessions or sessions with attachments were forgotten.
  TSessionRequest BeginRequest(const std::string& HeaderValue, const std::string& ClientAddress,
                               ESessionRefusal& Refused);
  // The same without a request in progress: the session is idle at once.
  TSessionInfo ResolveSession(const std::string& HeaderValue, const std::string& ClientAddress,
                              ESessionRefusal& Refused);
  // The same where a refusal is a fault: throws std::runtime_error then.
  TSessionInfo ResolveSession(const std::string& HeaderValue, const std::string& ClientAddress);

  // Told the ids of the sessions a cleanup removed, and of those forgotten at a limit
  // that the probe found with attachments, on the resolving thread, so that what a
  // client left attached (a manual-mode device) is given back. Set before the
  // first request; a failure it raises is logged and dropped.
  using TExpiredSessionsListener = std::function<void(const std::vector<std::string>&)>;
  void SetExpiredSessionsListener(TExpiredSessionsListener Listener);

  // What an idle session holds that the other services keep under its id
  // (ESessionHold); only asked at a limit, about the sessions that might make
  // room. Called on a resolving thread without the table's lock; it may take
  // its owners' locks and must not block on a device. A failure it raises is
  // logged and counts as owning. None set: an idle session owns nothing.
  // Set before the first request.
  using TOwnershipProbe = std::function<ESessionHold(const std::string& SessionId)>;
  void SetOwnershipProbe(TOwnershipProbe Probe);

  std::size_t SessionCount() const;
  // Sessions that count toward a refusal: a request in progress, or found owning.
  std::size_t OwningSessionCount() const;

 private:
  std::int64_t NowMs();
  // Both return the ids they removed.
  std::vector<std::string> MaybeCleanup() REQUIRES(Lock);
  std::vector<std::string> RemoveExpiredSessions() REQUIRES(Lock);

  friend class TSessionRequest;
  struct TSessionEntry;
  struct TShare;
  // Sweeps, resolves under the lock (with a request, it is counted before the
  // lock goes), and tells the listener of the sessions that ended.
  TSessionInfo Resolve(const std::string& HeaderValue, const std::string& ClientAddress,
                       ESessionRefusal& Refused, bool WithRequest) EXCLUDES(Lock);
  // The resolve itself, of the normalised id; adds to Detach the sessions
  // forgotten with attachments.
  TSessionInfo ResolveId(std::string Id, const std::string& ClientAddress, ESessionRefusal& Refused,
                         bool WithRequest, std::vector<std::string>& Detach) EXCLUDES(Lock);
  void EndRequest(const std::string& SessionId) noexcept EXCLUDES(Lock);
  // Asks Owns without the table's lock; a failure is logged and counts as owning.
  static ESessionHold Probe(const TOwnershipProbe& Owns, const std::string& SessionId);
  // Tells the listener (when there is one) of the ended sessions, outside the table's lock.
  void TellEnded(const std::vector<std::string>& Ended) EXCLUDES(Lock);

  // LastSeen in whole milliseconds, oldest first, to the entry's key: the
  // sweep removes from the front instead of walking the whole table.
  using TExpiryOrder = std::multimap<std::int64_t, const std::string*>;
  enum class EUse {
    Idle,    // may make room; in its shares' Idle lists
    Owning,  // the probe found it owning; in their Owning lists
    Busy     // a request in progress; in no list
  };
  // Two lists through the entries, oldest first: [0] of all addresses, [1] of one.
  struct TList {
    TSessionEntry* Oldest = nullptr;
    TSessionEntry* Newest = nullptr;
  };
  struct TShare {
    std::size_t Sessions = 0;
    std::size_t Counted = 0;  // Owning or Busy
    TList Idle, Owning;
    TDateTime NextRecheck = 0;
  };
  struct TSessionEntry {
    TSessionInfo Info;
    TExpiryOrder::iterator Expiry;
    // The share of the address that made the session: what the session counts in.
    std::string Owner;
    TShare* Share = nullptr;
    EUse Use = EUse::Idle;
    std::size_t Requests = 0;
    // Bumped by every resolve: a probe's answer holds only for the use it asked about.
    std::uint64_t Generation = 0;
    TSessionEntry* Older[2] = {nullptr, nullptr};
    TSessionEntry* Newer[2] = {nullptr, nullptr};
  };
  TList& ListOf(TShare& Share, EUse Use) REQUIRES(Lock);
  void Unlink(TSessionEntry& Entry) REQUIRES(Lock);
  void Link(TSessionEntry& Entry, EUse Use) REQUIRES(Lock);
  void SetUse(TSessionEntry& Entry, EUse Use) REQUIRES(Lock);
  // Takes the entry out of the table and its lists and shares.
  void Erase(std::unordered_map<std::string, TSessionEntry>::iterator It) REQUIRES(Lock);
  // Makes an entry for a new session of Address; null (Refused set) when its
  // share or the total is filled by sessions that own something. May let the
  // lock go to probe. Adds to Detach the forgotten sessions that had attachments.
  TSessionEntry* Admit(const std::string& Id, const std::string& Address, TDateTime Now,
                       ESessionRefusal& Refused, std::vector<std::string>& Detach) REQUIRES(Lock);

  // Fixed after construction.
  IClock& Clock;
  std::int64_t TimeoutMs;
  std::int64_t CleanupIntervalMs = kCleanupIntervalMs;
  TSessionLimits Limits;

  mutable TMutex Lock;
  std::unordered_map<std::string, TSessionEntry> SessionTable GUARDED_BY(Lock);
  TExpiryOrder ExpiryOrder GUARDED_BY(Lock);
  // The sessions of each address that made some; an address goes with its last.
  std::unordered_map<std::string, TShare> PerAddress GUARDED_BY(Lock);
  TShare All GUARDED_BY(Lock);
  TDateTime NextCleanup GUARDED_BY(Lock) = 0;
  TExpiredSessionsListener ExpiredListener GUARDED_BY(Lock);
  std::shared_ptr<const TOwnershipProbe> OwnershipProbe GUARDED_BY(Lock);
};

}  // namespace vessor
