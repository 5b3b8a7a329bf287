// A device's address read the way the system's own parsers read an address that
// is dialled (inet_aton, and inet_addr on Windows; inet_pton for IPv6), so that
// every spelling of one address names one device, and the emulated driver dials
// every spelling the comparisons take. Pure functions, no name is ever looked up;
// any thread; nothing raises but std::bad_alloc.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vessor::platform {

// One to four numbers split by "." (each decimal, octal after a leading "0",
// hexadecimal after "0x" or "0X"); every number but the last is one byte, and the
// last fills the bytes left: "127.1", "0x7f000001", "2130706433" and "127.0.0.01"
// are all 127.0.0.1. After the last number the text ends (a NUL ends it as it
// ends a C string), or goes on after a C white-space byte (" \t\n\v\f\r"),
// which those parsers stop at, ignoring the rest. The address in host byte order;
// none for a text that is no such literal.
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

// The 16 bytes of an IPv6 address, network order.
using TIpv6Address = std::array<std::uint8_t, 16>;
// An IPv6 literal in the form the system's inet_pton takes: eight groups of one
// to four hexadecimal digits split by ":", one "::" standing for one or more zero
// groups, the last two groups possibly a dotted quad of four decimal numbers up
// to 255 without leading zeros ("::1", "0:0:0:0:0:0:0:1", "::0001",
// "::ffff:127.0.0.1"). Nothing else: no brackets, blanks, NUL or zone ("%lo",
// "%1"), so a zone is never dialled and never names the device without it.
std::optional<TIpv6Address> ReadIpv6Literal(std::string_view Text);

// The address a device address names, one reading for the comparison of targets
// and the driver that dials them: the IPv4 address of ReadHostIpv4Address (which
// takes IPv4-mapped literals), else an IPv6 literal (ReadIpv6Literal), trimmed as
// comparisons trim and bracketed or not ("[::1]"). None for names and anything
// else, which are never looked up.
using THostAddress = std::variant<std::uint32_t, TIpv6Address>;
std::optional<THostAddress> ReadHostAddress(std::string_view Host);
// One text per address: the dotted quad, or the IPv6 text of RFC 5952 (lower-case,
// no leading zeros, the first longest run of two or more zero groups as "::"),
// hexadecimal groups throughout.
std::string HostAddressToText(const THostAddress& Address);

}  // namespace vessor::platform
