#include "server/text/utf8.h"

#include <cstring>

namespace vessor {

TUtf8Sequence Utf8SequenceAt(std::string_view Text, std::size_t Pos) {
  const auto b = static_cast<unsigned char>(Text[Pos]);
  if (b < 0x80) return {1, true, b};
  std::size_t need = 0;
  std::uint32_t cp = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    need = 2;
    cp = b & 0x1Fu;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 3;
    cp = b & 0x0Fu;
    if (b == 0xE0) lo = 0xA0;  // overlong
    if (b == 0xED) hi = 0x9F;  // UTF-16 surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 4;
    cp = b & 0x07u;
    if (b == 0xF0) lo = 0x90;  // overlong
    if (b == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return {1, false, 0};  // a continuation byte, C0, C1 (overlong) or F5..FF
  }
  for (std::size_t k = 1; k < need; ++k) {
    if (Pos + k >= Text.size()) return {k, false, 0};
    const auto c = static_cast<unsigned char>(Text[Pos + k]);
    if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return {k, false, 0};
    cp = (cp << 6) | (c & 0x3Fu);
  }
  return {need, true, cp};
}

bool IsUtf8Continuation(unsigned char Byte) {
  return Byte >= 0x80 && Byte <= 0xBF;
}

bool Utf8SequenceLengthAt(const std::string& Text, std::size_t Pos, std::size_t& Length) {
  if (Pos >= Text.size()) return false;
  const TUtf8Sequence s = Utf8SequenceAt(Text, Pos);
  if (!s.WellFormed) return false;
  Length = s.Length;
  return true;
}

namespace {

// The position of the first byte of 0x80 or above at or after Pos, or the end;
// ASCII runs are skipped 16 bytes at a time.
std::size_t SkipAscii(std::string_view Text, std::size_t Pos) {
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  const char* p = Text.data();
  const std::size_t n = Text.size();
  while (Pos + 16 <= n) {
    std::uint64_t a, b;
    std::memcpy(&a, p + Pos, sizeof a);
    std::memcpy(&b, p + Pos + 8, sizeof b);
    if (((a | b) & kHighs) != 0) break;
    Pos += 16;
  }
  while (Pos < n && static_cast<unsigned char>(p[Pos]) < 0x80) ++Pos;
  return Pos;
}

}  // namespace

bool IsWellFormedUtf8(std::string_view Text) {
  for (std::size_t i = SkipAscii(Text, 0); i < Text.size(); i = SkipAscii(Text, i)) {
    const TUtf8Sequence s = Utf8SequenceAt(Text, i);
    if (!s.WellFormed) return false;
    i += s.Length;
  }
  return true;
}

void AppendUtf8(std::string& Out, std::uint32_t Cp) {
  if (Cp < 0x80) {
    Out.push_back(static_cast<char>(Cp));
  } else if (Cp < 0x800) {
    Out.push_back(static_cast<char>(0xC0 | (Cp >> 6)));
    Out.push_back(static_cast<char>(0x80 | (Cp & 0x3F)));
  } else if (Cp < 0x10000) {
    Out.push_back(static_cast<char>(0xE0 | (Cp >> 12)));
    Out.push_back(static_cast<char>(0x80 | ((Cp >> 6) & 0x3F)));
    Out.push_back(static_cast<char>(0x80 | (Cp & 0x3F)));
  } else {
    Out.push_back(static_cast<char>(0xF0 | (Cp >> 18)));
    Out.push_back(static_cast<char>(0x80 | ((Cp >> 12) & 0x3F)));
    Out.push_back(static_cast<char>(0x80 | ((Cp >> 6) & 0x3F)));
    Out.push_back(static_cast<char>(0x80 | (Cp & 0x3F)));
  }
}

std::string ReplaceMalformedUtf8Bytes(std::string_view Text) {
  std::string out;
  out.reserve(Text.size());
  for (std::size_t i = 0; i < Text.size();) {
    const TUtf8Sequence s = Utf8SequenceAt(Text, i);
    if (s.WellFormed) {
      out.append(Text.substr(i, s.Length));
      i += s.Length;
    } else {
      AppendUtf8(out, kReplacementCharacter);
      ++i;
    }
  }
  return out;
}

}  // namespace vessor
