/*
 * Turns address texts into IPv4 or IPv6 values and back, so that different spellings can be
 * compared as one address. ReadHostAddress tries the IPv4 readings first, which also take mapped
 * IPv6 texts, and falls back to the 16-byte form. The IPv6 reader splits a text at "::", collects
 * 16-bit groups on both sides and joins them with zeros between. HostAddressToText writes either
 * kind of value back as text. No state is kept between calls, and a text that cannot be read gives
 * an empty optional.
 */
#include "server/platform/ip_literal.h"

#include <array>

#include "server/platform/ascii.h"

namespace vessor::platform {

namespace {

bool IsDecimalDigit(char C) {
  return C >= '0' && C <= '9';
}

// Unlike std::isspace, this does not depend on the locale, and a negative char is a valid
// argument.
bool IsCSpace(char C) {
  return C == ' ' || C == '\t' || C == '\n' || C == '\v' || C == '\f' || C == '\r';
}

}  // namespace

std::optional<std::uint32_t> ReadIpv4Literal(std::string_view Text) {
  // The largest value of the last number after 0, 1, 2 or 3 leading bytes.
  static constexpr std::uint64_t kLastMax[4] = {0xFFFFFFFF, 0xFFFFFF, 0xFFFF, 0xFF};
  std::uint32_t bytes = 0;
  std::size_t leading = 0;
  std::size_t i = 0;
  // A position past the end reads as NUL, so the scan below needs no bounds checks of its own.
  auto at = [&](std::size_t k) { return k < Text.size() ? Text[k] : '\0'; };
  for (;;) {
    // Each number starts with a digit: no sign, no blank.
    if (!IsDecimalDigit(at(i))) return std::nullopt;
    unsigned base = 10;
    // The zero is consumed here, so "0" alone leaves value at 0, and "08" stops at the 8, which is
    // then refused because it neither ends the text nor is white space.
    if (at(i) == '0') {
      base = 8;
      ++i;
      if (at(i) == 'x' || at(i) == 'X') {
        // "0x" with no hexadecimal digit after it reads as "0" followed by an "x".
        if (HexDigitValue(at(i + 1)) < 0) return std::nullopt;
        base = 16;
        ++i;
      }
    }
    std::uint64_t value = 0;
    for (;; ++i) {
      const char c = at(i);
      int digit = -1;
      if (base == 16)
        digit = HexDigitValue(c);
      else if (IsDecimalDigit(c) && static_cast<unsigned>(c - '0') < base)
        digit = c - '0';
      if (digit < 0) break;
      value = value * base + static_cast<unsigned>(digit);
      // Checking after each digit keeps value within 32 bits before the next multiplication, so
      // the 64-bit arithmetic cannot wrap however many digits follow.
      if (value > 0xFFFFFFFF) return std::nullopt;
    }
    if (at(i) != '.') {
      // A NUL ends the text as it ends a C string.
      if (i < Text.size() && Text[i] != '\0' && !IsCSpace(Text[i])) return std::nullopt;
      // In "1.256" one byte is already placed, so 256 is tested against 0xFFFFFF and the result is
      // 0x01000000 | 0x100 = 0x01000100.
      if (value > kLastMax[leading]) return std::nullopt;
      return bytes | static_cast<std::uint32_t>(value);
    }
    // With three bytes placed this was the fourth number, so a dot after it is refused, as in
    // "1.2.3.4.".
    if (leading == 3 || value > 0xFF) return std::nullopt;
    bytes |= static_cast<std::uint32_t>(value) << (8 * (3 - leading));
    ++leading;
    ++i;
  }
}

std::string Ipv4ToDottedQuad(std::uint32_t Address) {
  std::string out;
  // The highest byte comes first: 0x7F000001 gives 127, 0, 0 and 1.
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out.push_back('.');
    out += std::to_string((Address >> shift) & 0xFF);
  }
  return out;
}

namespace {

// "a.b.c.d" with four decimal numbers of at most 255 and no leading zero, the
// only IPv4 form an IPv6 literal may end in.
std::optional<std::uint32_t> ReadStrictDottedQuad(std::string_view Text) {
  std::uint32_t address = 0;
  std::size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= Text.size() || Text[i] != '.') return std::nullopt;
      ++i;
    }
    const std::size_t start = i;
    std::uint32_t value = 0;
    // Stopping after three digits keeps value at 999 or less. A fourth digit stays at i and fails
    // the test for the next dot or for the end of the text.
    while (i < Text.size() && IsDecimalDigit(Text[i]) && i - start < 3)
      value = value * 10 + static_cast<std::uint32_t>(Text[i++] - '0');
    if (i == start || value > 255 || (Text[start] == '0' && i - start > 1)) return std::nullopt;
    address = (address << 8) | value;
  }
  if (i != Text.size()) return std::nullopt;
  return address;
}

// Appends the 16-bit groups of one side of "::" to Groups; false for a text that
// is no list of groups. Only the last side may end in a dotted quad.
bool ReadIpv6Groups(std::string_view Text, bool MayEndInIpv4, std::array<std::uint16_t, 8>& Groups,
                    std::size_t& Count) {
  // An empty side is valid next to "::", as in "::1". A wholly empty text also passes here and is
  // refused by the caller, which then needs eight groups.
  if (Text.empty()) return true;
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = Text.find(':', start);
    const std::string_view piece = Text.substr(
        start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    if (colon == std::string_view::npos && MayEndInIpv4 &&
        piece.find('.') != std::string_view::npos) {
      const auto v4 = ReadStrictDottedQuad(piece);
      if (!v4 || Count + 2 > Groups.size()) return false;
      Groups[Count++] = static_cast<std::uint16_t>(*v4 >> 16);
      Groups[Count++] = static_cast<std::uint16_t>(*v4 & 0xFFFF);
      return true;
    }
    // An empty piece comes from a stray colon, as in "1:" or ":1". The limit of four digits keeps
    // value within 16 bits, and the count test keeps the write below inside Groups.
    if (piece.empty() || piece.size() > 4 || Count == Groups.size()) return false;
    std::uint16_t value = 0;
    for (char c : piece) {
      const int digit = HexDigitValue(c);
      if (digit < 0) return false;
      value = static_cast<std::uint16_t>(value * 16 + digit);
    }
    Groups[Count++] = value;
    if (colon == std::string_view::npos) return true;
    start = colon + 1;
  }
}

