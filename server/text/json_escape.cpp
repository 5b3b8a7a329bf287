#include "server/text/json_escape.h"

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
  if (!NeedsEscapeOrCheck(Text)) return Text.size();
  const bool dump = Rule == EJsonEscape::LibraryDump;
  std::size_t length = 0;
  for (std::size_t i = 0; i < Text.size();) {
    const auto b = static_cast<unsigned char>(Text[i]);
    if (b < 0x80 || !dump) {
      if (b == '"' || b == '\\' || b == '\b' || b == '\t' || b == '\n' || b == '\f' || b == '\r')
        length += 2;
      else
        length += b < 0x20 ? 6 : 1;
      ++i;
      continue;
    }
    const TUtf8Sequence s = Utf8SequenceAt(Text, i);
    length += s.WellFormed ? s.Length : 3;  // U+FFFD
    i += s.Length;
  }
  return length;
}

}  // namespace vessor
