/*
 * Turns each tracked link update into at most one traffic-log marker, and a marker into the level
 * and text of its log line.
 */
#include "server/runtime/kkt_link_state.h"

namespace vessor {

TKktLinkMarker TKktLinkState::Note(bool Connected) {
  if (Connected) {
    const bool wasLost = State == TState::Lost;
    State = TState::Up;
    return wasLost ? TKktLinkMarker::Restored : TKktLinkMarker::None;
  }
  // Only an up link can be lost: updates +, -, - give None, Lost, None.
  if (State != TState::Up) return TKktLinkMarker::None;
  State = TState::Lost;
  return TKktLinkMarker::Lost;
}

std::optional<TKktLinkMarkerLine> KktLinkMarkerLine(TKktLinkMarker Marker) {
  switch (Marker) {
    case TKktLinkMarker::Lost:
      return TKktLinkMarkerLine{"E", "CONNECTION LOST"};
    case TKktLinkMarker::Restored:
      return TKktLinkMarkerLine{"I", "CONNECTION RESTORED"};
    default:
      return std::nullopt;
  }
}

}  // namespace vessor
