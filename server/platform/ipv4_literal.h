// A device's address read the way the system's own parsers read an address that
// is dialled (inet_aton, and inet_addr on Windows; inet_pton for IPv6), so that
// every spelling of one address names one device, and the emulated driver dials
// every spelling the comparisons take. Pure functions, no name is ever looked up;
// any thread; nothing raises but std::bad_alloc.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vessor::platform {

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

// The IPv4 address a device address names, trimmed as comparisons trim
// (TrimTextView): "localhost" in any letter case (127.0.0.1), an IPv4 literal
// (ReadIpv4Literal), or an IPv4-mapped IPv6 literal in the strict form of the
// system's IPv6 parser, bracketed or not ("::ffff:127.0.0.1",
// "[0:0:0:0:0:ffff:7f00:1]", "::FFFF:7f00:1"). None for any other text: names,
// other IPv6 addresses, a zone ("%eth0").
std::optional<std::uint32_t> ReadHostIpv4Address(std::string_view Host);

}  // namespace vessor::platform
