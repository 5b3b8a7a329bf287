// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

#include "server/platform/system_ip_literal.h"

namespace vessor::platform {

std::optional<std::uint32_t> SystemReadIpv4Address(const std::string& Text) {
  const unsigned long address = ::inet_addr(Text.c_str());
  if (address == INADDR_NONE) return std::nullopt;
  return ntohl(address);
}

std::optional<std::array<std::uint8_t, 16>> SystemReadIpv6Address(const std::string& Text) {
  std::array<std::uint8_t, 16> bytes{};
  // Only 1 means parsed; 0 is a malformed text.
  if (::inet_pton(AF_INET6, Text.c_str(), bytes.data()) != 1) return std::nullopt;
  return bytes;
}

bool SystemIpv6ParserTakesOnlyStandardForms() {
  return false;
}

}  // namespace vessor::platform
