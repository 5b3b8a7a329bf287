// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include "server/platform/system_ipv4.h"

namespace vessor::platform {

std::optional<std::uint32_t> SystemReadIpv4Address(const std::string& Text) {
  const unsigned long address = ::inet_addr(Text.c_str());
  if (address == INADDR_NONE) return std::nullopt;
  return ntohl(address);
}

}  // namespace vessor::platform
