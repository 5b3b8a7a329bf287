#include "server/foundation/json_utils.h"

namespace vessor {

int JsonTextDepth(const std::string& Text) {
  int depth = 0, maxDepth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < Text.size(); ++i) {
    char c = Text[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        if (++depth > maxDepth) maxDepth = depth;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return maxDepth;
}

TJson ParseJson(const std::string& Text) {
  if (JsonTextDepth(Text) > kMaxJsonDepth)
    throw TJson::parse_error::create(101, 0, "nesting too deep", nullptr);
  return TJson::parse(Text);
}

bool TryParseJson(const std::string& Text, TJson& Out) {
  if (JsonTextDepth(Text) > kMaxJsonDepth) return false;
  Out = TJson::parse(Text, nullptr, false);
  return !Out.is_discarded();
}

std::string DumpJson(const TJson& Value) {
  return Value.dump(-1, ' ', false, TJson::error_handler_t::replace);
}

}  // namespace vessor

namespace vessor {
namespace {

constexpr std::uint32_t kCp1251High[64] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,  // 80
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,  // 88
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90
    0x003F, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,  // 98 (unassigned -> '?')
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,  // A0
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,  // A8
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,  // B0
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,  // B8
};

unsigned char ByteAt(const std::string& Text, std::size_t Pos) {
  return static_cast<unsigned char>(Text[Pos]);
}

// Copies the well-formed sequence at Pos, or the one byte there read as Windows-1251;
// returns the number of input bytes consumed.
std::size_t RepairOneAt(const std::string& Text, std::size_t Pos, std::string& Out) {
  unsigned char b = ByteAt(Text, Pos);
  if (b < 0x80) {
    Out.push_back(static_cast<char>(b));
    return 1;
  }
  std::size_t len = 0;
  if (Utf8SequenceLengthAt(Text, Pos, len)) {
    Out.append(Text, Pos, len);
    return len;
  }
  AppendUtf8(Out, Cp1251ToCodePoint(b));
  return 1;
}

bool ReadEscapeValue(const std::string& Text, std::size_t Pos, std::uint32_t& Value) {
  if (Pos + 6 > Text.size() || Text[Pos] != '\\' || (Text[Pos + 1] != 'u' && Text[Pos + 1] != 'U'))
    return false;
  Value = 0;
  for (std::size_t i = Pos + 2; i < Pos + 6; ++i) {
    int d = HexDigitValue(Text[i]);
    if (d < 0) return false;
    Value = Value * 16 + static_cast<std::uint32_t>(d);
  }
  return true;
}

}  // namespace

bool IsUtf8Continuation(unsigned char Byte) {
  return Byte >= 0x80 && Byte <= 0xBF;
}

bool Utf8SequenceLengthAt(const std::string& Text, std::size_t Pos, std::size_t& Length) {
  if (Pos >= Text.size()) return false;
  unsigned char b = ByteAt(Text, Pos);
  if (b < 0x80) {
    Length = 1;
    return true;
  }
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    need = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 3;
    if (b == 0xE0) lo = 0xA0;  // overlong
    if (b == 0xED) hi = 0x9F;  // UTF-16 surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 4;
    if (b == 0xF0) lo = 0x90;  // overlong
    if (b == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return false;
  }
  if (Pos + need > Text.size()) return false;
  unsigned char second = ByteAt(Text, Pos + 1);
  if (second < lo || second > hi) return false;
  for (std::size_t i = 2; i < need; ++i)
    if (!IsUtf8Continuation(ByteAt(Text, Pos + i))) return false;
  Length = need;
  return true;
}

std::uint32_t Cp1251ToCodePoint(unsigned char Byte) {
  if (Byte < 0x80) return Byte;
  if (Byte >= 0xC0) return Byte + 0x350u;
  return kCp1251High[Byte - 0x80];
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

int HexDigitValue(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  return -1;
}

bool TryParseUnicodeEscape(const std::string& Text, std::size_t Pos, std::uint32_t& CodePoint,
                           std::size_t& Length) {
  std::uint32_t v = 0;
  if (!ReadEscapeValue(Text, Pos, v)) return false;
  // ASCII escapes (quotes, control characters) must stay escapes to keep the JSON valid.
  if (v < 0x80) return false;
  if (v >= 0xDC00 && v <= 0xDFFF) return false;
  if (v >= 0xD800 && v <= 0xDBFF) {
    std::uint32_t low = 0;
    if (!ReadEscapeValue(Text, Pos + 6, low) || low < 0xDC00 || low > 0xDFFF) return false;
    CodePoint = ((v - 0xD800) << 10) + 0x10000 + (low - 0xDC00);
    Length = 12;
    return true;
  }
  CodePoint = v;
  Length = 6;
  return true;
}

std::string NormalizeTextToUtf8(const std::string& Text) {
  std::string out;
  out.reserve(Text.size());
  for (std::size_t i = 0; i < Text.size();) i += RepairOneAt(Text, i, out);
  return out;
}

std::string NormalizeJsonTextToUtf8(const std::string& Text) {
  std::string out;
  out.reserve(Text.size());
  bool inString = false, afterBackslash = false;
  for (std::size_t i = 0; i < Text.size();) {
    char c = Text[i];
    if (!inString) {
      out.push_back(c);
      if (c == '"') inString = true;
      ++i;
    } else if (afterBackslash) {
      // The escaped character itself; a stray non-ASCII byte here is still repaired so
      // that string contents always come out as valid UTF-8.
      afterBackslash = false;
      i += RepairOneAt(Text, i, out);
    } else if (c == '\\') {
      std::uint32_t cp = 0;
      std::size_t len = 0;
      if (TryParseUnicodeEscape(Text, i, cp, len)) {
        AppendUtf8(out, cp);
        i += len;
      } else {
        out.push_back(c);
        afterBackslash = true;
        ++i;
      }
    } else if (c == '"') {
      out.push_back(c);
      inString = false;
      ++i;
    } else {
      i += RepairOneAt(Text, i, out);
    }
  }
  return out;
}

std::string NormalizeJsonText(const std::string& Text) {
  return NormalizeJsonTextToUtf8(Text);
}

}  // namespace vessor
