// The server's update-server client. There is no update server yet: the list
// is always empty and applying an update only waits a second. Any thread; one
// call at a time per object is enough for the task manager, which calls it from
// its scheduler thread only.
#pragma once

#include <cstdint>
#include <string>

#include "server/foundation/clock.h"
#include "server/foundation/json_utils.h"

namespace vessor {

class TUpdateServerClient {
 public:
  explicit TUpdateServerClient(IClock& Clock = SystemClock()) : Clock(Clock) {}
  virtual ~TUpdateServerClient() = default;
  TUpdateServerClient(const TUpdateServerClient&) = delete;
  TUpdateServerClient& operator=(const TUpdateServerClient&) = delete;

  // A new, empty JSON array. Never raises.
  virtual TJson GetUpdateList();
  // Waits 1000 ms of the clock and returns 0. Never raises.
  virtual std::int32_t ApplyServerUpdate(const std::string& FileName);

 private:
  IClock& Clock;
};

}  // namespace vessor
