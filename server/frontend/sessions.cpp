#include "server/frontend/sessions.h"

#include <stdexcept>
#include <vector>

#include "server/foundation/api_types.h"
#include "server/foundation/date_time.h"
#include "server/foundation/logger.h"
#include "server/platform/random_id.h"

namespace vessor {

std::string NormalizeSessionId(const std::string& Text) {
  std::string out;
  for (char c : TrimText(Text))
    if (c != '{' && c != '}') out.push_back(c);
  return AsciiLower(out);
}

std::string NewSessionId() {
  return NormalizeSessionId(platform::NewRandomGuid());
}

std::int64_t DateTimeToMs(TDateTime Value) {
  return DateTimeToMilliseconds(Value);
}

TSessionManager::TSessionManager(std::int64_t TimeoutMs, IClock& Clock, TSessionLimits Limits)
    : Clock(Clock), TimeoutMs(TimeoutMs), Limits(Limits) {}

std::int64_t TSessionManager::NowMs() {
  return DateTimeToMs(Clock.Now());
}

TSessionInfo TSessionManager::ResolveSession(const std::string& HeaderValue,
                                             const std::string& ClientAddress) {
  ESessionRefusal refused = ESessionRefusal::None;
  TSessionInfo info = ResolveSession(HeaderValue, ClientAddress, refused);
  if (refused == ESessionRefusal::IdTooLong) throw std::runtime_error("Session id is too long");
  if (refused != ESessionRefusal::None) throw std::runtime_error("Too many client sessions");
  return info;
}

TSessionInfo TSessionManager::ResolveSession(const std::string& HeaderValue,
                                             const std::string& ClientAddress,
                                             ESessionRefusal& Refused) {
  Refused = ESessionRefusal::None;
  std::string id = NormalizeSessionId(HeaderValue);
  // Refused before the table is looked at: a long id costs nothing kept.
  if (id.size() > Limits.MaxIdChars) {
    Refused = ESessionRefusal::IdTooLong;
    return {};
  }
  std::vector<std::string> expired;
  TExpiredSessionsListener listener;
  {
    TMutexLock guard(Lock);
    expired = MaybeCleanup();
    if (!expired.empty()) listener = ExpiredListener;
  }
  if (listener) {
    try {
      listener(expired);
    } catch (const std::exception& e) {
      LogError(std::string("Session expiry listener failed: ") + e.what());
    }
  }
  TMutexLock guard(Lock);
  // "server:<task>" is what server tasks hold device locks under.
  if (id.empty() || id.rfind(kServerSessionPrefix, 0) == 0) id = NewSessionId();
  TDateTime now = Clock.Now();
  const std::int64_t nowMs = DateTimeToMs(now);
  const std::int64_t threshold = nowMs - TimeoutMs;

  auto it = SessionTable.find(id);
  if (it == SessionTable.end()) {
    if (!Fits(ClientAddress, false)) {
      Refused = ESessionRefusal::TooManySessions;
      return {};
    }
    it = SessionTable.emplace(id, TSessionEntry()).first;
    it->second.Info.SessionId = id;
    it->second.Info.CreatedAt = now;
    it->second.Expiry = ExpiryOrder.emplace_hint(ExpiryOrder.end(), nowMs, &it->first);
    it->second.Owner = ClientAddress;
    ++PerAddress[ClientAddress];
  } else {
    TSessionEntry& entry = it->second;
    if (DateTimeToMs(entry.Info.LastSeen) < threshold) {
      // A new session under the old id: it counts for the address making it now.
      if (entry.Owner != ClientAddress) {
        if (!Fits(ClientAddress, true)) {
          Refused = ESessionRefusal::TooManySessions;
          return {};
        }
        Forget(entry);
        entry.Owner = ClientAddress;
        ++PerAddress[ClientAddress];
      }
      entry.Info = TSessionInfo();
      entry.Info.SessionId = id;
      entry.Info.CreatedAt = now;
    }
    // The node moves to its new place without being freed and made again.
    auto node = ExpiryOrder.extract(entry.Expiry);
    node.key() = nowMs;
    entry.Expiry = ExpiryOrder.insert(ExpiryOrder.end(), std::move(node));
  }
  TSessionInfo& info = it->second.Info;
  info.ClientIp = ClientAddress;
  info.LastSeen = now;
  return info;
}

std::size_t TSessionManager::SessionCount() const {
  TMutexLock guard(Lock);
  return SessionTable.size();
}

void TSessionManager::SetExpiredSessionsListener(TExpiredSessionsListener Listener) {
  TMutexLock guard(Lock);
  ExpiredListener = std::move(Listener);
}

std::vector<std::string> TSessionManager::MaybeCleanup() {
  TDateTime now = Clock.Now();
  if (NextCleanup > 0 && NextCleanup > now) return {};
  NextCleanup = IncMilliseconds(now, CleanupIntervalMs);
  return RemoveExpiredSessions();
}

std::vector<std::string> TSessionManager::RemoveExpiredSessions() {
  std::int64_t threshold = NowMs() - TimeoutMs;
  std::vector<std::string> expired;
  for (auto it = ExpiryOrder.begin(); it != ExpiryOrder.end() && it->first < threshold; ++it)
    expired.push_back(*it->second);
  for (const auto& id : expired) {
    auto it = SessionTable.find(id);
    ExpiryOrder.erase(it->second.Expiry);
    Forget(it->second);
    SessionTable.erase(it);
  }
  return expired;
}

bool TSessionManager::Fits(const std::string& Address, bool InPlace) const {
  if (!InPlace && SessionTable.size() >= Limits.MaxTotal) return false;
  auto share = PerAddress.find(Address);
  return share == PerAddress.end() || share->second < Limits.MaxPerAddress;
}

void TSessionManager::Forget(const TSessionEntry& Entry) {
  auto share = PerAddress.find(Entry.Owner);
  if (share != PerAddress.end() && --share->second == 0) PerAddress.erase(share);
}

}  // namespace vessor
