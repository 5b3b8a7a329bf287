/*
 * Keeps two per-thread nesting counters and one process-wide list of frame observers, and builds
 * the frame summaries those observers read. A notification copies the list under its lock,
 * releases the lock and then calls the copied entries in order, so a callback can count, add or
 * remove subscribers without deadlocking. The context's setters store a frame and its summary
 * together, so the two stay in step as long as changes go through them.
 */
#include "server/runtime/kkt_driver_command_subscribers.h"

#include <algorithm>

#include "server/platform/mutex.h"
#include "server/text/hex.h"

namespace vessor {
namespace {

thread_local std::int32_t TrustedNativeOperationDepth = 0;
thread_local std::int32_t SubscriberCallbackDepth = 0;

struct TSubscriberList {
  TMutex Lock;
  TKktDriverCommandSubscriberList Entries GUARDED_BY(Lock);
};

// The function-local static is built on first use, so a registration made during another file's
// static initialisation still finds a ready list.
TSubscriberList& Subscribers() {
  static TSubscriberList list;
  return list;
}

}  // namespace

void EnterTrustedNativeOperation() {
  ++TrustedNativeOperationDepth;
}
void LeaveTrustedNativeOperation() {
  // An unmatched leave is ignored. If it took the depth to -1, the next enter would reach only 0
  // and read as outside the scope.
  if (TrustedNativeOperationDepth >= 1) --TrustedNativeOperationDepth;
}
bool InTrustedNativeOperation() {
  return TrustedNativeOperationDepth > 0;
}

void EnterCommandSubscriberCallback() {
  ++SubscriberCallbackDepth;
}
void LeaveCommandSubscriberCallback() {
  if (SubscriberCallbackDepth >= 1) --SubscriberCallbackDepth;
}
bool InCommandSubscriberCallback() {
  return SubscriberCallbackDepth > 0;
}

void InitCommandFrameInfo(TKktCommandFrameInfo& Info) {
  Info = TKktCommandFrameInfo{};
}

void FillCommandFrameInfo(TKktCommandFrameInfo& Info, const TBytes& Frame) {
  Info.Length = static_cast<std::int32_t>(Frame.size());
  Info.IsEmpty = Frame.empty();
  Info.CommandCode = Frame.empty() ? -1 : Frame[0];
  // The loop below appends, so the prefix of an earlier frame must be cleared first.
  Info.HexPrefix.clear();
  const std::size_t n = std::min(Frame.size(), kFrameInfoPrefixBytes);
  for (std::size_t i = 0; i < n; ++i) AppendHexByte(Info.HexPrefix, Frame[i], EHexCase::Upper);
}

TKktDriverCommandContext::TKktDriverCommandContext(
    TKktDriver* Driver, const TBytes& Request, std::int32_t TimeoutMs,
    std::shared_ptr<IKktDriverNativeServices> NativeServices)
    : Driver(Driver), TimeoutMs(TimeoutMs), NativeServices(std::move(NativeServices)) {
  SetRequest(Request);
  InitCommandFrameInfo(ResponseInfo);
}

void TKktDriverCommandContext::SetRequest(const TBytes& Value) {
  Request = Value;
  FillCommandFrameInfo(RequestInfo, Request);
}

void TKktDriverCommandContext::SetResponse(const TBytes& Value) {
  Response = Value;
  FillCommandFrameInfo(ResponseInfo, Response);
}

std::int32_t GetCommandSubscriberCount() {
  auto& list = Subscribers();
  TMutexLock lock(list.Lock);
  return static_cast<std::int32_t>(list.Entries.size());
}

void SnapshotCommandSubscribers(TKktDriverCommandSubscriberList& Target) {
  auto& list = Subscribers();
  TMutexLock lock(list.Lock);
  Target.insert(Target.end(), list.Entries.begin(), list.Entries.end());
}

void NotifyCommandSubscribersBeforeSend(TKktDriverCommandContext& Context) {
  TKktDriverCommandSubscriberList snapshot;
  SnapshotCommandSubscribers(snapshot);
  // The snapshot's shared pointers keep a subscriber alive through its call even if it is
  // unregistered meanwhile, so it may still be called after its removal.
  for (const auto& s : snapshot) s->BeforeSend(Context);
}

void NotifyCommandSubscribersAfterSend(TKktDriverCommandContext& Context) {
  TKktDriverCommandSubscriberList snapshot;
  SnapshotCommandSubscribers(snapshot);
  for (const auto& s : snapshot) s->AfterSend(Context);
}

void RegisterCommandSubscriber(std::shared_ptr<IKktDriverCommandSubscriber> Subscriber) {
  auto& list = Subscribers();
  TMutexLock lock(list.Lock);
  list.Entries.push_back(std::move(Subscriber));
}

void UnregisterCommandSubscriber(const std::shared_ptr<IKktDriverCommandSubscriber>& Subscriber) {
  auto& list = Subscribers();
  TMutexLock lock(list.Lock);
  // Removes every entry equal to this pointer, so one call undoes repeated registrations; an
  // unknown pointer changes nothing.
  list.Entries.erase(std::remove(list.Entries.begin(), list.Entries.end(), Subscriber),
                     list.Entries.end());
}

}  // namespace vessor
