#include "server/runtime/kkt_link_state.h"

#include <gtest/gtest.h>

#include <string>

namespace vessor {
namespace {

// Each step is an update ('+' connected, '-' not connected, '0' untracked) and the
// marker it calls for ('.' none, 'L' lost, 'R' restored).
TEST(KktLinkStateTest, MarkersFollowTheUpdates) {
  struct TCase {
    const char* Name;
    const char* Updates;
    const char* Markers;
  } cases[] = {
      {"a device never seen up is never lost", "--", ".."},
      {"up, lost, restored", "+-+", ".LR"},
      {"a repeated update changes nothing", "++--++", "..L.R."},
      {"an untracked update forgets a lost link", "+-0+", ".L.."},
      {"an untracked update forgets an up link", "+0-", "..."},
      {"after an untracked update the link is tracked again", "+0+-+", "...LR"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TKktLinkState state;
    std::string markers;
    for (const char* u = c.Updates; *u != 0; ++u) {
      TKktLinkMarker m = TKktLinkMarker::None;
      if (*u == '0')
        state.Untrack();
      else
        m = state.Note(*u == '+');
      markers += m == TKktLinkMarker::Lost ? 'L' : m == TKktLinkMarker::Restored ? 'R' : '.';
    }
    EXPECT_EQ(markers, c.Markers);
  }
}

}  // namespace
}  // namespace vessor
