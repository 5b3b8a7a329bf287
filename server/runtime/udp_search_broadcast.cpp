/*
 * Runs a periodic worker that asks a callback for the current device list and sends one text
 * datagram per device. The worker thread calls back into the broadcaster that owns it, so the
 * broadcaster has to outlive the thread; stopping joins it first. Each datagram gets its own
 * socket and its own short event loop, so nothing carries over from one send to the next. A failed
 * send costs one device its announcement, while an exception ends the whole pass and reaches the
 * worker's error callback.
 */
#include "server/runtime/udp_search_broadcast.h"

// Asio 1.74 uses std::exchange without including <utility> itself.
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>

#include <algorithm>
#include <chrono>
#include <limits>
#include <stdexcept>

#include "server/foundation/config.h"
#include "server/foundation/logger.h"

namespace vessor {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {
constexpr std::uint32_t kSleepSliceMs = 200;

std::string SocketErrorText(const boost::system::error_code& Error) {
  return "socket_error=" + std::to_string(Error.value()) + ", socket_error_desc=" + Error.message();
}
}  // namespace

std::string FormatUdpSearchPayload(const TUdpSearchBroadcastInfo& Info) {
  return "KKT SN " + Info.SerialNumber + "; IP " + Info.IpAddress + "; port " +
         std::to_string(Info.Port);
}

std::int32_t NormalizeUdpSearchBroadcastInterval(std::int64_t IntervalMs) {
  if (IntervalMs <= 0) IntervalMs = BuiltInConfigDefaults().UdpSearchBroadcastIntervalMs;
  // The minimum is taken in 64 bits, before narrowing: 3000000000 becomes 2147483647, where a bare
  // cast would give -1294967296.
  return static_cast<std::int32_t>(
      std::min<std::int64_t>(IntervalMs, std::numeric_limits<std::int32_t>::max()));
}

// ---------------------------------------------------------------------------

TUdpSearchBroadcastThread::TUdpSearchBroadcastThread(TUdpSearchBroadcaster& Broadcaster,
                                                     std::int32_t IntervalMs, IClock& Clock)
    : TPeriodicWorker([&Broadcaster] { Broadcaster.BroadcastOnce(); },
                      [IntervalMs] { return std::int64_t{IntervalMs}; },
                      [](const std::exception* Error) {
                        // Error may be null, and what() must not be called then.
                        LogWarn(std::string("UDP search broadcast iteration failed: ") +
                                (Error ? Error->what() : "unknown error"));
                      },
                      {.TickAtStart = true, .Clock = &Clock, .SliceMs = kSleepSliceMs}) {}

// ---------------------------------------------------------------------------

TUdpSearchBroadcaster::TUdpSearchBroadcaster(TUdpSearchBroadcastSource Source,
                                             std::int64_t IntervalMs,
                                             std::string DestinationAddress,
                                             std::uint16_t DestinationPort, IClock& Clock)
    : Source(std::move(Source)),
      Interval(NormalizeUdpSearchBroadcastInterval(IntervalMs)),
      DestinationAddress(std::move(DestinationAddress)),
      DestinationPort(DestinationPort),
      Clock(Clock) {}

// The join has to come before member destruction: DestinationAddress is declared after Thread, so
// it would be destroyed while a pass could still read it.
TUdpSearchBroadcaster::~TUdpSearchBroadcaster() {
  Stop();
}

void TUdpSearchBroadcaster::Start() {
  if (Thread) return;
  auto thread = std::make_unique<TUdpSearchBroadcastThread>(*this, Interval, Clock);
  thread->Start();
  // Stored only once the thread has started, so a throwing start leaves IsRunning false and Start
  // can be called again.
  Thread = std::move(thread);
  LogInfo("UDP search broadcast started: port=" + std::to_string(DestinationPort) +
          ", interval_ms=" + std::to_string(Interval));
}

void TUdpSearchBroadcaster::Stop() {
  if (!Thread) return;
  LogInfo("Stopping UDP search broadcast");
  // Terminate must precede WaitFor, since the loop has no other reason to end.
  Thread->Terminate();
  Thread->WaitFor();
  Thread.reset();
  LogInfo("UDP search broadcast stopped");
}

void TUdpSearchBroadcaster::BroadcastOnce() {
  if (!Source) return;
  std::vector<TUdpSearchBroadcastInfo> list;
  Source(list);
  for (const TUdpSearchBroadcastInfo& info : list) SendSearchDatagram(info);
}

void TUdpSearchBroadcaster::SendSearchDatagram(const TUdpSearchBroadcastInfo& Info) {
  const std::string payload = FormatUdpSearchPayload(Info);
  const std::string device =
      "kkt_id=" + Info.KktId + ", ip=" + Info.IpAddress + ", port=" + std::to_string(Info.Port);

  asio::io_context io;
  udp::socket socket(io);
  boost::system::error_code error;
  socket.open(udp::v4(), error);
  if (error) throw std::runtime_error("Failed to create UDP socket: " + error.message());

  udp::endpoint destination;
  // Without this option the system refuses sends to a broadcast address.
  socket.set_option(asio::socket_base::broadcast(true), error);
  if (!error) {
    const asio::ip::address_v4 address = asio::ip::make_address_v4(DestinationAddress, error);
    if (!error) destination = udp::endpoint(address, DestinationPort);
  }
  if (error) {
    LogWarn("UDP search broadcast connect failed: " + device + ", " + SocketErrorText(error));
    return;
  }

  // The send time-out: a send that has not completed by then is abandoned.
  bool done = false;
  // The buffer refers to payload without copying it, and the handler writes to locals by
  // reference, so this function must not return while the send is pending.
  socket.async_send_to(asio::buffer(payload), destination,
                       [&](const boost::system::error_code& Result, std::size_t) {
                         error = Result;
                         done = true;
                       });
  // Returns as soon as the handler has run, because no other work is queued; the time-out is only
  // the upper limit.
  io.run_for(std::chrono::milliseconds(kUdpSearchBroadcastSendTimeoutMs));
  if (!done) {
    boost::system::error_code ignored;
    // Closing cancels the send, and the second run lets its handler finish while the locals still
    // exist.
    socket.close(ignored);
    io.restart();
    io.run();
    // Set after the run, because the handler has just overwritten error with its own result.
    error = asio::error::timed_out;
  }
  if (error) {
    LogWarn("UDP search broadcast send failed: " + device +
            ", bytes=" + std::to_string(payload.size()) + ", " + SocketErrorText(error));
    return;
  }
  LogDebugEvent("udp_search_broadcast.sent",
                "kkt_id=" + Info.KktId + ", serial=" + Info.SerialNumber +
                    ", ip=" + Info.IpAddress + ", port=" + std::to_string(Info.Port) +
                    ", bytes=" + std::to_string(payload.size()));
}

}  // namespace vessor