// A text without its brackets, when it has a pair around it.
std::string_view Unbracketed(std::string_view Host) {
  // Just one pair is removed, so "[[::1]]" keeps its inner brackets and the IPv6 reader refuses
  // it.
  if (Host.size() > 2 && Host.front() == '[' && Host.back() == ']')
    return Host.substr(1, Host.size() - 2);
  return Host;
}

// The IPv4 address of an IPv4-mapped IPv6 literal (::ffff:a.b.c.d).
std::optional<std::uint32_t> ReadIpv4MappedIpv6(std::string_view Text) {
  const auto bytes = ReadIpv6Literal(Text);
  if (!bytes) return std::nullopt;
  for (std::size_t i = 0; i < 10; ++i)
    if ((*bytes)[i] != 0) return std::nullopt;
  if ((*bytes)[10] != 0xFF || (*bytes)[11] != 0xFF) return std::nullopt;
  return (std::uint32_t{(*bytes)[12]} << 24) | (std::uint32_t{(*bytes)[13]} << 16) |
         (std::uint32_t{(*bytes)[14]} << 8) | (*bytes)[15];
}

}  // namespace

std::optional<std::uint32_t> ReadHostIpv4Address(std::string_view Host) {
  const std::string_view host = TrimTextView(Host);
  if (EqualsNoCase(host, "localhost")) return 0x7F000001;
  if (const auto address = ReadIpv4Literal(host)) return address;
  return ReadIpv4MappedIpv6(Unbracketed(host));
}

std::optional<TIpv6Address> ReadIpv6Literal(std::string_view Text) {
  std::array<std::uint16_t, 8> head{}, tail{};
  std::size_t headCount = 0, tailCount = 0;
  const std::size_t gap = Text.find("::");
  if (gap == std::string_view::npos) {
    if (!ReadIpv6Groups(Text, true, head, headCount) || headCount != 8) return std::nullopt;
  } else {
    const std::string_view after = Text.substr(gap + 2);
    // In ":::" the rest is a single colon, which passes this test but is refused by ReadIpv6Groups
    // as an empty piece.
    if (after.find("::") != std::string_view::npos) return std::nullopt;
    // "::" stands for at least one zero group.
    if (!ReadIpv6Groups(Text.substr(0, gap), false, head, headCount) ||
        !ReadIpv6Groups(after, true, tail, tailCount) || headCount + tailCount > 7)
      return std::nullopt;
  }
  std::array<std::uint16_t, 8> groups{};
  for (std::size_t i = 0; i < headCount; ++i) groups[i] = head[i];
  // The tail is aligned to the end and the untouched middle stays zero: "2001:db8::1" puts its
  // head in groups 0 and 1 and its tail in group 7.
  for (std::size_t i = 0; i < tailCount; ++i) groups[8 - tailCount + i] = tail[i];
  TIpv6Address bytes{};
  for (std::size_t i = 0; i < 8; ++i) {
    bytes[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
    bytes[2 * i + 1] = static_cast<std::uint8_t>(groups[i] & 0xFF);
  }
  return bytes;
}

std::optional<THostAddress> ReadHostAddress(std::string_view Host) {
  if (const auto v4 = ReadHostIpv4Address(Host)) return THostAddress(*v4);
  if (const auto v6 = ReadIpv6Literal(Unbracketed(TrimTextView(Host)))) return THostAddress(*v6);
  return std::nullopt;
}

std::string HostAddressToText(const THostAddress& Address) {
  if (const auto* v4 = std::get_if<std::uint32_t>(&Address)) return Ipv4ToDottedQuad(*v4);
  const TIpv6Address& bytes = std::get<TIpv6Address>(Address);
  std::array<std::uint16_t, 8> groups{};
  for (std::size_t i = 0; i < 8; ++i)
    groups[i] = static_cast<std::uint16_t>((bytes[2 * i] << 8) | bytes[2 * i + 1]);
  // The first longest run of two or more zero groups.
  std::size_t runStart = 8, runLength = 0;
  for (std::size_t i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // The strict comparison keeps the earlier of two equal runs, so 2001:db8:0:0:1:0:0:1 becomes
    // 2001:db8::1:0:0:1.
    if (j - i > runLength && j - i >= 2) {
      runStart = i;
      runLength = j - i;
    }
    i = j;
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    // Without a run to shorten runStart is still 8, which i never equals inside the loop.
    if (i == runStart) {
      out += "::";
      // This leaves i on the last group of the run, and the loop's own increment steps past it.
      i += runLength - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out.push_back(':');
    bool leading = true;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (groups[i] >> shift) & 0xF;
      // The last digit is written even when it is zero, so a zero group outside the run appears as
      // "0".
      if (leading && digit == 0 && shift > 0) continue;
      leading = false;
      out.push_back(kDigits[digit]);
    }
  }
  return out;
}

}  // namespace vessor::platform
