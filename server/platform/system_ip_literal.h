// What the system's own parsers of a dialled address make of a text: the
// reference that the reading of address literals (ip_literal.h) is held to by
// its tests. Pure (no name look-up, no network); any thread; never raises.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace vessor::platform {

// The address in host byte order, read from Text up to its first NUL: POSIX
// inet_aton; Windows inet_addr, which answers 255.255.255.255 as it answers a
// text that is no address, so there that address gives none too.
std::optional<std::uint32_t> SystemReadIpv4Address(const std::string& Text);
// The 16 bytes of an IPv6 literal (no brackets, no zone), read by the system's
// inet_pton: the reference of the IPv6 reading.
std::optional<std::array<std::uint8_t, 16>> SystemReadIpv6Address(const std::string& Text);
// Whether that parser takes the standard text forms and nothing more (glibc's
// does), so that a reading can be held to it both ways; the Windows one, as Wine
// has it at least, takes some more (leading zeros in a dotted quad, say).
bool SystemIpv6ParserTakesOnlyStandardForms();

}  // namespace vessor::platform
