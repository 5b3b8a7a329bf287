// Client sessions: every JSON-RPC request gets a session id, adopted from the
// "X-Kkt-Session-Id" header or newly made. Device locks, idempotency keys and
// direct-connection limits are owned by that id.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "server/foundation/clock.h"
#include "server/foundation/date_time.h"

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
// What log lines show of a session id: its first 8 characters, "..." after a
// longer id. A session id is the lock credential of a client and is never
// logged whole.
std::string SessionIdForLog(const std::string& SessionId);

// Thread-safe; ResolveSession is called from every HTTP connection thread.
class TSessionManager {
 public:
  static constexpr std::int64_t kCleanupIntervalMs = 10000;

  explicit TSessionManager(std::int64_t TimeoutMs, IClock& Clock = SystemClock());
  TSessionManager(const TSessionManager&) = delete;
  TSessionManager& operator=(const TSessionManager&) = delete;

  // Never fails of its own; a failing random source passes to the caller.
  TSessionInfo ResolveSession(const std::string& HeaderValue, const std::string& ClientAddress);

  std::size_t SessionCount() const;

 private:
  std::int64_t NowMs();
  void MaybeCleanup();           // Lock held
  void RemoveExpiredSessions();  // Lock held

  IClock& Clock;
  mutable std::mutex Lock;
  std::unordered_map<std::string, TSessionInfo> SessionTable;
  std::int64_t TimeoutMs;
  TDateTime NextCleanup = 0;
  std::int64_t CleanupIntervalMs = kCleanupIntervalMs;
};

}  // namespace vessor
