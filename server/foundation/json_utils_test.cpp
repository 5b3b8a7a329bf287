/*
 * Checks the text-repair, JSON, date-time and Base64 helpers against a second source: tables of
 * expected bytes, or what the JSON library itself parses, dumps or reports for the same input. The
 * tables are walked in loops that put the row's name or text into the failure message, so a new
 * case is usually just a new row. Random inputs come from fixed seeds, which makes a failing round
 * repeatable. The tests share no state except the process's time zone, which the IsoDateTimeTest
 * fixture saves before each of its tests and puts back afterwards.
 */
#include "server/foundation/json_utils.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "server/foundation/errors.h"
#include "server/platform/time_zone.h"

namespace vessor {
namespace {

// Independent check: the JSON library refuses to dump a string that is not UTF-8.
bool IsValidUtf8(const std::string& Text) {
  // The text goes in as a finished string value and is not parsed, so quotes, backslashes and
  // control characters cannot make the dump fail; a broken byte sequence makes it throw.
  try {
    (void)TJson(Text).dump();
    return true;
  } catch (const TJson::exception&) {
    return false;
  }
}

// One row of a repair table, used for plain text and for JSON text alike. In and Want hold raw
// bytes in std::string, so a row may contain a NUL if it is built with an explicit length.
struct TRepairCase {
  const char* Name;
  std::string In;
  std::string Want;
};

// A well-formed UTF-8 sequence is kept; a byte that does not start one is read as a single
// Windows-1251 character, and the scan goes on at the next byte. So E0 80 80, an overlong form,
// becomes three characters: E0 gives U+0430 (D0 B0) and each 80 gives U+0402 (D0 82). In D0 90 C0
// the first two bytes stay and C0 turns into the same letter, D0 90. Byte 98 has no character in
// the code page and becomes a question mark.
std::vector<TRepairCase> TextRepairCases() {
  return {
      {"empty", "", ""},
      {"ascii and NUL", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"two-byte kept", "\xD0\x90", "\xD0\x90"},
      {"three-byte kept", "\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"four-byte kept", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"max code point kept", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"C0 is A", "\xC0", "\xD0\x90"},
      {"FF is ya", "\xFF", "\xD1\x8F"},
      {"98 is question mark", "\x98", "?"},
      {"88 is euro", "\x88", "\xE2\x82\xAC"},
      {"B9 is numero", "\xB9", "\xE2\x84\x96"},
      {"A8 is Yo", "\xA8", "\xD0\x81"},
      {"lone continuation", "\x80", "\xD0\x82"},
      {"overlong three-byte", "\xE0\x80\x80", "\xD0\xB0\xD0\x82\xD0\x82"},
      {"overlong two-byte", "\xC1\x81", "\xD0\x91\xD0\x83"},
      {"overlong four-byte", "\xF0\x80\x80\x80", "\xD1\x80\xD0\x82\xD0\x82\xD0\x82"},
      {"surrogate", "\xED\xA0\x80", "\xD0\xBD\xC2\xA0\xD0\x82"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "\xD1\x84\xD1\x92\xD0\x82\xD0\x82"},
      {"F5 never starts", "\xF5", "\xD1\x85"},
      {"cut two-byte at end", "a\xD0", "a\xD0\xA0"},
      {"cut three-byte at end", "\xE2\x82", "\xD0\xB2\xE2\x80\x9A"},
      {"cut by ASCII",
       "\xD0"
       "a",
       "\xD0\xA0"
       "a"},
      {"cp1251 word", "\xCF\xF0\xE8\xE2\xE5\xF2",
       "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
      {"valid then invalid", "\xD0\x90\xC0", "\xD0\x90\xD0\x90"},
  };
}

TEST(Utf8RepairTest, TextRepairTable) {
  for (const auto& c : TextRepairCases()) {
    EXPECT_EQ(NormalizeTextToUtf8(c.In), c.Want) << c.Name;
    // This checks the table and not the function: a mistyped expected value that is not UTF-8
    // fails here even if the function returned the same bytes.
    EXPECT_TRUE(IsValidUtf8(c.Want)) << c.Name;
  }
}

// The spot checks take both ends of the ranges where the code page changes its layout; the loop
// then runs the 256 byte values through the repair itself, so the table and the encoder are tested
// together.
TEST(Utf8RepairTest, Cp1251TableMatchesCodePage) {
  EXPECT_EQ(Cp1251ToCodePoint(0x41), 0x41u);
  EXPECT_EQ(Cp1251ToCodePoint(0x80), 0x0402u);
  EXPECT_EQ(Cp1251ToCodePoint(0x98), 0x3Fu);
  EXPECT_EQ(Cp1251ToCodePoint(0xBF), 0x0457u);
  EXPECT_EQ(Cp1251ToCodePoint(0xC0), 0x0410u);
  EXPECT_EQ(Cp1251ToCodePoint(0xFF), 0x044Fu);
  // Every single byte comes out as valid UTF-8 of the right length.
  for (int b = 0; b < 256; ++b) {
    std::string out = NormalizeTextToUtf8(std::string(1, static_cast<char>(b)));
    EXPECT_TRUE(IsValidUtf8(out)) << b;
    // The length follows from the code point: ASCII and the question mark for 98 take one byte,
    // code points below 0x800 take two, the rest three. Byte 80 is U+0402 and gives two bytes,
    // byte 88 is U+20AC and gives three. A lone byte from 80 up is never a whole sequence, so it
    // cannot be kept by the UTF-8 rule.
    EXPECT_EQ(out.size(), b < 0x80 || b == 0x98 ? 1u : (Cp1251ToCodePoint(b) < 0x800 ? 2u : 3u))
        << b;
  }
}

// Repairing twice must equal repairing once, because text may pass through the repair more than
// once; a second pass that changed anything would garble letters that were already right.
TEST(Utf8RepairTest, RandomBytesComeOutValidAndRepairIsIdempotent) {
  std::mt19937 rng(12345);
  for (int n = 0; n < 2000; ++n) {
    // Lengths run from 0 to 23, so the empty string is among the inputs and many sequences are cut
    // off by the end of the text.
    std::string in(rng() % 24, '\0');
    for (auto& ch : in) ch = static_cast<char>(rng() % 256);
    std::string out = NormalizeTextToUtf8(in);
    ASSERT_TRUE(IsValidUtf8(out)) << n;
    ASSERT_EQ(NormalizeTextToUtf8(out), out) << n;
    // The random bytes may hold quotes and backslashes, so the string can close early and leave
    // broken bytes outside it. Those are kept as they are, which is why only the stability of the
    // result is asserted here and not its validity.
    std::string json = NormalizeJsonTextToUtf8("\"" + in + "\"");
    ASSERT_EQ(NormalizeJsonTextToUtf8(json), json) << n;
  }
}

std::vector<TRepairCase> JsonRepairCases() {
  return {
      {"escaped Cyrillic", R"(["\u0410"])", "[\"\xD0\x90\"]"},
      {"upper-case U and hex", R"("\U04101\u00e9")",
       "\"\xD0\x90"
       "1\xC3\xA9\""},
      {"escaped ASCII stays", R"("\u0041\u007f\u0022")", R"("\u0041\u007f\u0022")"},
      {"escaped backslash then u", R"("\\u0410")", R"("\\u0410")"},
      {"surrogate pair", R"("\uD83D\uDE00")", "\"\xF0\x9F\x98\x80\""},
      {"lone high stays", R"("\uD83D x \u0410")", "\"\\uD83D x \xD0\x90\""},
      {"high then ASCII escape", R"("\uD83D\u0041")", R"("\uD83D\u0041")"},
      {"lone low stays", R"("\uDE00")", R"("\uDE00")"},
      {"high, high, low", R"("\uD83D\uD83D\uDE00")", "\"\\uD83D\xF0\x9F\x98\x80\""},
      {"cut escape", R"("\u04")", R"("\u04")"},
      {"escape outside string", R"(\u0410)", R"(\u0410)"},
      {"byte outside string", "\xC0{\"a\":1}\xC0", "\xC0{\"a\":1}\xC0"},
      {"byte inside string", "{\"\xC0\":\"\xC0\"}", "{\"\xD0\x90\":\"\xD0\x90\"}"},
      {"escaped quote keeps string open", "\"a\\\"\xC0\" \xC0", "\"a\\\"\xD0\x90\" \xC0"},
      {"valid UTF-8 kept", "\"\xF0\x9F\x98\x80\xD0\x90\"", "\"\xF0\x9F\x98\x80\xD0\x90\""},
      {"stray byte after backslash", "\"\\\xC0\"", "\"\\\xD0\x90\""},
  };
}

TEST(Utf8RepairTest, JsonTextRepairTable) {
  for (const auto& c : JsonRepairCases()) {
    EXPECT_EQ(NormalizeJsonTextToUtf8(c.In), c.Want) << c.Name;
    // Both entry points must give the same bytes for the same text, so a new rule has to reach the
    // two of them.
    EXPECT_EQ(NormalizeJsonText(c.In), c.Want) << c.Name;
  }
}

// Text that needs no repair is recognised by a scan that skips ASCII runs a
// block at a time: every case gives the same result wherever it sits in a long
// text, and the rvalue form gives the same text as the copying one.
TEST(Utf8RepairTest, RepairIsTheSameWithinLongText) {
  // The lengths lie on both sides of 16 and 32, so the first byte that matters falls before, on
  // and after a likely block edge. The tail is pad % 5 spaces: 15 and 40 give none, and the case
  // then ends exactly where the text ends.
  for (std::size_t pad : {1u, 7u, 15u, 16u, 17u, 31u, 40u}) {
    const std::string before(pad, ' '), after(pad % 5, ' ');
    for (const auto& c : JsonRepairCases()) {
      const std::string in = before + c.In + after, want = before + c.Want + after;
      EXPECT_EQ(NormalizeJsonTextToUtf8(in), want) << c.Name << ", pad " << pad;
      // The temporary copy selects the rvalue form, while the line above passes an lvalue that
      // must stay unchanged for this second call.
      EXPECT_EQ(NormalizeJsonTextToUtf8(std::string(in)), want) << c.Name << ", pad " << pad;
    }
    // The filler is ASCII, so it can never complete a cut sequence: E2 82 followed by x is still
    // broken and gives the same repair as at the end of the text.
    const std::string word(pad, 'x');
    for (const auto& c : TextRepairCases())
      EXPECT_EQ(NormalizeTextToUtf8(word + c.In + word), word + c.Want + word)
          << c.Name << ", pad " << pad;
  }
  // A long reply with Cyrillic text and escapes, but nothing to repair.
  std::string clean = "{\"list\":[";
  // Each entry holds escaped quotes and an escaped backslash before u0410. If the scan lost count
  // of either, it would take the wrong side of a quote for the inside of a string, or decode an
  // escape that is none.
  for (int i = 0; i < 50; ++i)
    clean += "{\"name\":\"\xD0\x9A\xD0\x9A\xD0\xA2 \xE2\x84\x96" + std::to_string(i) +
             "\",\"note\":\"a \\\"quoted\\\" \\\\u0410 \\n\"},";
  // The loop leaves a comma after its last entry; the empty object takes the place that comma
  // calls for, so the text is well-formed JSON.
  clean += "{}]}";
  EXPECT_EQ(NormalizeJsonTextToUtf8(clean), clean);
  // A single bad byte at the very end must still be found after the long run with nothing to
  // repair, and only that byte may change. The appended string makes the text invalid as a
  // document, which the repair does not look at.
  EXPECT_EQ(NormalizeJsonTextToUtf8(clean + "\"\xC0\""), clean + "\"\xD0\x90\"");
}

TEST(Utf8RepairTest, RepairedJsonParsesToTheSameStrings) {
  // One string mixes the three spellings: Windows-1251 bytes, a single escape and a surrogate
  // pair. Repair must run before the parse, since the JSON parser refuses the raw bytes CA CA D2.
  TJson doc =
      ParseJson(NormalizeJsonTextToUtf8("{\"name\":\"\xCA\xCA\xD2 \\u2116 1\\uD83D\\uDE00\"}"));
  EXPECT_EQ(doc["name"].get<std::string>(),
            "\xD0\x9A\xD0\x9A\xD0\xA2 \xE2\x84\x96 1\xF0\x9F\x98\x80");
}

TEST(Utf8RepairTest, UnicodeEscapeParser) {
  std::uint32_t cp = 0;
  std::size_t len = 0;
  ASSERT_TRUE(TryParseUnicodeEscape("x\\u0410", 1, cp, len));
  EXPECT_EQ(cp, 0x410u);
  EXPECT_EQ(len, 6u);
  // A pair is read as one escape of twelve characters, and this is the highest one: 0x10000 +
  // 0x3FF * 0x400 + 0x3FF = 0x10FFFF. A caller that moved on by six would meet the low half again.
  ASSERT_TRUE(TryParseUnicodeEscape("\\uDBFF\\uDFFF", 0, cp, len));
  EXPECT_EQ(cp, 0x10FFFFu);
  EXPECT_EQ(len, 12u);
  // Three ways to be no escape: the index points at the u and not at the backslash, the letter
  // after the backslash is x, and G is not a hex digit.
  EXPECT_FALSE(TryParseUnicodeEscape("\\u0410", 1, cp, len));
  EXPECT_FALSE(TryParseUnicodeEscape("\\x0410", 0, cp, len));
  EXPECT_FALSE(TryParseUnicodeEscape("\\u04G0", 0, cp, len));
  EXPECT_EQ(HexDigitValue('f'), 15);
  EXPECT_EQ(HexDigitValue('g'), -1);
}

// ---- Optional values, conversions, readers ------------------------------------------------

template <typename F>
std::string ErrorOf(F&& Fn) {
  // The result of the call is dropped; only the text of its exception counts. A call that does not
  // throw gives a text of its own, so a missing refusal shows up as a plain mismatch in the
  // caller's comparison.
  try {
    Fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// The widest object is found before a document is built, in one pass; text
// inside strings does not count.
TEST(JsonShapeTest, DepthAndWidestObject) {
  // Depth counts open objects and arrays together, and Members is the largest count found in a
  // single object, not a sum. In the third row the root has two members and the inner object
  // three, so the answer is depth 2 and width 3. The last row's second string never ends; the
  // colon and the brace in it must not count.
  struct {
    std::string Text;
    int Depth;
    std::size_t Members;
  } cases[] = {
      {"", 0, 0},
      {"{}", 1, 0},
      {R"({"a":1,"b":{"c":2,"d":3,"e":4}})", 2, 3},
      {R"({"a:b":"c:d","e":"{:}"})", 1, 2},
      {R"([{"a":1},{"b":2}])", 2, 1},
      {R"({"a":[1,2,3,{"x":1}],"b":2})", 3, 2},
      {R"({"q":":1})", 1, 1},
  };
  for (const auto& c : cases) {
    const TJsonTextShape shape = ScanJsonTextShape(c.Text);
    EXPECT_EQ(shape.Depth, c.Depth) << c.Text;
    EXPECT_EQ(shape.MaxObjectMembers, c.Members) << c.Text;
  }
  std::string wide = "{";
  // The bound is inclusive, so the object gets one member more than the limit and is the smallest
  // one to be refused.
  for (std::size_t i = 0; i <= kMaxJsonObjectMembers; ++i)
    wide += (i ? ",\"" : "\"") + std::to_string(i) + "\":[1]";
  wide += "}";
  EXPECT_THROW(ParseJson(wide), TJson::parse_error);
  TJson out;
  // The same refusal through the form that does not throw.
  EXPECT_FALSE(TryParseJson(wide, out));
  // The same members spread over two objects parse.
  const std::size_t half = wide.find(",\"" + std::to_string(kMaxJsonObjectMembers / 2) + "\":");
  // The cut falls on the comma before the middle member. The first half needs a closing brace, the
  // second an opening one, and the comma itself is skipped by half + 1; the second half keeps the
  // original closing brace. The total number of members is unchanged, which shows that the limit
  // applies to one object at a time.
  const std::string two = "[" + wide.substr(0, half) + "},{" + wide.substr(half + 1) + "]";
  EXPECT_TRUE(TryParseJson(two, out));
  EXPECT_EQ(out.size(), 2u);
}

// The parser builds what the library's own parser builds (member order, a
// repeated member in its first place with its last value, numbers, errors),
// in time linear in the number of members.
TEST(JsonShapeTest, ParseMatchesTheLibrary) {
  std::string wide = "{";
  // With i % 30 the names k0 to k9 come twice: k3 is first 3 and then 33. Forty members also make
  // the object wide enough for a different lookup to matter.
  for (int i = 0; i < 40; ++i)
    wide += "\"k" + std::to_string(i % 30) + "\":" + std::to_string(i) + ",";
  // This gives k3 a third value, an object that itself repeats a member. The result must hold k3
  // in its first place, fourth in the root, with this last value.
  wide += "\"k3\":{\"a\":1,\"a\":[2,{\"b\":null}]}}";
  const std::string texts[] = {
      "0",
      "-1.5e3",
      "18446744073709551615",
      "\"\\u0416\"",
      "true",
      "null",
      "[]",
      "{}",
      R"({"b":1,"a":2,"b":3})",
      R"([1,{"x":[{"y":{}}]},"s",false])",
      wide,
      R"({"z":{"q":1},"z":2})",
  };
  // Comparing dumps checks the order of the members as well as their values: a 2 between b 1 and b
  // 3 must come out as b 3, then a 2.
  for (const std::string& text : texts)
    EXPECT_EQ(DumpJson(ParseJson(text)), DumpJson(TJson::parse(text))) << text;
  // The last text is good JSON syntax, but its number is too large for a double. The library
  // reports that with another exception class than a syntax error, so the handlers catch the
  // common base.
  for (const std::string bad : {"", "{", R"({"a":1,})", "[1 2]", "tru", "1e999999"}) {
    std::string ours, theirs;
    try {
      ParseJson(bad);
    } catch (const TJson::exception& e) {
      ours = e.what();
    }
    try {
      const TJson parsed = TJson::parse(bad);
      (void)parsed;
    } catch (const TJson::exception& e) {
      theirs = e.what();
    }
    // Without this check two parsers that both accepted the text would leave two empty strings and
    // pass as equal.
    EXPECT_FALSE(ours.empty()) << bad;
    EXPECT_EQ(ours, theirs) << bad;
  }
}

// The texts of a member's floating-point numbers and -0, for the root object and the
// objects of a root array only; the document is the one ParseJson builds.
TEST(JsonShapeTest, NumberTextsOfAMemberAreKeptAsTheyCame) {
  using TTexts = std::vector<TJsonNumberText>;
  // A wanted entry is the index of the element in a root array, or 0 for a root object, with the
  // number exactly as it was spelled. In the last row the bare 7 still takes index 1, the integer
  // 3 needs no text, 4e0 is kept under index 3, and the final null replaces 5.5 along with its
  // text.
  const struct {
    const char* Text;
    TTexts Want;
  } cases[] = {
      {R"({"id":1000000000000000000000000000000})", {{0, "1000000000000000000000000000000"}}},
      {R"({"id":-1000000000000000000000000000000})", {{0, "-1000000000000000000000000000000"}}},
      {R"({"id":18446744073709551616})", {{0, "18446744073709551616"}}},
      {R"({"a":{"id":1.0},"id":1.50})", {{0, "1.50"}}},
      {R"({"id":1E+05})", {{0, "1E+05"}}},
      {R"({"id":-0.0e-0})", {{0, "-0.0e-0"}}},
      // The one integer within 64 bits whose dump drops a character.
      {R"({"id":-0})", {{0, "-0"}}},
      {R"([{"id":0},{"id":-0},{"id":-0,"id":0}])", {{1, "-0"}}},
      // Integers within 64 bits are written back in their own digits anyway.
      {R"({"id":18446744073709551615})", {}},
      {R"({"id":-9223372036854775808})", {}},
      {R"({"id":0})", {}},
      {R"({"id":-1})", {}},
      {R"({"id":"1.50"})", {}},
      // A repeated member: the last value stands, and so does its text.
      {R"({"id":1.50,"id":2})", {}},
      {R"({"id":2,"id":2.50})", {{0, "2.50"}}},
      {R"({"id":1.50,"id":[2.5]})", {}},
      {R"({"id":1.5,"id":{"id":2.5}})", {}},
      // Other members, other depths and the root itself are not looked at.
      {R"({"ids":1.5,"x":[{"id":2.5}]})", {}},
      {"1.5", {}},
      {"[1.5,[{\"id\":2.5}]]", {}},
      {R"([{"id":1.10},7,{"id":3},{"x":1,"id":4e0},{"id":5.5,"id":null}])",
       {{0, "1.10"}, {3, "4e0"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    // The list starts with an entry that belongs to no document, so a parse that only appended to
    // it would fail on every row.
    TTexts texts = {{9, "left over"}};
    const TJson doc = ParseJson(c.Text, "id", texts);
    // Asking for the texts of a member must not change the document that is built.
    EXPECT_EQ(DumpJson(doc), DumpJson(ParseJson(c.Text)));
    EXPECT_EQ(texts, c.Want);
  }
  TTexts texts = {{9, "left over"}};
  EXPECT_THROW(ParseJson(R"([{"id":1.5},)", "id", texts), TJson::exception);
  // The 1.5 was already read when the text broke off. A failed parse must hand back neither that
  // entry nor the one left from before.
  EXPECT_TRUE(texts.empty());
}

// The refusals by shape are found while the document is built; a text the
// parser refuses is still refused by its shape first, as when the shape was
// scanned before the parse: the reason that wins is the scan's (depth before
// width), wherever in the text the parser's own error lies.
TEST(JsonShapeTest, RefusalsAndTheirTexts) {
  // Builds Depth containers around Inner, arrays on even levels and objects on odd ones, closed in
  // reverse order: depth 3 around 1 gives [{"k":[1]}]. Both kinds take part, so a limit that
  // counted only one of them would be noticed.
  auto nest = [](int Depth, const std::string& Inner) {
    std::string text;
    for (int i = 0; i < Depth; ++i) text += i % 2 ? "{\"k\":" : "[";
    text += Inner;
    for (int i = Depth - 1; i >= 0; --i) text += i % 2 ? "}" : "]";
    return text;
  };
  // With Repeat the names cycle through 0, 1 and 2, so four members are written as 0, 1, 2, 0. The
  // finished object would hold just three members, while the limit counts what stands in the text.
  auto wide = [](std::size_t Members, bool Repeat) {
    std::string text = "{";
    for (std::size_t i = 0; i < Members; ++i)
      text += (i ? ",\"" : "\"") + std::to_string(Repeat ? i % 3 : i) + "\":1";
    return text + "}";
  };
  const std::string tooDeep = "[json.exception.parse_error.101] parse error: nesting too deep";
  const std::string tooWide =
      "[json.exception.parse_error.101] parse error: too many object members";
  // Each limit is tested on both sides: the largest text that still parses and the one a single
  // step beyond it.
  const std::string deepest = nest(kMaxJsonDepth, "1");
  const std::string deeper = nest(kMaxJsonDepth + 1, "1");
  const std::string widest = wide(kMaxJsonObjectMembers, false);
  const std::string wider = wide(kMaxJsonObjectMembers + 1, false);
  // A marker for rows where the expected error has to be fetched from the library at run time; the
  // loop below compares with it before it treats Error as a text.
  const std::string library = "(the library's own error)";
  // Several rows are cut from the generated texts. substr(1) drops the outer bracket, which the
  // prefix then supplies again, so the depth or width stays as computed. In the row that ends with
  // a bare name, that name has no colon and is not counted as a member; the width stays within the
  // limit and the library's syntax error stands.
  const struct {
    std::string Text;
    std::string Error;  // empty: parses
  } cases[] = {
      {deepest, ""},
      {deeper, tooDeep},
      {"[1 2," + deeper + "]", tooDeep},  // the parser's error comes first in the text
      {"[" + deeper + ",}", tooDeep},     // and after the deep part
      {nest(kMaxJsonDepth + 1, "tru"), tooDeep},
      {"[\"[[[[\"," + deepest.substr(1), ""},  // brackets in strings do not count
      {widest, ""},
      {wide(kMaxJsonObjectMembers, true), ""},
      {wider, tooWide},
      {wide(kMaxJsonObjectMembers + 1, true), tooWide},  // a repeated member counts again
      {"[" + wider + ",]", tooWide},
      {"{\"a\" 1," + wider.substr(1), tooWide},
      {widest.substr(0, widest.size() - 1) + ",\"x\"}", library},  // a name without ":"
      {"[" + nest(kMaxJsonDepth - 1, "1") + ",", library},
      {"[" + wider + "," + deeper + "]", tooDeep},  // depth before width
      {"[" + widest + "," + nest(kMaxJsonDepth - 1, "1") + "]", ""},
  };
  for (const auto& c : cases) {
    // The texts can be very long, so the trace shows the first 40 bytes and the full length.
    const std::string label = c.Text.substr(0, 40) + "... (" + std::to_string(c.Text.size()) + ")";
    std::string error;
    try {
      ParseJson(c.Text);
    } catch (const TJson::exception& e) {
      error = e.what();
    }
    if (c.Error == library) {
      std::string theirs;
      try {
        // The same errors, without the ordered lookups of a wide object.
        const nlohmann::json parsed = nlohmann::json::parse(c.Text);
        (void)parsed;
      } catch (const TJson::exception& e) {
        theirs = e.what();
      }
      // The library must refuse the text too; otherwise two empty strings would count as
      // agreement.
      EXPECT_FALSE(theirs.empty()) << label;
      EXPECT_EQ(error, theirs) << label;
    } else {
      EXPECT_EQ(error, c.Error) << label;
    }
    TJson out;
    // The form that does not throw has to accept exactly the texts ParseJson accepts. After a
    // refusal its output is the library's discarded value, not a half-built document.
    EXPECT_EQ(TryParseJson(c.Text, out), error.empty()) << label;
    EXPECT_EQ(out.is_discarded(), !error.empty()) << label;
  }
}

// Members wait outside their object until it closes, and open containers are
// held by their heap-held vectors: documents where objects and arrays nest
// within each other, wide and with repeated members at every level, are built
// as the library builds them.
// A parse error quotes the token it could not read by its first 64 characters
// and escapes what the library leaves of its control characters; the rest of
// the library's text (line, column, the reason) stays as the library writes it.
TEST(JsonShapeTest, ParseErrorsQuoteAtMost64CharactersOfTheToken) {
  // Gives the library's own message for a text, or an empty string if the text parses. The
  // sorted-map JSON type is enough here because only the message is wanted.
  auto libraryError = [](const std::string& Text) {
    try {
      const nlohmann::json parsed = nlohmann::json::parse(Text);
      (void)parsed;
    } catch (const TJson::exception& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  // Swaps the last occurrence, since the library quotes the token towards the end of its message.
  // If the token is absent the result is empty, which no real error text equals.
  auto replaced = [](std::string Text, const std::string& From, const std::string& To) {
    const std::size_t at = Text.rfind(From);
    return at == std::string::npos ? std::string() : Text.replace(at, From.size(), To);
  };
  const std::string digits(5000, '7');
  const std::string letters(100, 'q');
  // Length is counted in characters, not bytes: the opening quote, one two-byte letter and 62
  // times q make 64 characters in 65 bytes. A token of 64 characters is quoted whole; at 65 the
  // first 64 are followed by dots. In the control character row the library already writes byte 01
  // as <U+0001> but leaves 7F raw, so only 7F is still to be escaped. The last rows expect ***
  // where a password stood.
  const struct {
    const char* Name;
    std::string Text;
    std::string Token;   // as the library quotes it
    std::string Quoted;  // empty: the library's text unchanged
  } cases[] = {
      {"a number too large", "[" + digits + "]", digits, std::string(64, '7') + "..."},
      {"a number that breaks off, on line 3", "[\n1,\n\t" + digits + ".]", digits + ".]",
       std::string(64, '7') + "..."},
      {"a string that never ends, in characters", "{\"k\":\n\"\xD0\x96" + letters,
       "\"\xD0\x96" + letters, "\"\xD0\x96" + std::string(62, 'q') + "..."},
      {"a token of 64 characters", "[" + std::string(62, '1') + "e]", std::string(62, '1') + "e]",
       ""},
      {"a token of 65 characters", "[" + std::string(63, '1') + "e]", std::string(63, '1') + "e]",
       std::string(63, '1') + "e..."},
      {"a control character the library leaves", "[\"a\x7F\x01", "\"a\x7F<U+0001>",
       "\"a\\x7F<U+0001>"},
      {"a short token", "[tru]", "tru]", ""},
      // The body's own reading masks the token: a raw quote before the
      // password leaves the token without the URL's "//".
      {"a password after a quote its sender left raw",
       "{\"u\":\"http://op:ab\",\"x\":\"Secr3tPw@127.0", "\"Secr3tPw@127.0", "***@127.0"},
      {"a control byte in such a password", "{\"u\":\"http://op:x\",\"y\":\"p\x01w@h/",
       "\"p<U+0001>", "***"},
      {"a URL the token ends in, open", "[\"http://op:pw@h", "\"http://op:pw@h", "\"http://***"},
  };
  for (const auto& c : cases) {
    std::string error;
    try {
      ParseJson(c.Text);
    } catch (const TJson::exception& e) {
      error = e.what();
    }
    const std::string theirs = libraryError(c.Text);
    // Guards the table: if the library's message did not contain the token as the row spells it,
    // the replacement below would have nothing to work on.
    ASSERT_NE(theirs.find(c.Token), std::string::npos) << c.Name << ": " << theirs;
    EXPECT_EQ(error, c.Quoted.empty() ? theirs : replaced(theirs, c.Token, c.Quoted)) << c.Name;
    // An upper bound on the whole message, which a quoted token of 5000 digits would break.
    EXPECT_LT(error.size(), 400u) << c.Name;
  }
}

TEST(JsonShapeTest, NestedDocumentsMatchTheLibrary) {
  std::uint32_t seed = 12345;
  // A small linear congruential generator whose unsigned arithmetic wraps at 32 bits. The low bits
  // of such a generator repeat quickly, so they are shifted out before the remainder is taken. The
  // result lies in 0 to Below - 1, and Below must not be zero.
  auto next = [&seed](std::uint32_t Below) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % Below;
  };
  // The function is held in std::function so that it can call itself. Below depth 5 only kinds 0
  // to 3 are drawn, which are plain values, and that is what ends the recursion.
  std::function<std::string(int)> value = [&](int Depth) -> std::string {
    // Wide objects only near the top, so that a document stays small.
    const std::uint32_t kind = Depth > 5 ? next(4) : next(7);
    switch (kind) {
      case 0:
        return std::to_string(static_cast<int>(next(2000)) - 1000);
      case 1:
        return "\"s" + std::to_string(next(100)) + "\"";
      case 2:
        return next(2) ? "null" : "1.25";
      case 3:
        return "true";
      case 4:
      case 5: {
        std::string text = "{";
        // In the two top levels about one object in three gets 20 to 49 members; the others get 0
        // to 3, so empty objects occur as well.
        const std::uint32_t members = Depth < 2 && next(3) == 0 ? 20 + next(30) : next(4);
        // Names are drawn from only two more than there are members, so repeats are common: an
        // object of 30 members picks from m0 to m31.
        for (std::uint32_t i = 0; i < members; ++i)
          text +=
              (i ? ",\"m" : "\"m") + std::to_string(next(members + 2)) + "\":" + value(Depth + 1);
        return text + "}";
      }
      default: {
        std::string text = "[";
        const std::uint32_t elements = next(4);
        for (std::uint32_t i = 0; i < elements; ++i) text += (i ? "," : "") + value(Depth + 1);
        return text + "]";
      }
    }
  };
  // Written out by hand: a repeated member whose earlier value is an object or an array that was
  // already complete and has to be replaced as a whole, not merged. The first text must become a
  // single a that holds only y.
  const std::string fixed[] = {
      R"({"a":{"x":1},"a":{"y":2}})",
      R"({"a":[1],"b":2,"a":{"b":[{"c":1,"c":[3]}]},"b":[]})",
      R"([{"a":[{"b":{"c":[{"d":1,"e":2,"d":3}]}}]},{"a":1}])",
  };
  for (const std::string& text : fixed)
    EXPECT_EQ(DumpJson(ParseJson(text)), DumpJson(TJson::parse(text))) << text;
  for (int i = 0; i < 300; ++i) {
    // The root repeats r with two independent values, so in each round a finished value of any
    // kind is replaced by another.
    const std::string text = "{\"r\":" + value(0) + ",\"r\":" + value(0) + "}";
    EXPECT_EQ(DumpJson(ParseJson(text)), DumpJson(TJson::parse(text))) << text;
  }
}

TEST(OptionalTest, Operations) {
  // GetValue throws when there is no value, while GetValueOrDefault falls back to its argument.
  // Code that reads Value directly has to look at HasValue first.
  auto none = TOptional<std::int32_t>::None();
  EXPECT_FALSE(none.HasValue);
  EXPECT_EQ(ErrorOf([&] { none.GetValue(); }), "Optional value is empty");
  EXPECT_EQ(none.GetValueOrDefault(7), 7);
  auto some = TOptional<std::string>::Some("x");
  EXPECT_EQ(some.GetValue(), "x");
  EXPECT_EQ(some.GetValueOrDefault("d"), "x");
  some.Clear();
  EXPECT_FALSE(some.HasValue);
  EXPECT_EQ(some.Value, "x");  // Clear keeps the stale value
  some.SetValue("y");
  EXPECT_EQ(some, TOptional<std::string>::Some("y"));
}

// Expected results as text; "!" starts an expected error message.
TEST(JsonConversionTest, TextIntegerBooleanTable) {
  const char* kNoInt = "!Cannot convert JSON string to integer";
  const char* kNoBool = "!Cannot convert JSON string to Boolean";
  const char* kRange = "!JSON number is out of the 32-bit integer range";
  // One row gives the outcome of the three conversions for a single JSON value. A string converts
  // to an integer only if all of it is an optional sign and digits, so a blank or a fraction is
  // refused. A real number is rounded to the nearest integer, 2.4 to 2 and -1.5 to -2. Any
  // non-zero number is true, even one that is too large for an integer, whereas the string "-42"
  // is no Boolean at all.
  const struct {
    const char* Json;
    const char* Text;
    const char* Integer;
    const char* Boolean;
  } cases[] = {
      {R"("abc")", "abc", kNoInt, kNoBool},
      {R"("")", "", kNoInt, kNoBool},
      {R"("-42")", "-42", "-42", kNoBool},
      {R"("+7")", "+7", "7", kNoBool},
      {R"("-")", "-", kNoInt, kNoBool},
      {R"(" 1")", " 1", kNoInt, kNoBool},
      {R"("1.5")", "1.5", kNoInt, kNoBool},
      {R"("4294967296")", "4294967296", kRange, kNoBool},
      {R"("99999999999999999999999")", "99999999999999999999999", kRange, kNoBool},
      {R"("TRUE")", "TRUE", kNoInt, "true"},
      {R"("false")", "false", kNoInt, "false"},
      {"42", "42", "42", "true"},
      {"0", "0", "0", "false"},
      {"-2147483648", "-2147483648", "-2147483648", "true"},
      {"2147483647", "2147483647", "2147483647", "true"},
      {"2147483648", "2147483648", kRange, "true"},
      {"-2147483649", "-2147483649", kRange, "true"},
      {"4294967296", "4294967296", kRange, "true"},
      {"18446744073709551615", "18446744073709551615", kRange, "true"},
      {"1.5", "1.5", "2", "true"},
      {"-1.5", "-1.5", "-2", "true"},
      {"2.4", "2.4", "2", "true"},
      {"1e10", "10000000000.0", kRange, "true"},
      {"0.0", "0.0", "0", "false"},
      {"true", "true", "1", "true"},
      {"false", "false", "0", "false"},
      {"null", "!Cannot convert JSON null to string", "!Cannot convert JSON null to integer",
       "!Cannot convert JSON null to Boolean"},
      {"[1]", "!Cannot convert JSON array to string", "!Cannot convert JSON array to integer",
       "!Cannot convert JSON array to Boolean"},
      {"{}", "!Cannot convert JSON object to string", "!Cannot convert JSON object to integer",
       "!Cannot convert JSON object to Boolean"},
  };
  // Only std::runtime_error is turned into text. The JSON library's exceptions derive from
  // std::exception directly, so one that escaped from a conversion would fail the test instead of
  // matching a row.
  auto run = [](auto Fn) -> std::string {
    try {
      return Fn();
    } catch (const std::runtime_error& e) {
      return std::string("!") + e.what();
    }
  };
  for (const auto& c : cases) {
    TJson v = ParseJson(c.Json);
    EXPECT_EQ(run([&] { return JsonToText(v); }), c.Text) << c.Json;
    EXPECT_EQ(run([&] { return std::to_string(JsonToInteger(v)); }), c.Integer) << c.Json;
    EXPECT_EQ(run([&] { return std::string(JsonToBoolean(v) ? "true" : "false"); }), c.Boolean)
        << c.Json;
  }
}

// Four different failures: no object at all, a value of another type, a missing name and a value
// that cannot be converted. Names are matched with their case, so Name is missing although name
// exists. A number is accepted and comes back as its text.
TEST(JsonReaderTest, RequiredString) {
  TJson obj = ParseJson(R"({"name":"kkt","num":5,"nul":null})");
  TJson arr = TJson::array();
  EXPECT_EQ(ErrorOf([] { GetRequiredString(nullptr, "name"); }), "JSON object expected");
  EXPECT_EQ(ErrorOf([&] { GetRequiredString(&arr, "name"); }), "JSON object expected");
  EXPECT_EQ(ErrorOf([&] { GetRequiredString(&obj, "Name"); }),
            R"(Required JSON field "Name" is missing)");
  EXPECT_EQ(ErrorOf([&] { GetRequiredString(&obj, "nul"); }), "Cannot convert JSON null to string");
  EXPECT_EQ(GetRequiredString(&obj, "name"), "kkt");
  EXPECT_EQ(GetRequiredString(&obj, "num"), "5");
}

TEST(JsonReaderTest, OptionalReadersVersusTypedReads) {
  // The members are chosen so that s, i and b hold values of a type other than the one they are
  // read as; this is where the two families of readers part.
  TJson obj = ParseJson(
      R"({"s":5,"i":"7","b":"true","n":null,"f":1.5,"big":1e10,"str":"x","int":3,"bool":false})");
  // Missing object, missing member and null: no value / the default.
  for (const char* name : {"n", "missing"}) {
    EXPECT_FALSE(ReadOptionalString(&obj, name).HasValue) << name;
    EXPECT_FALSE(ReadOptionalInteger(&obj, name).HasValue) << name;
    EXPECT_FALSE(ReadOptionalBoolean(&obj, name).HasValue) << name;
    EXPECT_EQ(ReadTypedString(&obj, name, "d"), "d") << name;
    EXPECT_EQ(ReadTypedInteger(&obj, name, -1), -1) << name;
    EXPECT_TRUE(ReadTypedBoolean(&obj, name, true)) << name;
  }
  EXPECT_FALSE(ReadOptionalInteger(nullptr, "i").HasValue);
  EXPECT_EQ(ReadTypedInteger(nullptr, "int", 9), 9);
  // Another JSON type: the optional reader converts, the typed read keeps the default.
  EXPECT_EQ(ReadOptionalString(&obj, "s"), TOptional<std::string>::Some("5"));
  EXPECT_EQ(ReadTypedString(&obj, "s", "d"), "d");
  EXPECT_EQ(ReadOptionalInteger(&obj, "i"), TOptional<std::int32_t>::Some(7));
  // The string "7" has just been converted by the optional reader; the typed read sees a string
  // where it wants a number and returns -1.
  EXPECT_EQ(ReadTypedInteger(&obj, "i", -1), -1);
  EXPECT_EQ(ReadOptionalBoolean(&obj, "b"), TOptional<bool>::Some(true));
  EXPECT_FALSE(ReadTypedBoolean(&obj, "b", false));
  // The expected type: both take it.
  EXPECT_EQ(ReadTypedString(&obj, "str", "d"), "x");
  EXPECT_EQ(ReadTypedInteger(&obj, "int", -1), 3);
  EXPECT_FALSE(ReadTypedBoolean(&obj, "bool", true));
  // A fraction still counts as the expected type, so 1.5 is rounded to 2 and the default is not
  // used.
  EXPECT_EQ(ReadTypedInteger(&obj, "f", -1), 2);
  EXPECT_DOUBLE_EQ(ReadTypedDouble(&obj, "f", 0), 1.5);
  EXPECT_DOUBLE_EQ(ReadTypedDouble(&obj, "str", 4.5), 4.5);
  // Out of range is refused by both, never wrapped.
  EXPECT_EQ(ErrorOf([&] { ReadTypedInteger(&obj, "big", 0); }),
            "JSON number is out of the 32-bit integer range");
  EXPECT_EQ(ErrorOf([&] { ReadOptionalInteger(&obj, "big"); }),
            "JSON number is out of the 32-bit integer range");
  // Unreadable text is not treated as absent: the optional reader throws, and a caller cannot
  // mistake a bad value for a missing one.
  EXPECT_EQ(ErrorOf([&] { ReadOptionalInteger(&obj, "str"); }),
            "Cannot convert JSON string to integer");
}

TEST(JsonWriterTest, OptionalWritersAddOnlyValues) {
  TJson obj = TJson::object();
  WriteOptionalString(obj, "s", TOptional<std::string>::Some("\xD0\x90"));
  WriteOptionalString(obj, "s2", TOptional<std::string>::None());
  WriteOptionalInteger(obj, "i", TOptional<std::int32_t>::Some(-5));
  WriteOptionalInteger(obj, "i2", TOptional<std::int32_t>::None());
  WriteOptionalBoolean(obj, "b", TOptional<bool>::Some(false));
  WriteOptionalBoolean(obj, "b2", TOptional<bool>::None());
  // An empty optional leaves its name out altogether, with no null in its place, while false is a
  // value and is written. The members stand in the order of the calls.
  EXPECT_EQ(DumpJson(obj), "{\"s\":\"\xD0\x90\",\"i\":-5,\"b\":false}");
}

TEST(JsonCopyTest, CloneIsDeepAndKeepsOrder) {
  EXPECT_TRUE(CloneJsonData(nullptr).is_null());
  TJson src = ParseJson(R"({"z":1,"a":{"list":[1,"x",null]}})");
  TJson copy = CloneJsonData(&src);
  // The change is made two levels down and after the copy; if the clone shared the inner array,
  // the added 2 would appear in its dump.
  src["a"]["list"].push_back(2);
  EXPECT_EQ(DumpJson(copy), R"({"z":1,"a":{"list":[1,"x",null]}})");
}

// ---- Text without a document --------------------------------------------------------------
// Each writer must give the bytes DumpJson gives for the same value in a document.

std::string StringText(const std::string& Text) {
  std::string out = "x";  // text already in the buffer stays as it is
  AppendJsonString(out, Text);
  // Drops the marker put in front. A writer that cleared the buffer first would lose its opening
  // quote here, and the comparison would fail.
  return out.substr(1);
}

TEST(JsonTextWriterTest, StringsAreEscapedAndRepairedAsTheDump) {
  const std::string cases[] = {
      "",
      "plain ascii text, long enough for a few words",
      "\xD0\x9A\xD0\x9A\xD0\xA2 \xE2\x84\x96"
      "1",  // Cyrillic and the numero sign
      std::string("nul\0inside", 10),
      "\b\t\n\f\r\"\\/",
      "\x01\x02\x1B\x1F\x7F",
      "quote \" and backslash \\ in a longer text of several words",
      "\xF0\x9F\x98\x80 four-byte",
      "\xF4\x8F\xBF\xBF max",
      "\x80",              // lone continuation
      "\xFF\xFE",          // never start a sequence
      "\xC0\xAF",          // overlong
      "\xE0\x80\xAF",      // overlong three-byte
      "\xED\xA0\x80",      // surrogate
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "\xD0",              // cut at the end
      "a\xE2\x82",         // cut three-byte at the end
      "\xD0"
      "a",                               // cut by ASCII
      "\xE2\x82\xE2\x82\xAC",            // cut by the start of another sequence
      "\xC3\x28 \xA0\xA1 \xE2\x28\xA1",  // the classic invalid samples
      "\xF0\x28\x8C\xBC \xF0\x90\x28\xBC \xF0\x28\x8C\x28",
      "Windows-1251 \xCA\xCA\xD2 name",
      std::string(600, 'a') + "\x01" + std::string(600, '\xD0'),  // past the library's buffer
  };
  for (const std::string& c : cases) {
    // The label is repaired before it is dumped, so that the trace stays readable for rows made of
    // broken bytes.
    SCOPED_TRACE(DumpJson(TJson(NormalizeTextToUtf8(c))));
    EXPECT_EQ(StringText(c), DumpJson(TJson(c)));
  }
  // Random bytes, most of them the ones that matter.
  std::mt19937 rng(2026);
  // Mostly the edges of the encoding: the last control character, the first and last continuation
  // byte, leads such as E0, ED, F0 and F4 that allow only part of the range after them, and bytes
  // that never start a sequence. Uniform random bytes would form such combinations too rarely. The
  // array has no terminator and its elements are one byte long, so sizeof gives their number.
  const char tricky[] = {'\0',   '\x1F', '"',    '\\',   'a',    '\x7F', '\x80', '\xBF', '\xC2',
                         '\xD0', '\xE0', '\xED', '\xEF', '\xF0', '\xF4', '\xF5', '\xFF'};
  for (int n = 0; n < 20000; ++n) {
    std::string in(rng() % 40, '\0');
    for (auto& ch : in)
      ch = rng() % 2 ? tricky[rng() % sizeof tricky] : static_cast<char>(rng() % 256);
    ASSERT_EQ(StringText(in), DumpJson(TJson(in))) << n;
  }
}

TEST(JsonTextWriterTest, NumbersAndBooleansAreWrittenAsTheDump) {
  // The values sit where the number of digits or the sign changes, and at the limits of 32 and 64
  // bits. The smallest 64-bit value matters most: its negation does not fit into the type, so a
  // writer that simply flipped the sign would overflow.
  const std::int64_t integers[] = {0,
                                   1,
                                   -1,
                                   9,
                                   10,
                                   -10,
                                   4042,
                                   INT32_MAX,
                                   INT32_MIN,
                                   5000000000LL,
                                   std::numeric_limits<std::int64_t>::max(),
                                   std::numeric_limits<std::int64_t>::min()};
  for (std::int64_t v : integers) {
    std::string out;
    AppendJsonInteger(out, v);
    EXPECT_EQ(out, DumpJson(TJson(v))) << v;
  }
  // NaN and the infinities have no JSON spelling and the library dumps them as null, so the writer
  // must do the same. Whole numbers such as -7.0 must keep their fraction, or they would be read
  // back as integers.
  const double doubles[] = {0.0,
                            -0.0,
                            12.5,
                            0.1,
                            1.0 / 3,
                            -7.0,
                            1e21,
                            1e-7,
                            123456789012345678.0,
                            1e300,
                            -1e-300,
                            std::numeric_limits<double>::denorm_min(),
                            std::numeric_limits<double>::max(),
                            std::numeric_limits<double>::lowest(),
                            std::numeric_limits<double>::quiet_NaN(),
                            std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity()};
  for (double v : doubles) {
    std::string out;
    AppendJsonDouble(out, v);
    EXPECT_EQ(out, DumpJson(TJson(v))) << v;
  }
  std::mt19937_64 rng(7);
  for (int n = 0; n < 20000; ++n) {
    const std::uint64_t bits = rng();
    double v;
    // Copies the bit pattern instead of converting the number, so the rounds reach very small,
    // very large and NaN values alike. A failure prints the bits, since the text of a NaN would
    // not identify it.
    std::memcpy(&v, &bits, sizeof v);
    std::string out;
    AppendJsonDouble(out, v);
    ASSERT_EQ(out, DumpJson(TJson(v))) << bits;
  }
  for (bool v : {false, true}) {
    std::string out;
    AppendJsonBoolean(out, v);
    EXPECT_EQ(out, DumpJson(TJson(v)));
  }
  std::string literal = "{";
  // A literal is appended byte for byte: its quotes are not escaped, so the caller must pass text
  // that is already valid JSON.
  AppendJsonLiteral(literal, "\"id\":");
  EXPECT_EQ(literal, "{\"id\":");
}

// Texts of one group are one value and share one canonical text; texts of
// different groups do not. The groups are held to the library's own dump of a
// document whose members it keeps sorted by name.
TEST(JsonCanonicalTest, EqualValuesAndOnlyTheyShareOneText) {
  // The kind of a number is part of its value: 100 and 100.0 are in different groups, and so are
  // 0.0 and -0.0, but the integer -0 is plain 0. 18446744073709551616 is one past the unsigned
  // 64-bit range, is read as a double and equals its exponent form. 9007199254740993 keeps its
  // last digit as an integer, but with .0 it becomes a double and falls together with
  // 9007199254740992.0. The rows from 23 on would merge if names and elements were joined without
  // separators.
  const struct {
    int Group;
    const char* Text;
  } cases[] = {
      {0, R"({"a":1,"b":[true,null,"x"]})"},
      {0, " { \"b\" : [ true , null , \"\\u0078\" ] ,\n\"a\" : 1 } "},
      {0, R"({"a":2,"b":[true,null,"x"],"a":1})"},
      {1, R"({"a":1,"b":[null,true,"x"]})"},
      {2, R"({"a":1.0,"b":[true,null,"x"]})"},
      {3, R"({"a":1,"b":[true,null,"x"],"c":null})"},
      {4, "100.0"},
      {4, "1e2"},
      {4, "1E+2"},
      {4, "10000e-2"},
      {5, "100"},
      {6, "0"},
      {6, "-0"},
      {7, "-0.0"},
      {7, "-0e0"},
      {8, "0.0"},
      {8, "0e5"},
      {9, "18446744073709551616"},
      {9, "1.8446744073709551616e19"},
      {10, "9007199254740993"},
      {11, "9007199254740992"},
      {12, "9007199254740993.0"},
      {12, "9007199254740992.0"},
      {13, "\"\xC3\xA9/\""},
      {13, R"("\u00e9\/")"},
      {13, R"("\u00E9/")"},
      {14, R"("e/")"},
      {15, R"("")"},
      {16, "[]"},
      {17, "{}"},
      {18, R"([""])"},
      {19, "[[]]"},
      {20, "null"},
      {21, R"("null")"},
      {22, R"({"":""})"},
      {23, R"(["a","b"])"},
      {24, R"(["ab"])"},
      {25, R"(["a,b"])"},
      {26, R"({"ab":"c"})"},
      {27, R"({"a":"bc"})"},
      {28, R"({"a":{"b":1,"c":2}})"},
      {28, R"({"a":{"c":2,"b":1}})"},
      {29, R"({"a":[{"b":1},{"c":2}]})"},
      {30, R"({"a":[{"b":1,"c":2}]})"},
      {31, "false"},
      {32, "true"},
  };
  for (const auto& a : cases) {
    for (const auto& b : cases) {
      SCOPED_TRACE(std::string(a.Text) + " against " + b.Text);
      const bool same =
          CanonicalJsonText(ParseJson(a.Text)) == CanonicalJsonText(ParseJson(b.Text));
      EXPECT_EQ(same, a.Group == b.Group);
      // Holds the grouping itself to account: a row put into the wrong group fails against the
      // library even if the canonical text agrees with the table.
      EXPECT_EQ(same, nlohmann::json::parse(a.Text).dump() == nlohmann::json::parse(b.Text).dump());
    }
  }
  // Members left out: of the root object only, whatever their values.
  const std::string without = CanonicalJsonText(ParseJson(R"({"a":2})"));
  EXPECT_EQ(CanonicalJsonText(ParseJson(R"({"k":1,"a":2,"j":[1]})"), {"k", "j"}), without);
  EXPECT_EQ(CanonicalJsonText(ParseJson(R"({"a":2})"), {"k"}), without);
  // The member k stands inside a and not in the root, so it is kept, and the two texts differ.
  EXPECT_NE(CanonicalJsonText(ParseJson(R"({"a":{"k":1}})"), {"k"}),
            CanonicalJsonText(ParseJson(R"({"a":{}})")));
  // A root array has no members to leave out; its element that happens to read k is untouched.
  EXPECT_EQ(CanonicalJsonText(ParseJson(R"(["k"])"), {"k"}),
            CanonicalJsonText(ParseJson(R"(["k"])")));
}

TEST(JsonTextWriterTest, DateTimesAreTheQuotedIsoText) {
  // A TDateTime counts days, with the time as a fraction of a day. Dividing by the 86400000
  // milliseconds of a day turns milliseconds into that unit, so 0.6 / days is six tenths of a
  // millisecond.
  const double days = 86400000.0;
  const TDateTime cases[] = {
      0,
      -1.5,
      std::numeric_limits<double>::quiet_NaN(),
      std::numeric_limits<double>::denorm_min(),  // rounds to the first millisecond: zero
      0.4 / days,                                 // below half a millisecond
      0.6 / days,                                 // rounds up to one
      EncodeDateTime(1899, 12, 30, 0, 0, 0, 1),
      EncodeDateTime(1900, 1, 1, 0, 0, 0, 0),
      EncodeDateTime(2026, 8, 14, 6, 13, 12, 45),
      EncodeDateTime(2024, 2, 29, 23, 59, 59, 999),
      EncodeDateTime(2026, 12, 31, 23, 59, 59, 999) + 0.6 / days,  // rounds into the next year
      EncodeDateTime(9999, 12, 31, 23, 59, 59, 999),
      EncodeDateTime(9999, 12, 31, 23, 59, 59, 999) + 1.0 / days,  // year 10000
      EncodeDateTime(9999, 12, 31, 0, 0, 0, 0) + 400 * 365.25 * 50,
      1e12,
  };
  for (TDateTime v : cases) {
    std::string out;
    AppendJsonDateTime(out, v);
    // The expected text comes from DateTimeToIsoText, so values it writes as an empty text, such
    // as 0 and -1.5, must come out as a pair of quotes and not as null.
    EXPECT_EQ(out, DumpJson(TJson(DateTimeToIsoText(v)))) << v;
  }
  std::mt19937_64 rng(11);
  // The range starts below zero and ends after the year 9999, which closes at about 2.96 million
  // days, so both ends of what can be written are crossed.
  std::uniform_real_distribution<double> range(-10.0, 3.0e6);
  for (int n = 0; n < 20000; ++n) {
    const TDateTime v = range(rng);
    std::string out;
    AppendJsonDateTime(out, v);
    ASSERT_EQ(out, DumpJson(TJson(DateTimeToIsoText(v)))) << v;
  }
}

// ---- Date-times ----------------------------------------------------------------------------

// Runs under fixed zones; restores the process's zone afterwards.
class IsoDateTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // getenv gives a null pointer if TZ is not set, and the text it points to may not survive a
    // later change of the environment, so a copy is kept.
    const char* old = std::getenv("TZ");
    OldTz = old ? old : "";
  }
  // Runs after a skipped or failed test as well, so a zone set by UseZone does not reach the tests
  // that follow.
  void TearDown() override { platform::SetTimeZoneForTesting(OldTz); }
  // False (the test skips) when the platform does not honour the zone text.
  bool UseZone(const std::string& Tz, int WantUtcOffsetHours) {
    // Sets the zone and then tests its effect: 12:00 UTC in mid-January must show as hour 15 for
    // an offset of 3. Only the hour is compared, so the offset given must keep the moment on the
    // same day, and it has to be the winter one.
    platform::SetTimeZoneForTesting(Tz);
    platform::TLocalTime utc{2026, 1, 15, 12, 0, 0, 0}, local;
    return platform::UtcToLocalTime(utc, local) && local.Hour == 12 + WantUtcOffsetHours;
  }
  std::string OldTz;
};

// No zone is set here because writing does not convert: the value is printed as it stands, with
// three digits of milliseconds (45 becomes .045) and no zone mark.
TEST_F(IsoDateTimeTest, WritesFixedPattern) {
  EXPECT_EQ(DateTimeToIsoText(0), "");
  EXPECT_EQ(DateTimeToIsoText(-1.5), "");
  EXPECT_EQ(DateTimeToIsoText(EncodeDateTime(2026, 8, 14, 6, 13, 12, 45)),
            "2026-08-14T06:13:12.045");
  EXPECT_EQ(DateTimeToIsoText(EncodeDateTime(1899, 12, 30, 0, 0, 0, 1)), "1899-12-30T00:00:00.001");
  EXPECT_EQ(DateTimeToIsoText(EncodeDateTime(9999, 12, 31, 23, 59, 59, 999)),
            "9999-12-31T23:59:59.999");
}

TEST_F(IsoDateTimeTest, ReadsLocalAndZonedTexts) {
  // In a TZ text the sign is reversed: MSK-3 means three hours ahead of UTC.
  if (!UseZone("MSK-3", 3)) GTEST_SKIP() << "time zone cannot be set here";
  // A text without a zone is taken as local time; one with a zone is moved to UTC and then to the
  // local zone. For 06:13 at -02:30 that is 08:43 UTC and 11:43 local. The shift can cross a day,
  // a month or a year. Digits after the third in a fraction are cut off and not rounded, so
  // .123999 gives 123 milliseconds, while .1 means 100.
  const struct {
    const char* In;
    const char* WantLocal;
  } cases[] = {
      {"2026-08-14T06:13:12.045", "2026-08-14T06:13:12.045"},
      {"2026-08-14T06:13:12.045Z", "2026-08-14T09:13:12.045"},
      {"2026-08-14t06:13:12.045z", "2026-08-14T09:13:12.045"},
      {"2026-08-14T06:13:12.045+03:00", "2026-08-14T06:13:12.045"},
      {"2026-08-14T06:13:12.045+0300", "2026-08-14T06:13:12.045"},
      {"2026-08-14T06:13:12.045+03", "2026-08-14T06:13:12.045"},
      {"2026-08-14T06:13:12.045-02:30", "2026-08-14T11:43:12.045"},
      {"2026-12-31T23:30:00Z", "2027-01-01T02:30:00.000"},
      {"2026-03-01T01:00:00+05:00", "2026-02-28T23:00:00.000"},
      {"2026-08-14", "2026-08-14T00:00:00.000"},
      {"2026-08-14T06:13", "2026-08-14T06:13:00.000"},
      {"2026-08-14T06:13Z", "2026-08-14T09:13:00.000"},
      {"2026-08-14 06:13:12", "2026-08-14T06:13:12.000"},
      {"2026-08-14T06:13:12.1", "2026-08-14T06:13:12.100"},
      {"2026-08-14T06:13:12,25", "2026-08-14T06:13:12.250"},
      {"2026-08-14T06:13:12.123999", "2026-08-14T06:13:12.123"},
      {"2024-02-29T23:59:59.999", "2024-02-29T23:59:59.999"},
  };
  for (const auto& c : cases) {
    TDateTime v = 0;
    ASSERT_TRUE(TryIsoTextToDateTime(c.In, v)) << c.In;
    EXPECT_EQ(DateTimeToIsoText(v), c.WantLocal) << c.In;
    EXPECT_EQ(IsoTextToDateTime(c.In), v) << c.In;
  }
}

TEST_F(IsoDateTimeTest, UnreadableTextsGiveZero) {
  if (!UseZone("MSK-3", 3)) GTEST_SKIP() << "time zone cannot be set here";
  // The reader is strict: fields have fixed widths, blanks at either end are refused, and the day
  // must exist, so 2023-02-29 fails although 2024-02-29 is read above. Hour 24 and second 60 are
  // out of range, an offset needs whole pairs of digits, and a zone may follow only a time, not a
  // bare date.
  for (const char* in : {"",
                         "x",
                         "2026",
                         "26-08-14",
                         " 2026-08-14",
                         "2026-08-14 ",
                         "2026-13-01",
                         "2026-00-10",
                         "2026-02-30",
                         "2023-02-29",
                         "0000-01-01",
                         "2026-08-14T",
                         "2026-08-14T24:00:00",
                         "2026-08-14T06:60",
                         "2026-08-14T06:13:60",
                         "2026-08-14T6:13",
                         "2026-08-14T06:13:12.",
                         "2026-08-14T06:13:12Q",
                         "2026-08-14T06:13:12+3",
                         "2026-08-14T06:13:12+03:",
                         "2026-08-14T06:13:12+030",
                         "2026-08-14T06:13:12+24:00",
                         "2026-08-14T06:13:12Z ",
                         "2026-08-14Z",
                         "2026/08/14"}) {
    // The start value shows that a failed read leaves the output alone. The form that returns the
    // date gives 0 instead, so its callers cannot tell a failure from a zero date.
    TDateTime v = 123;
    EXPECT_FALSE(TryIsoTextToDateTime(in, v)) << in;
    EXPECT_EQ(v, 123) << in;
    EXPECT_EQ(IsoTextToDateTime(in), 0) << in;
  }
}

TEST_F(IsoDateTimeTest, RoundTripsToTheMillisecondAndZonesFollowDaylightSaving) {
  // The zone text means one hour ahead of UTC in winter and two in summer, from the last Sunday of
  // March to the last Sunday of October. UseZone probes a January day, hence the 1.
  if (!UseZone("CET-1CEST,M3.5.0,M10.5.0/3", 1)) GTEST_SKIP() << "time zone cannot be set here";
  EXPECT_EQ(DateTimeToIsoText(IsoTextToDateTime("2026-01-10T10:00:00.000Z")),
            "2026-01-10T11:00:00.000");
  // The summer offset applies to a summer moment, where the platform knows the rule (the
  // Windows C runtime ignores rule texts in TZ).
  platform::TLocalTime summerUtc{2026, 7, 10, 10, 0, 0, 0}, summer;
  // 10:00 UTC is 12 local only if the summer rule is applied; with the winter offset it would be
  // 11, and the check inside is then left out without failing the test.
  if (platform::UtcToLocalTime(summerUtc, summer) && summer.Hour == 12) {
    EXPECT_EQ(DateTimeToIsoText(IsoTextToDateTime("2026-07-10T10:00:00.000Z")),
              "2026-07-10T12:00:00.000");
  }
  std::mt19937 rng(7);
  for (int n = 0; n < 500; ++n) {
    // Steps of a hundredth of a day, 864000 milliseconds each, over almost 1000 days, plus up to
    // 999 milliseconds. The cast comes first because the product, up to about 8.6e12, does not fit
    // into 32 bits.
    std::int64_t ms = static_cast<std::int64_t>(rng() % 100000) * 86400000 / 100 + rng() % 1000;
    TDateTime v = IncMilliseconds(EncodeDateTime(1990, 1, 1, 0, 0, 0, 0), ms);
    std::string text = DateTimeToIsoText(v);
    // The difference is taken in whole milliseconds: a day count held in a double need not come
    // back with exactly the same bits.
    ASSERT_EQ(MillisecondsBetween(v, IsoTextToDateTime(text)), 0) << text;
  }
}

// ---- Base64 --------------------------------------------------------------------------------

TEST(Base64Test, EncodesAndDecodesWithAndWithoutPadding) {
  // The byte strings cover the three possible remainders modulo 3, and thus two, one and no
  // padding signs. The last rows reach the two characters that are neither letters nor digits: 00
  // FF FE splits into the six-bit groups 0, 15, 63 and 62, which are A, P, / and +. Bytes with a
  // NUL need the explicit length.
  const struct {
    std::string Bytes;
    const char* Text;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"},
               {std::string("\x00\xFF\xFE", 3), "AP/+"},
               {std::string("\xFB\xEF", 2), "++8="}};
  for (const auto& c : cases) {
    EXPECT_EQ(BytesToBase64(c.Bytes), c.Text) << c.Text;
    // The overload for byte vectors must give the same text as the one for strings.
    EXPECT_EQ(BytesToBase64(TBytes(c.Bytes.begin(), c.Bytes.end())), c.Text) << c.Text;
    TBytes want(c.Bytes.begin(), c.Bytes.end());
    std::string text = c.Text;
    EXPECT_EQ(Base64ToBytes(text), want) << text;
    // Padding is taken off one sign at a time, so Zg==, Zg= and Zg must all decode to f.
    while (!text.empty() && text.back() == '=') {
      text.pop_back();
      EXPECT_EQ(Base64ToBytes(text), want) << text;
    }
  }
  std::mt19937 rng(3);
  for (int n = 0; n < 200; ++n) {
    TBytes bytes(rng() % 40);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    ASSERT_EQ(Base64ToBytes(BytesToBase64(bytes)), bytes);
  }
}

TEST(Base64Test, MalformedTextIsRefusedWithInvalidParams) {
  // A single character left over after the groups of four carries only six bits and cannot fill a
  // byte, as in Z and Zm9vY. Too much padding, padding in the middle and data after it are
  // refused, and so are blanks and line ends, which are not skipped. The URL alphabet with - and _
  // is not accepted either.
  for (const char* in : {"Z", "Zm9vY", "Zg===", "====", "=", "Zm9vYmFy=", "Zg==Zg==", "Z=g=",
                         "Zm9v\n", "Zm 9v", " Zm9v", "Zm9v!", "-_8=", "Zm9v\xD0\x90"}) {
    try {
      Base64ToBytes(in);
      // Reached only if the decoder returned. An exception of another type is not caught below and
      // fails the test as well.
      ADD_FAILURE() << "accepted: " << in;
    } catch (const EVessorException& e) {
      EXPECT_EQ(e.Code, kRpcInvalidParams) << in;
      EXPECT_STREQ(e.what(), "Invalid Base64") << in;
    }
  }
}

}  // namespace
}  // namespace vessor
