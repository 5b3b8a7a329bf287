#include "server/platform/ip_literal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

#include <random>
#include <string>

#include "server/platform/system_ip_literal.h"

namespace vessor::platform {
namespace {

// Windows' inet_addr answers the all-ones address as it answers a failure, and
// reads a text of blanks alone as 0.0.0.0; addresses are trimmed before they are
// read, so no such text comes here.
// An IPv6 text (it holds a ":", so it is no IPv4 literal and no "localhost",
// and has no brackets or blanks): an IPv4 address read from it is one the
// system's IPv6 parser reads it as, IPv4-mapped. Only that way round: parsers
// differ in what else they take (Wine's reads "::ffff:127.0.0.01", glibc's
// does not), and taking less leaves a spelling apart, never one device under
// another's name.
void ExpectMappedOnlyWhereTheSystemReadsIt(const std::string& Text) {
  const std::optional<std::uint32_t> ours = ReadHostIpv4Address(Text);
  if (!ours) return;
  std::optional<std::uint32_t> system;
  if (const auto bytes = SystemReadIpv6Address(Text)) {
    const std::uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::equal(prefix, prefix + 12, bytes->begin()))
      system = (std::uint32_t{(*bytes)[12]} << 24) | (std::uint32_t{(*bytes)[13]} << 16) |
               (std::uint32_t{(*bytes)[14]} << 8) | (*bytes)[15];
  }
  ASSERT_EQ(ours, system) << '"' << Text << '"';
}

void ExpectAsTheSystemReads(const std::string& Text) {
  const std::optional<std::uint32_t> ours = ReadIpv4Literal(Text);
  const std::optional<std::uint32_t> system = SystemReadIpv4Address(Text);
  if (!system && ours == 0xFFFFFFFFu) return;
  if (Text.find_first_not_of(" \t") == std::string::npos) return;
  ASSERT_EQ(ours, system) << '"' << Text << '"';
}

TEST(Ipv4LiteralTest, ReadsAsTheSystemReadsADialledAddress) {
  const struct {
    std::string Text;
    std::optional<std::uint32_t> Address;
  } cases[] = {
      {"127.0.0.1", 0x7F000001},
      {"127.1", 0x7F000001},
      {"127.0.1", 0x7F000001},
      {"0x7f000001", 0x7F000001},
      {"0X7F000001", 0x7F000001},
      {"2130706433", 0x7F000001},
      {"017700000001", 0x7F000001},
      {"127.0.0.01", 0x7F000001},
      {"0x7f.1", 0x7F000001},
      {"0177.0.0.1", 0x7F000001},
      {"127.0.0.1 trailing", 0x7F000001},
      {"127.0.0.1\t", 0x7F000001},
      {"010.0.0.1", 0x08000001},
      {"1.256", 0x01000100},
      {"1.2.65535", 0x0102FFFF},
      {"0", 0},
      {"00", 0},
      {"0x00000000ff", 0xFF},
      {"4294967295", 0xFFFFFFFF},
      {"255.255.255.255", 0xFFFFFFFF},
      {"", std::nullopt},
      {" ", std::nullopt},
      {" 127.0.0.1", std::nullopt},
      {"127.0.0.1x", std::nullopt},
      {"127.0.0.1.", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"1..2", std::nullopt},
      {"1.", std::nullopt},
      {"08", std::nullopt},
      {"09.1", std::nullopt},
      {"0x", std::nullopt},
      {"0x.1", std::nullopt},
      {"1.0x", std::nullopt},
      {"+1", std::nullopt},
      {"-1", std::nullopt},
      {"1.2.65536", std::nullopt},
      {"1.2.3.256", std::nullopt},
      {"1.2.3.0400", std::nullopt},
      {"256.1", std::nullopt},
      {"4294967296", std::nullopt},
      {"0xFFFFFFFFF", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"localhost", std::nullopt},
      {"::1", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReadIpv4Literal(c.Text), c.Address) << '"' << c.Text << '"';
    ExpectAsTheSystemReads(c.Text);
  }
  // A NUL ends the text as it ends the C string the system reads.
  EXPECT_EQ(ReadIpv4Literal(std::string("127.1\0x", 7)), 0x7F000001u);
}

TEST(Ipv4LiteralTest, AgreesWithTheSystemOnRandomTexts) {
  std::mt19937 rng(127001);
  const char alphabet[] = "0123456789.xXaAfFgG .\t0017";
  for (int n = 0; n < 200000; ++n) {
    std::string text(1 + rng() % 14, '\0');
    for (char& ch : text) ch = alphabet[rng() % (sizeof alphabet - 1)];
    ExpectAsTheSystemReads(text);
    if (HasFatalFailure()) return;
  }
}

TEST(Ipv4LiteralTest, HostsNameTheirIpv4AddressInEverySpelling) {
  const struct {
    std::string Text;
    std::optional<std::uint32_t> Address;
  } cases[] = {
      {"127.0.0.1", 0x7F000001},
      {" 127.1\t", 0x7F000001},
      {"0x7f000001", 0x7F000001},
      {"localhost", 0x7F000001},
      {"LOCALHOST", 0x7F000001},
      {" LocalHost ", 0x7F000001},
      {"::ffff:127.0.0.1", 0x7F000001},
      {"[::ffff:127.0.0.1]", 0x7F000001},
      {"::FFFF:127.0.0.1", 0x7F000001},
      {"0:0:0:0:0:ffff:7f00:1", 0x7F000001},
      {"[0:0:0:0:0:ffff:7f00:1]", 0x7F000001},
      {"::ffff:7f00:1", 0x7F000001},
      {"0::ffff:7F00:0001", 0x7F000001},
      {"0000:0000:0000:0000:0000:ffff:127.0.0.1", 0x7F000001},
      {"::ffff:203.0.113.9", 0xCB007109},
      {"::ffff:0:0", 0},
      // Not IPv4-mapped, or not in the form the system's IPv6 parser takes.
      {"::1", std::nullopt},
      {"[::1]", std::nullopt},
      {"::", std::nullopt},
      {"::127.0.0.1", std::nullopt},
      {"::fffe:127.0.0.1", std::nullopt},
      {"1::ffff:127.0.0.1", std::nullopt},
      {"::ffff:127.1", std::nullopt},
      {"::ffff:127.0.0.01", std::nullopt},
      {"::ffff:127.0.0.256", std::nullopt},
      {"::ffff:127.0.0.1.5", std::nullopt},
      {"::ffff:0x7f000001", std::nullopt},
      {"::ffff:127.0.0.1:0", std::nullopt},
      {"::ffff:127.0.0.1%eth0", std::nullopt},
      {"::ffff::127.0.0.1", std::nullopt},
      {":::ffff:127.0.0.1", std::nullopt},
      {":ffff:127.0.0.1", std::nullopt},
      {"0:0:0:0:0:ffff:7f00", std::nullopt},
      {"0:0:0:0:0:0:ffff:7f00:1", std::nullopt},
      {"0:0:0:0:0:ffff:7f00:1::", std::nullopt},
      {"::ffff:07f00:1", std::nullopt},
      {"::ffff:7g00:1", std::nullopt},
      {"[::ffff:127.0.0.1", std::nullopt},
      {"::ffff:127.0.0.1]", std::nullopt},
      {"[[::ffff:127.0.0.1]]", std::nullopt},
      {"127.0.0.1.localhost", std::nullopt},
      {"localhost.", std::nullopt},
      {"example.test", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReadHostIpv4Address(c.Text), c.Address) << '"' << c.Text << '"';
    if (c.Text.find(':') != std::string::npos && c.Text.find_first_of("[] ") == std::string::npos)
      ExpectMappedOnlyWhereTheSystemReadsIt(c.Text);
  }
}

TEST(Ipv4LiteralTest, MappedAddressesAreOnesTheSystemReadsOnRandomTexts) {
  std::mt19937 rng(65535);
  // Heads of mapped addresses and pieces that end them well or nearly: about one
  // text in twenty is a mapped address, as many again another address.
  const char* const heads[] = {"::ffff:", "0:0:0:0:0:ffff:", "0::FFFF:", "::ffff:127.0.",
                               "::ffff:7f00:"};
  const char* const pieces[] = {"0.1", "1",  "0", ".1",    "01", "256", "7f00",
                                ":",   "::", ".", "00001", "g",  "%"};
  for (int n = 0; n < 100000; ++n) {
    std::string text = heads[rng() % std::size(heads)];
    for (std::uint32_t k = 1 + rng() % 3; k > 0; --k) text += pieces[rng() % std::size(pieces)];
    ExpectMappedOnlyWhereTheSystemReadsIt(text);
    if (HasFatalFailure()) return;
  }
}

// The system's parser reads what ours reads, as the same address; where it takes
// only the standard forms (glibc), it also refuses what ours refuses.
void ExpectIpv6AsTheSystemReads(const std::string& Text) {
  const std::optional<TIpv6Address> ours = ReadIpv6Literal(Text);
  const auto system = SystemReadIpv6Address(Text);
  if (ours || SystemIpv6ParserTakesOnlyStandardForms()) {
    ASSERT_EQ(ours, system) << '"' << Text << '"';
  }
}

TEST(Ipv6LiteralTest, ReadsAsTheSystemsParser) {
  const struct {
    std::string Text;
    std::optional<std::string> Address;  // in its one text
  } cases[] = {
      // The spellings of the loopback address.
      {"::1", "::1"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"::0:1", "::1"},
      {"0::1", "::1"},
      {"0::0:1", "::1"},
      {"0000:0000:0000:0000:0000:0000:0000:0001", "::1"},
      {"::0001", "::1"},
      {"0:0:0:0:0:0::1", "::1"},
      {"::0.0.0.1", "::1"},
      {"0:0:0:0:0:0:0.0.0.1", "::1"},
      // Others, in the text comparisons use.
      {"::", "::"},
      {"0:0:0:0:0:0:0:0", "::"},
      {"1::", "1::"},
      {"2001:DB8::1", "2001:db8::1"},
      {"2001:0db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
      {"1:0:3:4:5:6:7:8", "1:0:3:4:5:6:7:8"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"1::2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},
      {"::2", "::2"},
      {"::ffff:127.0.0.1", "::ffff:7f00:1"},
      {"fe80::1", "fe80::1"},
      // No literal in the system's form.
      {"", std::nullopt},
      {":", std::nullopt},
      {":::", std::nullopt},
      {":1", std::nullopt},
      {"1:", std::nullopt},
      {":1::", std::nullopt},
      {"1::2:", std::nullopt},
      {"::1::", std::nullopt},
      {"1::2::3", std::nullopt},
      {"1:2:3:4:5:6:7", std::nullopt},
      {"1:2:3:4:5:6:7:8:9", std::nullopt},
      {"1:2:3:4:5:6:7::8", std::nullopt},
      {"::1:2:3:4:5:6:7:8", std::nullopt},
      {"::00001", std::nullopt},
      {"::g", std::nullopt},
      {"::1%lo", std::nullopt},
      {"::1%1", std::nullopt},
      {"fe80::1%eth0", std::nullopt},
      {"[::1]", std::nullopt},
      {" ::1", std::nullopt},
      {"::1 ", std::nullopt},
      {"::1.2.3", std::nullopt},
      {"::1.2.3.04", std::nullopt},
      {"::256.0.0.1", std::nullopt},
      {"::1.2.3.4:5", std::nullopt},
      {"::1.2.3.4.5", std::nullopt},
      {"1.2.3.4::", std::nullopt},
      {"1:2:3:4:5:6:7:1.2.3.4", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"+::1", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto address = ReadIpv6Literal(c.Text);
    EXPECT_EQ(address ? std::optional(HostAddressToText(*address)) : std::nullopt, c.Address)
        << '"' << c.Text << '"';
    ExpectIpv6AsTheSystemReads(c.Text);
  }
  // A NUL is no part of a literal.
  EXPECT_EQ(ReadIpv6Literal(std::string("::1\0", 4)), std::nullopt);
}

TEST(Ipv6LiteralTest, AgreesWithTheSystemOnRandomTexts) {
  std::mt19937 rng(61);
  const char* const pieces[] = {"0", "1",     "f",   "ffff",    "0001", "00001", ":",   "::",
                                ".", "1.2.3", "256", "0.0.0.1", "01",   "g",     "%lo", " "};
  for (int n = 0; n < 200000; ++n) {
    std::string text;
    for (std::uint32_t k = 1 + rng() % 9; k > 0; --k) text += pieces[rng() % std::size(pieces)];
    ExpectIpv6AsTheSystemReads(text);
    if (HasFatalFailure()) return;
  }
}

// A device address names one address in every spelling: IPv4 ones (mapped ones
// too) as their IPv4 address, other IPv6 literals as theirs, bracketed or not.
TEST(Ipv6LiteralTest, HostsNameOneAddressInEverySpelling) {
  const struct {
    std::string Text;
    std::optional<std::string> Address;
  } cases[] = {
      {"::1", "::1"},
      {"[::1]", "::1"},
      {" [::1]\t", "::1"},
      {"[0:0:0:0:0:0:0:1]", "::1"},
      {" 0::1 ", "::1"},
      {"[::0001]", "::1"},
      {"::FFFF:7f00:1", "127.0.0.1"},
      {"[::ffff:127.0.0.1]", "127.0.0.1"},
      {"127.1", "127.0.0.1"},
      {"LocalHost", "127.0.0.1"},
      {"2001:db8::0:1", "2001:db8::1"},
      {"::1%lo", std::nullopt},
      {"[::1%lo]", std::nullopt},
      {"[::1]%lo", std::nullopt},
      {"[::1", std::nullopt},
      {"::1]", std::nullopt},
      {"[[::1]]", std::nullopt},
      {"[ ::1 ]", std::nullopt},
      {"[127.0.0.1]", std::nullopt},
      {"[]", std::nullopt},
      {"localhost6", std::nullopt},
      {"kkt.local", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto address = ReadHostAddress(c.Text);
    EXPECT_EQ(address ? std::optional(HostAddressToText(*address)) : std::nullopt, c.Address)
        << '"' << c.Text << '"';
  }
}

TEST(Ipv4LiteralTest, DottedQuad) {
  EXPECT_EQ(Ipv4ToDottedQuad(0x7F000001), "127.0.0.1");
  EXPECT_EQ(Ipv4ToDottedQuad(0), "0.0.0.0");
  EXPECT_EQ(Ipv4ToDottedQuad(0xFFFFFFFF), "255.255.255.255");
}

}  // namespace
}  // namespace vessor::platform
