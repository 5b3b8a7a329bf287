// Announces qualifying devices on the local network: at a fixed interval one
// UDP datagram per device goes to the broadcast address. The server only sends.
//
// TUdpSearchBroadcaster: Start and Stop are called by the server object from its
// own start and stop (one thread at a time, no lock); BroadcastOnce and
// SendSearchDatagram run on the broadcast thread (tests may call them directly).
// Sending blocks for at most the 1000 ms send time-out per datagram. Socket
// failures are logged, never raised; a failing device list ends the pass.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/foundation/clock.h"
#include "server/runtime/periodic_worker.h"
#include "server/runtime/udp_search_broadcast_info.h"

namespace vessor {

inline constexpr const char* kUdpSearchBroadcastAddress = "255.255.255.255";
inline constexpr std::uint16_t kUdpSearchBroadcastPort = 16327;
inline constexpr std::uint32_t kUdpSearchBroadcastSendTimeoutMs = 1000;

// Appends the devices to announce, in announcement order (the registry's
// GetUdpSearchBroadcastInfos). May raise; reads state only.
using TUdpSearchBroadcastSource = std::function<void(std::vector<TUdpSearchBroadcastInfo>& List)>;

// "KKT SN <serial>; IP <address>; port <port>": the datagram's exact bytes.
std::string FormatUdpSearchPayload(const TUdpSearchBroadcastInfo& Info);

// The pause between passes: 0 or less means the configuration's default
// (3000); values past 2^31-1 are cut to 2^31-1 rather than wrapped to their
// low 32 bits.
std::int32_t NormalizeUdpSearchBroadcastInterval(std::int64_t IntervalMs);

class TUdpSearchBroadcaster;

// The loop: one pass at once, then a pass an interval after the previous one
// ended. A stop request ends the pause at once; a running pass is finished. The
// pause is read again every 200 ms when the clock is not the system clock. Start
// (std::runtime_error when the thread cannot be created), Terminate, WaitFor and
// the destructor are the periodic worker's.
class TUdpSearchBroadcastThread : public TPeriodicWorker {
 public:
  TUdpSearchBroadcastThread(TUdpSearchBroadcaster& Broadcaster, std::int32_t IntervalMs,
                            IClock& Clock);
};

class TUdpSearchBroadcaster {
 public:
  // Source may be empty (no registry: passes send nothing). IntervalMs is the
  // server's 64-bit setting; see NormalizeUdpSearchBroadcastInterval.
  TUdpSearchBroadcaster(TUdpSearchBroadcastSource Source, std::int64_t IntervalMs,
                        std::string DestinationAddress = kUdpSearchBroadcastAddress,
                        std::uint16_t DestinationPort = kUdpSearchBroadcastPort,
                        IClock& Clock = SystemClock());
  ~TUdpSearchBroadcaster();
  TUdpSearchBroadcaster(const TUdpSearchBroadcaster&) = delete;
  TUdpSearchBroadcaster& operator=(const TUdpSearchBroadcaster&) = delete;

  void Start();
  // Waits for the current pass; without a running thread it does nothing.
  void Stop();
  bool IsRunning() const { return Thread != nullptr; }
  std::int32_t IntervalMs() const { return Interval; }

  // One pass: every device of the source, in order. Raises when the source or
  // socket creation fails.
  void BroadcastOnce();
  void SendSearchDatagram(const TUdpSearchBroadcastInfo& Info);

 private:
  TUdpSearchBroadcastSource Source;
  std::unique_ptr<TUdpSearchBroadcastThread> Thread;
  std::int32_t Interval;
  std::string DestinationAddress;
  std::uint16_t DestinationPort;
  IClock& Clock;
};

}  // namespace vessor
