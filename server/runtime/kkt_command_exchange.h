// One command frame sent to a device and its answer, written once for every kind
// of device (a registered device's runtime, a direct connection): the task record
// of the exchange ("waiting for driver" at 0, "waiting for KKT response" at 50,
// "finished" at 100, then its end), the traffic-log pair around the driver call,
// the time-out a frame gets when the request gives none, and the rule that every
// result but -1 leaves the device connected. A retry or a time-out rule of the
// exchange belongs here. What differs between the kinds (the task id, the access
// checks, whether and how the device is connected first, their log lines) is the
// kind's side of the exchange, IKktCommandExchangeSite.
//
// Threads: any thread; one exchange runs on the calling thread from start to end.
// Blocking: RunKktCommandExchange blocks while the site holds its I/O lock and the
// driver host talks to the device (as long as the driver's time-out allows). It
// takes no lock of its own: the site's members take the kind's locks in the kind's
// order (the I/O lock before the state lock), and only SendOverLink holds one
// across a call back into the exchange.
// Failures: whatever a site member or the driver host raises passes on to the
// caller, after the site has ended the task record (EndCommandTask). A device's
// error is a result, not a failure.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "server/foundation/api_types.h"
#include "server/foundation/clock.h"
#include "server/foundation/logger.h"

namespace vessor {

class TKktDriverThreadHost;

// The time-out of a frame whose request gives none (or one below 1 ms).
inline constexpr std::int32_t kKktCommandDefaultTimeoutMs = 30000;

// The time-out a frame is sent with.
std::int32_t KktCommandTimeoutMs(std::int32_t Requested);

// What the exchange talks through, as the site hands it over under its I/O lock.
struct TKktCommandLink {
  TKktDriverThreadHost& Host;
  ILogLineSink* TrafficLog;         // none: no traffic log
  const TConnectionParams& Params;  // as the traffic log names the device
  IClock* TrafficClock;             // the traffic log's time stamps (none: the system's)
};

// The driver's answer to one frame.
struct TKktCommandOutcome {
  std::int32_t Result = 0;  // the driver host's result; -1: the link is lost
  std::int32_t DriverCode = 0;
  std::string Description;
  bool Connected = false;      // every result but -1
  std::int32_t TimeoutMs = 0;  // the frame's time-out
  std::uint64_t DriverMs = 0;  // the driver host's call
};

// A kind's side of one exchange; an object per exchange, used on the exchange's
// thread only.
class IKktCommandExchangeSite {
 public:
  using TSend = std::function<std::int32_t(const TKktCommandLink& Link)>;

  // The record at "waiting for driver", before the I/O lock: the site gives it its
  // id and publishes it.
  virtual void BeginCommandTask(TTaskStatus& Task) = 0;
  // A later stage of the record.
  virtual void PublishCommandTask(const TTaskStatus& Task) = 0;
  // The record ends: after the last stage, or after a failure at any point from
  // BeginCommandTask on.
  virtual void EndCommandTask(TTaskStatus& Task) = 0;
  // Takes the kind's I/O lock, checks access again (the lock may have changed
  // hands meanwhile), makes the driver ready and connected as the kind's policy
  // says, then calls Send once with its link and returns what Send returns, still
  // holding the lock.
  virtual std::int32_t SendOverLink(const TSend& Send) = 0;
  // After the driver answered, under the I/O lock: the kind records the connected
  // state (Outcome.Connected) and writes its own log lines.
  virtual void RecordCommandOutcome(const TBytes& Tx, const TBytes& Rx,
                                    const TKktCommandOutcome& Outcome) = 0;

 protected:
  ~IKktCommandExchangeSite() = default;
};

// Sends Tx and leaves the answer in Rx; returns the driver's result. The task
// record's times come from Clock. Description, when given, gets this exchange's
// own result description.
std::int32_t RunKktCommandExchange(IKktCommandExchangeSite& Site, IClock& Clock, const TBytes& Tx,
                                   TBytes& Rx, std::int32_t TimeoutMs,
                                   std::string* Description = nullptr);

}  // namespace vessor
