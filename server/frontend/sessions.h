// Client sessions: every JSON-RPC request gets a session id, adopted from the
// "X-Kkt-Session-Id" header or newly made. Device locks, idempotency keys and
// direct-connection limits are owned by that id.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/foundation/clock.h"
#include "server/foundation/date_time.h"
#include "server/foundation/mutex.h"
#include "server/foundation/thread_annotations.h"

namespace vessor {

struct TSessionInfo {
  std::string SessionId;  // normalised; the table key
  std::string ClientIp;   // remote address of the latest request
  TDateTime CreatedAt = 0;
  TDateTime LastSeen = 0;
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

  explicit TSessionManager(std::int64_t TimeoutMs, IClock& Clock = SystemClock());
  TSessionManager(const TSessionManager&) = delete;
  TSessionManager& operator=(const TSessionManager&) = delete;

  // Never fails of its own; a failing random source passes to the caller. Calls the
  // expiry listener, outside the table's lock, when a cleanup removed sessions.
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
  };

  // Fixed after construction.
  IClock& Clock;
  std::int64_t TimeoutMs;
  std::int64_t CleanupIntervalMs = kCleanupIntervalMs;

  mutable TMutex Lock;
  std::unordered_map<std::string, TSessionEntry> SessionTable GUARDED_BY(Lock);
  TExpiryOrder ExpiryOrder GUARDED_BY(Lock);
  TDateTime NextCleanup GUARDED_BY(Lock) = 0;
  TExpiredSessionsListener ExpiredListener GUARDED_BY(Lock);
};

}  // namespace vessor
