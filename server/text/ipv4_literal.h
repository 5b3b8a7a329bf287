// An IPv4 literal read the way the system's own parsers read an address that is
// dialled (inet_aton, and inet_addr on Windows), so that every spelling of one
// address names one device. Pure functions; any thread; nothing raises but
// std::bad_alloc.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vessor {

// One to four numbers split by "." (each decimal, octal after a leading "0",
// hexadecimal after "0x" or "0X"); every number but the last is one byte, and the
// last fills the bytes left: "127.1", "0x7f000001", "2130706433" and "127.0.0.01"
// are all 127.0.0.1. After the last number the text ends (a NUL ends it as it
// ends a C string), or goes on after a C white-space byte (" \t\n\v\f\r"),
// which those parsers stop at, ignoring the rest. The address in host byte order; none for a text
// that is no such literal.
std::optional<std::uint32_t> ReadIpv4Literal(std::string_view Text);
// "a.b.c.d" in decimal.
std::string Ipv4ToDottedQuad(std::uint32_t Address);

}  // namespace vessor
