#include "server/text/url_user_info.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "server/platform/url_parser.h"
#include "server/testing/json_spelling.h"

namespace vessor {
namespace {

// Text with every user information FindUrlUserInfo finds replaced by "***".
std::string Masked(const std::string& Text, ETextEnd End = ETextEnd::Whole) {
  std::string out;
  std::size_t pos = 0;
  for (const TUserInfoSpan& span : FindUrlUserInfo(Text, End)) {
    EXPECT_LE(pos, span.Begin) << Text;
    EXPECT_LE(span.Begin, span.End) << Text;
    out.append(Text, pos, span.Begin - pos);
    out += "***";
    pos = span.End;
  }
  return out + Text.substr(pos);
}

// The authority runs to "/", "?" or "#" or to the end of its value, the user
// information to the authority's last "@": whatever else a password holds is
// password.
TEST(UrlUserInfoTest, TheUserInformationIsWhatAUrlParserTakes) {
  const struct {
    std::string In, Out;
  } cases[] = {
      {"https://user:secret@host:8080/path", "https://***@host:8080/path"},
      {"http://op:pw@h?q=1", "http://***@h?q=1"},
      {"http://op:pw@h#top", "http://***@h#top"},
      {"http://op:pw@h", "http://***@h"},
      {"http://u:p@ss@h/", "http://***@h/"},
      {"http://@h", "http://***@h"},
      {"http://h/a@b", "http://h/a@b"},
      {"http://h?a@b", "http://h?a@b"},
      {"http://op:pw", "http://op:pw"},
      {"no url here user@host", "no url here user@host"},
      {"://", "://"},
      // Raw characters a URL parser keeps in a password.
      {"http://op:se cret@h/api", "http://***@h/api"},
      {"http://op:se\tcret@h/api", "http://***@h/api"},
      {"http://op:se\"cret@h/api", "http://***@h/api"},
      {"http://op:se{c}ret@h/api", "http://***@h/api"},
      {"http://op:se<c>ret@h/api", "http://***@h/api"},
      {"http://op:se[c]ret@h/api", "http://***@h/api"},
      {"http://op:se,c|ret@h/api", "http://***@h/api"},
      {"http://op:se\ncret@h/api", "http://***@h/api"},
      // A browser ends an http authority at a backslash; the reading that
      // shows less wins.
      {"http://op:se\\cret@h/api", "http://***@h/api"},
      {"http://op:pw@h\\x@y/", "http://***@y/"},
      // Without a scheme, and several in one text.
      {"//op:pw@127.0.0.1:1/fw.bin", "//***@127.0.0.1:1/fw.bin"},
      {"file //op:pw@h/x and tcp://u:v@i/", "file //***@h/x and tcp://***@i/"},
      {"a://u:p@h b://v:q@i", "a://***@h b://***@i"},
      // An http(s), ws(s) or ftp URL needs no "//": a URL parser skips any run
      // of "/" after the scheme's ":" (a backslash is then user information).
      {"http:/u:pw@h/x", "http:/***@h/x"},
      {"http:///u:pw@h", "http:///***@h"},
      {"HTTPS:u:pw@h", "HTTPS:***@h"},
      {"http:\\\\u:pw@h/", "http:***@h/"},
      {"see ws:u@h and ftp:////v:q@i/", "see ws:***@h and ftp:////***@i/"},
      {R"({"u":"http:\/u:pw@h"})", R"({"u":"http:\/***@h"})"},
      // Another scheme, a longer one or a drive letter has no authority without "//".
      {"foo:/u:pw@h", "foo:/u:pw@h"},
      {"a/:/u:pw@h", "a/:/u:pw@h"},
      {"xhttp:u:pw@h", "xhttp:u:pw@h"},
      {"C:\\Users\\me@corp\\f.bin", "C:\\Users\\me@corp\\f.bin"},
      {"mailto:u@h", "mailto:u@h"},
      {R"({"http":"u@h"})", R"({"http":"u@h"})"},
      {"tcp|pelliton=1|url=http://u:p@h:1|ip=127.0.0.1|port=7778",
       "tcp|pelliton=1|url=http://***@h:1|ip=127.0.0.1|port=7778"},
      // A JSON string's quote ends the value it sits in; an escaped one is content.
      {R"({"u":"http://op:p\"w@h","v":"ftp://h/p@q"})",
       R"({"u":"http://***@h","v":"ftp://h/p@q"})"},
      {R"(["http:\/\/op:pw@h:9\/api"])", R"(["http:\/\/***@h:9\/api"])"},
      {R"("http://op:pw\u0040h/")", R"("http://***\u0040h/")"},
      {EveryCharacterJsonEscaped("http://op:p w\"x@h/"),
       EveryCharacterJsonEscaped("http://") + "***" + EveryCharacterJsonEscaped("@h/")},
      {R"("{\"u\":\"http:\\/\\/op:p\\\"w@h\"}")", R"("{\"u\":\"http:\\/\\/***@h\"}")"},
      {R"(http:\/\/op:p\u0025\u0034\u0030w@h)", R"(http:\/\/***@h)"},
      // Percent-encoded: "&" ends the query parameter a URL sits in.
      {"btserial://r?use_pelliton=on&pelliton_url=http%3A%2F%2Fu%3Ap%40h%3A80%2Fx&timeout=5",
       "btserial://r?use_pelliton=on&pelliton_url=http%3A%2F%2F***%40h%3A80%2Fx&timeout=5"},
      {"pelliton_url=HTTP%3a%2f%2fu%3ap%40h&t=1", "pelliton_url=HTTP%3a%2f%2f***%40h&t=1"},
      {"q=http%3A%2F%2Fh%2Fa%40b", "q=http%3A%2F%2Fh%2Fa%40b"},
      {"http%3A//op:pw%40h/x", "http%3A//***%40h/x"},
      {"http://op:p%2Fw@h/x", "http://***@h/x"},
      {"u=http%253A%252F%252Fop%253Apw%2540h&x=1", "u=http%253A%252F%252F***%2540h&x=1"},
      {"x=%2F%2Fop%3Ap%20w%22%7B%40h", "x=%2F%2F***%40h"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Masked(c.In), c.Out) << c.In;
    // Masking a masked text changes nothing.
    EXPECT_EQ(Masked(c.Out), c.Out) << c.Out;
  }
}

// A text cut off goes on past its end: an authority still open there, or an
// escape cut in two inside one, is masked to the end.
TEST(UrlUserInfoTest, ACutTextGoesOnPastItsEnd) {
  const struct {
    std::string In, Out;
  } cases[] = {
      {R"({"u":"http:\/\/op:pw)", R"({"u":"http:\/\/***)"},
      {R"({"u":"http://op:p\u00)", R"({"u":"http://***)"},
      {R"({"u":"http://op:p\)", R"({"u":"http://***)"},
      {"x=http%3A%2F%2Fop%3Ap%4", "x=http%3A%2F%2F***"},
      {"x http://op:pw@h:9 and https://", "x http://***@h:9 and https://"},
      {"x http://op:pw@h:9", "x http://***"},
      {"//op", "//***"},
      {"http://h/x", "http://h/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(Masked(c.In, ETextEnd::Cut), c.Out) << c.In;
}

// Wherever a carrier of a URL is cut, no piece of its password is left before
// the cut: inside the password, inside an escape of it, at its "@".
TEST(UrlUserInfoTest, NoCutLeavesAPieceOfThePassword) {
  const std::string password = "Pw0rd Zq7{Kx}3\"Vb\\9";
  const std::string url = "http://op:" + password + "@127.0.0.1:5/api";
  std::string json;  // as a JSON string spells it
  for (const char c : url)
    json += c == '"' || c == '\\' ? std::string("\\") + c : std::string(1, c);
  std::string percent;
  for (const char c : url) {
    char p[4];
    std::snprintf(p, sizeof p, "%%%02X", static_cast<unsigned char>(c));
    percent += std::isalnum(static_cast<unsigned char>(c)) ? std::string(1, c) : std::string(p);
  }
  const std::string carriers[] = {
      R"({"pelliton_url":")" + json + R"(","x":1})",
      R"({"u":")" + EveryCharacterJsonEscaped(url) + R"("})",
      "tcp://127.0.0.1:5?pelliton_url=" + percent + "&timeout=5",
      "Firmware file not found: " + url,
  };
  for (const std::string& carrier : carriers)
    for (std::size_t at = 0; at <= carrier.size(); ++at) {
      const std::string cut = carrier.substr(0, at);
      const std::string masked = Masked(cut, ETextEnd::Cut);
      for (const std::string& piece : {std::string("Pw0r"), std::string("Zq7"), std::string("Kx"),
                                       std::string("Vb"), EveryCharacterJsonEscaped("Zq")})
        EXPECT_EQ(masked.find(piece), std::string::npos) << cut << " -> " << masked;
    }
}

// Pinned to the system's URL parser (the download's): wherever it takes a URL
// and reads a user information inside the authority, this reading masks it,
// from where it begins to the authority's last "@", whatever characters it
// holds. libcurl reads exactly that; WinHTTP (as Wine has it) ends a user
// information at its first "@", and reads one even from an "@" in the query,
// past the authority, which the generic syntax does not.
TEST(UrlUserInfoTest, TheSystemParsersUserInformationIsMasked) {
  std::mt19937 random(20261218);
  // Every printable ASCII character but those that end an authority, a tab
  // and a character of two bytes.
  std::vector<std::string> alphabet;
  for (char c = ' '; c < 0x7F; ++c)
    if (c != '/' && c != '?' && c != '#') alphabet.emplace_back(1, c);
  alphabet.emplace_back("\t");
  alphabet.emplace_back("\xC3\xA9");
  auto some = [&](std::size_t MaxLength) {
    std::string out;
    const std::size_t n = random() % (MaxLength + 1);
    for (std::size_t i = 0; i < n; ++i) out += alphabet[random() % alphabet.size()];
    return out;
  };
  // After the first three, "//" is not the scheme's whole separator: a parser
  // that reads no user information there (WinHTTP) is narrower than this
  // reading, which masks what libcurl takes for one.
  const char* schemes[] = {"http://", "https://", "HTTP://", "http:/", "https:///"};
  constexpr std::size_t kTwoSlashes = 3;
  const char* hosts[] = {"h", "127.0.0.1:5", "srv.example:8080"};
  const char* ends[] = {"", "/", "/api", "?q=a@b", "#f@g", "/p@q"};
  int taken = 0, withUser = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string userInfo = some(6);
    if (random() % 2) userInfo += ":" + some(24);
    const bool hasAt = random() % 8 != 0;
    const std::size_t scheme = random() % std::size(schemes);
    const std::string url = std::string(schemes[scheme]) + userInfo +
                            (hasAt ? "@" : "") + hosts[random() % std::size(hosts)] +
                            ends[random() % std::size(ends)];
    const auto system = platform::SystemUrlUserInfo(url);
    if (!system) continue;
    ++taken;
    const std::vector<TUserInfoSpan> spans = FindUrlUserInfo(url, ETextEnd::Whole);
    if (!system->HasUser) {
      if (scheme < kTwoSlashes) {
        EXPECT_TRUE(spans.empty()) << url;
      }
      continue;
    }
    const std::string read =
        system->User + (system->HasPassword ? ":" + system->Password : std::string());
    if (read.find_first_of("/?#") != std::string::npos) continue;  // past the authority
    ++withUser;
    ASSERT_EQ(spans.size(), 1u) << url;
    const std::string masked = url.substr(spans[0].Begin, spans[0].End - spans[0].Begin);
    EXPECT_EQ(masked.compare(0, read.size(), read), 0) << url << "\n" << read;
    // It ends at the authority's last "@".
    ASSERT_LT(spans[0].End, url.size()) << url;
    EXPECT_EQ(url[spans[0].End], '@') << url;
    EXPECT_EQ(masked.find_first_of("/?#"), std::string::npos) << url;
    const std::size_t authorityEnd = std::min(url.find_first_of("/?#", spans[0].End), url.size());
    EXPECT_EQ(url.find('@', spans[0].End + 1), url.find('@', authorityEnd)) << url;
  }
  // The parser took enough to tell.
  EXPECT_GT(taken, 2000);
  EXPECT_GT(withUser, 1000);
}

TEST(UrlUserInfoTest, TheMaskInAUserInformation) {
  const struct {
    std::string In;
    bool Mask;
  } cases[] = {
      {"http://***@h/", true},   {"http://op:***@h", true},
      {"http://***:pw@h", true}, {"http://***:***@h", true},
      {"//***@h", true},         {"http://op:*%2A*@h", true},
      {"http://op:**@h", false}, {"http://op:pw@h/***@x", false},
      {"http://h/***", false},   {"***", false},
  };
  for (const auto& c : cases) {
    bool mask = false;
    for (const TUserInfoSpan& span : FindUrlUserInfo(c.In, ETextEnd::Whole)) mask |= span.HoldsMask;
    EXPECT_EQ(mask, c.Mask) << c.In;
  }
}

TEST(UrlUserInfoTest, WhatCanHoldAUrl) {
  for (const char* yes : {"//", "a\\b", "50%", "http://h", "http:/h", "WSS:h"}) EXPECT_TRUE(MayHoldUrl(yes)) << yes;
  for (const char* no : {"", "a/b/c", "user@host", "mailto:u@h", "C:/x"}) EXPECT_FALSE(MayHoldUrl(no)) << no;
}

}  // namespace
}  // namespace vessor
