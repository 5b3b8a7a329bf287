/*
 * Both calls answer locally: a fresh array, or 0 after one clock sleep, whatever file name is
 * passed.
 */
#include "server/runtime/updates.h"

namespace vessor {

namespace {
constexpr std::uint32_t kServerUpdateStubMs = 1000;
}  // namespace

TJson TUpdateServerClient::GetUpdateList() {
  return TJson::array();
}

std::int32_t TUpdateServerClient::ApplyServerUpdate(const std::string&) {
  Clock.SleepMs(kServerUpdateStubMs);
  return 0;
}

}  // namespace vessor
