#include "server/text/json_escape.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "server/platform/ascii.h"
#include "server/text/utf8.h"

namespace vessor {
namespace {

// True when one of the eight bytes at P is a control character, '"', '\\' or 0x80
// and above: the bytes whose text in a dump is not the byte itself, or that start
// a UTF-8 check. Clean text is copied a word at a time.
bool HasEscapeRelevantByte(const char* P) {
  std::uint64_t w;
  std::memcpy(&w, P, sizeof w);
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
  auto hasZeroByte = [](std::uint64_t v) { return ((v - kOnes) & ~v & kHighs) != 0; };
  const bool hasControl = ((w - kOnes * 0x20) & ~w & kHighs) != 0;
  return (w & kHighs) != 0 || hasControl || hasZeroByte(w ^ (kOnes * '"')) ||
         hasZeroByte(w ^ (kOnes * '\\'));
}

// What the eight bytes at P add beyond themselves when escaped: one for each
// quote or backslash; -1 when they hold a control character or a byte of 0x80
// and above, which need a closer look. Exact per byte: no borrow crosses a
// byte, since each has its high bit set before the subtraction.
int AsciiWordEscapeExtra(const char* P) {
  std::uint64_t w;
  std::memcpy(&w, P, sizeof w);
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
  if ((w & kHighs) != 0) return -1;
  const std::uint64_t atLeastSpace = ((w | kHighs) - kOnes * 0x20) & kHighs;
  if (atLeastSpace != kHighs) return -1;
  auto zeroBytes = [](std::uint64_t v) { return ~(((v | kHighs) - kOnes) & kHighs) & kHighs; };
  // One bit a byte, summed by a multiply into the top byte.
  const std::uint64_t marks =
      (zeroBytes(w ^ (kOnes * '"')) >> 7) + (zeroBytes(w ^ (kOnes * '\\')) >> 7);
  return static_cast<int>((marks * kOnes) >> 56);
}

bool IsEscapeRelevantByte(unsigned char B) {
  return B < 0x20 || B == '"' || B == '\\' || B >= 0x80;
}

bool NeedsEscapeOrCheck(std::string_view Text) {
  const char* p = Text.data();
  const std::size_t n = Text.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8)
    if (HasEscapeRelevantByte(p + i)) return true;
  for (; i < n; ++i)
    if (IsEscapeRelevantByte(static_cast<unsigned char>(p[i]))) return true;
  return false;
}

// An ASCII byte as a JSON string holds it.
void AppendAscii(std::string& Out, unsigned char C, platform::EHexCase Case) {
  switch (C) {
    case '\b':
      Out.append("\\b", 2);
      break;
    case '\t':
      Out.append("\\t", 2);
      break;
    case '\n':
      Out.append("\\n", 2);
      break;
    case '\f':
      Out.append("\\f", 2);
      break;
    case '\r':
      Out.append("\\r", 2);
      break;
    case '"':
      Out.append("\\\"", 2);
      break;
    case '\\':
      Out.append("\\\\", 2);
      break;
    default:
      if (C < 0x20) {
        Out.append("\\u00", 4);
        platform::AppendHexByte(Out, C, Case);
      } else {
        Out.push_back(static_cast<char>(C));
      }
      break;
  }
}

}  // namespace

void AppendJsonEscaped(std::string& Out, std::string_view Text, EJsonEscape Rule) {
  if (!NeedsEscapeOrCheck(Text)) {
    Out.append(Text);
    return;
  }
  const bool dump = Rule == EJsonEscape::LibraryDump;
  const auto hexCase = dump ? platform::EHexCase::Lower : platform::EHexCase::Upper;
  for (std::size_t i = 0; i < Text.size();) {
    const auto b = static_cast<unsigned char>(Text[i]);
    if (b < 0x80 || !dump) {
      AppendAscii(Out, b, hexCase);
      ++i;
      continue;
    }
    const TUtf8Sequence s = Utf8SequenceAt(Text, i);
    if (s.WellFormed)
      Out.append(Text.substr(i, s.Length));
    else
      AppendUtf8(Out, kReplacementCharacter);
    i += s.Length;
  }
}

std::size_t JsonEscapedLength(std::string_view Text, EJsonEscape Rule) {
  // What each ASCII byte becomes: itself, a short escape or "\u00xx".
  static constexpr auto kAsciiLength = [] {
    std::array<std::uint8_t, 128> lengths{};
    for (std::size_t b = 0; b < 128; ++b) lengths[b] = b < 0x20 ? 6 : 1;
    for (const char c : {'"', '\\', '\b', '\t', '\n', '\f', '\r'})
      lengths[static_cast<unsigned char>(c)] = 2;
    return lengths;
  }();
  const char* p = Text.data();
  const std::size_t n = Text.size();
  const bool dump = Rule == EJsonEscape::LibraryDump;
  std::size_t length = 0;
  for (std::size_t i = 0; i < n;) {
    if (i + 8 <= n) {
      if (const int extra = AsciiWordEscapeExtra(p + i); extra >= 0) {
        length += 8 + static_cast<std::size_t>(extra);
        i += 8;
        continue;
      }
    }
    // The next eight bytes (or more, where a character runs past them) one by one.
    for (const std::size_t stop = std::min(n, i + 8); i < stop;) {
      const auto b = static_cast<unsigned char>(p[i]);
      if (b < 0x80 || !dump) {
        length += b < 0x80 ? kAsciiLength[b] : 1;
        ++i;
        continue;
      }
      const TUtf8Sequence s = Utf8SequenceAt(Text, i);
      length += s.WellFormed ? s.Length : 3;  // U+FFFD
      i += s.Length;
    }
  }
  return length;
}

}  // namespace vessor
