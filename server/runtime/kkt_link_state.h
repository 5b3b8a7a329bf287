// The state of one device's link as its traffic log's markers follow it, written
// once for every kind of device (a registered device's runtime, a direct
// connection): untracked until the device is first seen up, then up or lost. A
// device never seen up is never lost, so it gets no marker. The owner records each
// connected-state update here and writes the marker the update returns.
//
// Threads: none of its own; the owner keeps it under its state lock.
// Blocking: never. Failures: none.
#pragma once

#include <cstdint>
#include <optional>

namespace vessor {

// The traffic-log marker an update calls for.
enum class TKktLinkMarker { None, Lost, Restored };

class TKktLinkState {
 public:
  // A tracked update (a connect, a connection check, a command, an automatic
  // connection): connected makes the link up (Restored when it was lost); not
  // connected makes an up link lost (Lost), and leaves an untracked one untracked.
  TKktLinkMarker Note(bool Connected);
  // An update that does not track the link (a disconnect, a stop, a firmware
  // connection change): untracked again, without a marker.
  void Untrack() { State = TState::Untracked; }

 private:
  enum class TState : std::uint8_t { Untracked, Up, Lost };
  TState State = TState::Untracked;
};

// A marker's traffic-log line: "E" "CONNECTION LOST", "I" "CONNECTION RESTORED".
struct TKktLinkMarkerLine {
  const char* Level;
  const char* Text;
};

// None for TKktLinkMarker::None.
std::optional<TKktLinkMarkerLine> KktLinkMarkerLine(TKktLinkMarker Marker);

}  // namespace vessor
