// What the system's own parser of a dialled IPv4 address makes of a text: the
// reference that the text layer's reading of address literals is held to by its
// tests. Pure (no name look-up, no network); any thread; never raises.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vessor::platform {

// The address in host byte order, read from Text up to its first NUL: POSIX
// inet_aton; Windows inet_addr, which answers 255.255.255.255 as it answers a
// text that is no address, so there that address gives none too.
std::optional<std::uint32_t> SystemReadIpv4Address(const std::string& Text);

}  // namespace vessor::platform
