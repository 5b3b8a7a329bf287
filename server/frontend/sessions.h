// Client sessions: every JSON-RPC request gets a session id, adopted from the
// "X-Kkt-Session-Id" header or newly made. Device locks, idempotency keys and
// direct-connection limits are owned by that id.
//
// The table is bounded: an id longer than kMaxSessionIdChars (after
// normalisation) is refused, and so is a new session past the live sessions
// allowed to the client address that makes it or past those allowed in all. A
// live session is never pushed out to make room, so one address cannot take
// another's sessions away, nor a lock or a device a session holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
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

// Why ResolveSession gave no session.
enum class ESessionRefusal {
  None,
  IdTooLong,       // the client's id is longer than the limit: a bad request
  TooManySessions  // a new session past its address's share or the total: try later
};

// Ids beginning with this belong to server tasks; a client may not pose as one.
inline constexpr const char* kServerSessionPrefix = "server:";

// Trims, removes every "{" and "}", lowers ASCII letters.
std::string NormalizeSessionId(const std::string& Text);
// A new random GUID, 36 lower-case characters without braces.
std::string NewSessionId();
// A local date-time as whole milliseconds (rounded).
std::int64_t DateTimeToMs(TDateTime Value);

// Thread-safe; ResolveSession is called from every HTTP connection thread.
class TSessionManager {
 public:
  static constexpr std::int64_t kCleanupIntervalMs = 10000;

  explicit TSessionManager(std::int64_t TimeoutMs, IClock& Clock = SystemClock(),
                           TSessionLimits Limits = {});
  TSessionManager(const TSessionManager&) = delete;
  TSessionManager& operator=(const TSessionManager&) = delete;

  // The session of the header's id, or a new one. Refused (an empty info, the
  // reason in Refused) when the id is too long or a new session would pass a
  // limit; an id the table holds is always found, at its limit too. A failing
  // random source passes to the caller. Calls the expiry listener, outside the
  // table's lock, when a cleanup removed sessions.
  TSessionInfo ResolveSession(const std::string& HeaderValue, const std::string& ClientAddress,
                              ESessionRefusal& Refused);
  // The same where a refusal is a fault: throws std::runtime_error then.
  TSessionInfo ResolveSession(const std::string& HeaderValue, const std::string& ClientAddress);

  // Told the ids of the sessions a cleanup removed, on the resolving thread, so that
  // what a client left attached (a manual-mode device) is given back. Set before the
  // first request; a failure it raises is logged and dropped.
  using TExpiredSessionsListener = std::function<void(const std::vector<std::string>&)>;
  void SetExpiredSessionsListener(TExpiredSessionsListener Listener);

  std::size_t SessionCount() const;

 private:
  std::int64_t NowMs();
  // Both return the ids they removed.
  std::vector<std::string> MaybeCleanup() REQUIRES(Lock);
  std::vector<std::string> RemoveExpiredSessions() REQUIRES(Lock);

  // LastSeen in whole milliseconds, oldest first, to the entry's key: the
  // sweep removes from the front instead of walking the whole table.
  using TExpiryOrder = std::multimap<std::int64_t, const std::string*>;
  struct TSessionEntry {
    TSessionInfo Info;
    TExpiryOrder::iterator Expiry;
    // The address that made the session: its share is what the session counts in.
    std::string Owner;
  };
  // Whether a new session made by Address fits; InPlace: it takes an entry
  // the table holds already.
  bool Fits(const std::string& Address, bool InPlace) const REQUIRES(Lock);
  void Forget(const TSessionEntry& Entry) REQUIRES(Lock);

  // Fixed after construction.
  IClock& Clock;
  std::int64_t TimeoutMs;
  std::int64_t CleanupIntervalMs = kCleanupIntervalMs;
  TSessionLimits Limits;

  mutable TMutex Lock;
  std::unordered_map<std::string, TSessionEntry> SessionTable GUARDED_BY(Lock);
  TExpiryOrder ExpiryOrder GUARDED_BY(Lock);
  std::unordered_map<std::string, std::size_t> PerAddress GUARDED_BY(Lock);  // live sessions
  TDateTime NextCleanup GUARDED_BY(Lock) = 0;
  TExpiredSessionsListener ExpiredListener GUARDED_BY(Lock);
};

}  // namespace vessor
