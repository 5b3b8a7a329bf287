// Observers of every command frame a driver wrapper sends, and the per-thread
// scopes that decide when the driver's native services may be used.
//
// The two scopes are thread-local nesting counters: the trusted-native-operation
// scope (entered by the driver host thread around its native requests) and the
// subscriber-callback scope (entered by TKktDriver::SendCommand around the
// subscriber calls). The subscriber list is process-wide; its lock is held only
// while counting and copying, never while a subscriber runs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "server/foundation/json_utils.h"

namespace vessor {

class TKktDriver;
class IKktDriverNativeServices;

void EnterTrustedNativeOperation();
// Never goes below zero.
void LeaveTrustedNativeOperation();
bool InTrustedNativeOperation();

void EnterCommandSubscriberCallback();
void LeaveCommandSubscriberCallback();
bool InCommandSubscriberCallback();

// Enters a scope for its lifetime.
class TTrustedNativeOperationScope {
 public:
  TTrustedNativeOperationScope() { EnterTrustedNativeOperation(); }
  ~TTrustedNativeOperationScope() { LeaveTrustedNativeOperation(); }
  TTrustedNativeOperationScope(const TTrustedNativeOperationScope&) = delete;
  TTrustedNativeOperationScope& operator=(const TTrustedNativeOperationScope&) = delete;
};

class TCommandSubscriberCallbackScope {
 public:
  TCommandSubscriberCallbackScope() { EnterCommandSubscriberCallback(); }
  ~TCommandSubscriberCallbackScope() { LeaveCommandSubscriberCallback(); }
  TCommandSubscriberCallbackScope(const TCommandSubscriberCallbackScope&) = delete;
  TCommandSubscriberCallbackScope& operator=(const TCommandSubscriberCallbackScope&) = delete;
};

// A short summary of one frame.
struct TKktCommandFrameInfo {
  std::int32_t Length = 0;
  std::int32_t CommandCode = -1;  // the first byte, -1 for an empty frame
  std::string HexPrefix;          // the first 32 bytes, upper-case hex
  bool IsEmpty = true;

  bool operator==(const TKktCommandFrameInfo&) const = default;
};

inline constexpr std::size_t kFrameInfoPrefixBytes = 32;

void InitCommandFrameInfo(TKktCommandFrameInfo& Info);
void FillCommandFrameInfo(TKktCommandFrameInfo& Info, const TBytes& Frame);

// One exchange as the subscribers see it; lives for one send and must not be kept.
class TKktDriverCommandContext {
 public:
  TKktDriverCommandContext(TKktDriver* Driver, const TBytes& Request, std::int32_t TimeoutMs,
                           std::shared_ptr<IKktDriverNativeServices> NativeServices);
  void SetRequest(const TBytes& Value);
  void SetResponse(const TBytes& Value);

  TKktDriver* Driver;  // borrowed
  TBytes Request;
  TBytes Response;
  std::int32_t TimeoutMs;
  std::int32_t ResultCode = 0;
  std::string ResultDescription;
  std::shared_ptr<IKktDriverNativeServices> NativeServices;
  TKktCommandFrameInfo RequestInfo;
  TKktCommandFrameInfo ResponseInfo;
};

class IKktDriverCommandSubscriber {
 public:
  virtual ~IKktDriverCommandSubscriber() = default;
  virtual void BeforeSend(TKktDriverCommandContext& Context) = 0;
  virtual void AfterSend(TKktDriverCommandContext& Context) = 0;
};

using TKktDriverCommandSubscriberList = std::vector<std::shared_ptr<IKktDriverCommandSubscriber>>;

std::int32_t GetCommandSubscriberCount();
// Appends every subscriber, in list order, to Target.
void SnapshotCommandSubscribers(TKktDriverCommandSubscriberList& Target);
// Call each subscriber of a snapshot in order; an exception ends the notification
// and reaches the caller.
void NotifyCommandSubscribersBeforeSend(TKktDriverCommandContext& Context);
void NotifyCommandSubscribersAfterSend(TKktDriverCommandContext& Context);

// The server registers no subscriber; these exist for extensions and tests.
void RegisterCommandSubscriber(std::shared_ptr<IKktDriverCommandSubscriber> Subscriber);
void UnregisterCommandSubscriber(const std::shared_ptr<IKktDriverCommandSubscriber>& Subscriber);

}  // namespace vessor
