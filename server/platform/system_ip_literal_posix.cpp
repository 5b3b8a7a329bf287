/*
 * Hands the text to the C library's inet_aton and inet_pton and turns their status codes into a
 * filled or empty optional.
 */
#include <arpa/inet.h>
#include <netinet/in.h>

#include "server/platform/system_ip_literal.h"

namespace vessor::platform {

std::optional<std::uint32_t> SystemReadIpv4Address(const std::string& Text) {
  in_addr address{};
  if (::inet_aton(Text.c_str(), &address) == 0) return std::nullopt;
  return ntohl(address.s_addr);
}

std::optional<std::array<std::uint8_t, 16>> SystemReadIpv6Address(const std::string& Text) {
  std::array<std::uint8_t, 16> bytes{};
  // Only 1 means success: 0 is a text that is no address.
  if (::inet_pton(AF_INET6, Text.c_str(), bytes.data()) != 1) return std::nullopt;
  return bytes;
}

bool SystemIpv6ParserTakesOnlyStandardForms() {
  return true;
}

}  // namespace vessor::platform
