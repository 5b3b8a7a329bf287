/*
 * Turns INI text into sections and entries kept in file order and looks values up by name,
 * ignoring ASCII case. Load reads the whole file as raw bytes, DecodeText makes UTF-8 of them, and
 * Parse splits that into lines. Duplicates are settled while parsing: the first section and the
 * first key of a name stand, so Find can stop at its first match. The byte-level UTF-8 and UTF-16
 * helpers serve DecodeText alone.
 */
#include "server/foundation/ini_file.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "server/platform/ansi_code_page.h"
#include "server/platform/fs_path.h"

namespace vessor {

namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

// The second loop stops at b, so a string of nothing but blanks gives an empty one.
std::string TrimBlanks(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// Its own small helpers: the PPP link service builds this file without the rest of
// the server's foundation.
char AsciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Bytes outside A-Z must match exactly, so two Cyrillic names that differ in case are different
// names.
bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

// Takes off one matching pair at most. The size check keeps a lone quote, which is both front and
// back of its string.
std::string StripQuotes(const std::string& v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    return v.substr(1, v.size() - 2);
  return v;
}

// Cp is not checked here; callers pass code points up to U+10FFFF. U+0414 becomes 0xC0 | 0x10 and
// 0x80 | 0x14, the bytes D0 94.
void AppendUtf8(std::string& Out, std::uint32_t Cp) {
  if (Cp < 0x80) {
    Out += static_cast<char>(Cp);
  } else if (Cp < 0x800) {
    Out += static_cast<char>(0xC0 | (Cp >> 6));
    Out += static_cast<char>(0x80 | (Cp & 0x3F));
  } else if (Cp < 0x10000) {
    Out += static_cast<char>(0xE0 | (Cp >> 12));
    Out += static_cast<char>(0x80 | ((Cp >> 6) & 0x3F));
    Out += static_cast<char>(0x80 | (Cp & 0x3F));
  } else {
    Out += static_cast<char>(0xF0 | (Cp >> 18));
    Out += static_cast<char>(0x80 | ((Cp >> 12) & 0x3F));
    Out += static_cast<char>(0x80 | ((Cp >> 6) & 0x3F));
    Out += static_cast<char>(0x80 | (Cp & 0x3F));
  }
}

constexpr std::uint32_t kReplacement = 0xFFFD;

// The length of the well-formed UTF-8 sequence at Pos (no overlong forms, no
// surrogates, nothing above U+10FFFF), or 0.
std::size_t Utf8SequenceAt(const std::string& Text, std::size_t Pos, std::uint32_t& Cp) {
  const auto b = static_cast<unsigned char>(Text[Pos]);
  Cp = b;
  if (b < 0x80) return 1;
  const std::size_t len = (b & 0xE0) == 0xC0   ? 2
                          : (b & 0xF0) == 0xE0 ? 3
                          : (b & 0xF8) == 0xF0 ? 4
                                               : 0;
  // A sequence cut off by the end of the text is malformed; this must be known before the loop
  // reads its further bytes.
  if (len == 0 || Pos + len > Text.size()) return 0;
  // The smallest code point that needs len bytes. C0 AF decodes to 0x2F, below 0x80, and is
  // refused as overlong.
  const std::uint32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
  // Leaves the lead byte's payload bits: 0x1F, 0x0F or 0x07 for two, three or four bytes.
  Cp &= 0x7Fu >> len;
  for (std::size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(Text[Pos + k]);
    if ((c & 0xC0) != 0x80) return 0;
    Cp = (Cp << 6) | (c & 0x3F);
  }
  if (Cp < min || Cp > 0x10FFFF || (Cp >= 0xD800 && Cp <= 0xDFFF)) return 0;
  return len;
}

bool IsValidUtf8(const std::string& Text) {
  std::uint32_t cp = 0;
  for (std::size_t i = 0; i < Text.size();) {
    const std::size_t len = Utf8SequenceAt(Text, i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// Each byte that starts no well-formed sequence becomes U+FFFD.
std::string RepairedUtf8(const std::string& Text, std::size_t From) {
  std::string out;
  // From must not pass the end, or the subtraction wraps; DecodeText passes 3 only after matching
  // three bytes.
  out.reserve(Text.size() - From);
  std::uint32_t cp = 0;
  for (std::size_t i = From; i < Text.size();) {
    const std::size_t len = Utf8SequenceAt(Text, i, cp);
    if (len == 0) {
      AppendUtf8(out, kReplacement);
      // Moves one byte only, so that a good character right after a broken lead survives: E2 41
      // gives U+FFFD and "A".
      ++i;
    } else {
      out.append(Text, i, len);
      i += len;
    }
  }
  return out;
}

// UTF-16 after its byte-order mark; a lone surrogate becomes U+FFFD, and an
// odd byte at the end is dropped, as the profile functions read whole units.
std::string Utf16ToUtf8(const std::string& Bytes, bool BigEndian) {
  std::string out;
  out.reserve(Bytes.size());
  auto unit = [&](std::size_t i) {
    const auto a = static_cast<unsigned char>(Bytes[i]);
    const auto b = static_cast<unsigned char>(Bytes[i + 1]);
    return static_cast<std::uint32_t>(BigEndian ? (a << 8) | b : (b << 8) | a);
  };
  // Starts past the two-byte mark; the bound keeps unit from reading beyond the last whole pair.
  for (std::size_t i = 2; i + 1 < Bytes.size(); i += 2) {
    const std::uint32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < Bytes.size()) {
      const std::uint32_t low = unit(i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600. The extra step below, with the
        // loop's own, passes all four bytes.
        AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
        continue;
      }
    }
    AppendUtf8(out, u >= 0xD800 && u <= 0xDFFF ? kReplacement : u);
  }
  return out;
}

}  // namespace

std::string TIniFile::DecodeText(const std::string& Bytes,
                                 const std::function<std::string(const std::string&)>& AnsiToUtf8) {
  // On text shorter than a mark, compare reports a difference and does not throw, so empty input
  // reaches the UTF-8 check and comes back empty.
  if (Bytes.compare(0, 2, "\xFF\xFE") == 0) return Utf16ToUtf8(Bytes, false);
  if (Bytes.compare(0, 2, "\xFE\xFF") == 0) return Utf16ToUtf8(Bytes, true);
  if (Bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) return RepairedUtf8(Bytes, 3);
  // Without a mark the choice is for the whole text: one malformed byte sends all of it through
  // AnsiToUtf8.
  if (IsValidUtf8(Bytes)) return Bytes;
  return AnsiToUtf8(Bytes);
}

// No line is refused: one without "=" becomes a key with an empty value.
TIniFile TIniFile::Parse(const std::string& Text) {
  TIniFile ini;
  // Index of the section that takes entries; -1 before the first section and
  // inside a repeated one, which the profile functions never look at.
  long current = -1;
  std::size_t pos = 0;
  // DecodeText has already dropped the mark; this covers text handed to Parse directly.
  if (Text.compare(0, 3, "\xEF\xBB\xBF") == 0) pos = 3;
  while (pos < Text.size()) {
    std::size_t end = Text.find_first_of("\r\n", pos);
    if (end == std::string::npos) end = Text.size();
    std::string line = TrimBlanks(Text.substr(pos, end - pos));
    pos = end;
    // CR, LF and CR LF each end one line. At least one of them is passed unless the text is over,
    // so the loop advances.
    if (pos < Text.size() && Text[pos] == '\r') ++pos;
    if (pos < Text.size() && Text[pos] == '\n') ++pos;

    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      // Text after "]" is ignored, and without a "]" the rest of the line is the name.
      std::size_t close = line.find(']');
      std::string name =
          TrimBlanks(line.substr(1, close == std::string::npos ? std::string::npos : close - 1));
      // The index the section will have once pushed; a match among the earlier ones turns it back
      // to -1.
      current = static_cast<long>(ini.Sections.size());
      for (const auto& s : ini.Sections)
        if (SameName(s.Name, name)) current = -1;
      if (current >= 0) ini.Sections.push_back(TSection{name, {}});
      continue;
    }
    if (current < 0) continue;
    // Only the first "=" splits, so k=a=b has the value a=b.
    std::size_t eq = line.find('=');
    std::string key = TrimBlanks(eq == std::string::npos ? line : line.substr(0, eq));
    std::string value =
        eq == std::string::npos ? std::string() : StripQuotes(TrimBlanks(line.substr(eq + 1)));
    auto& entries = ini.Sections[static_cast<std::size_t>(current)].Entries;
    bool seen = false;
    for (const auto& e : entries)
      if (SameName(e.Key, key)) seen = true;
    if (!seen) entries.push_back(TEntry{key, std::move(value)});
  }
  return ini;
}

TIniFile TIniFile::Load(const std::string& Path) {
  const auto path = platform::Utf8Path(Path);
  // With an error code a failed check just gives false, and a missing file goes on to the open
  // error below.
  std::error_code ec;
  // A stream opens a directory but then reads nothing, silently.
  if (std::filesystem::is_directory(path, ec))
    throw std::runtime_error("Cannot read config file \"" + Path + "\": it is a directory");
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Taken before the message is built, since that work may change errno.
    int err = errno;
    throw std::runtime_error("Cannot open config file \"" + Path + "\": " + std::strerror(err));
  }
  std::string text;
  char buffer[65536];
  // The last, short read fails but still delivers bytes: 70000 bytes arrive as 65536 and then
  // 4464, which gcount saves.
  while (in.read(buffer, sizeof(buffer)) || in.gcount() > 0)
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
  if (in.bad()) throw std::runtime_error("Cannot read config file \"" + Path + "\"");
  return Parse(DecodeText(text, platform::AnsiToUtf8));
}

// An entry with an empty value is found and gives an empty string; nullopt means there is no such
// entry.
std::optional<std::string> TIniFile::Find(const std::string& Section,
                                          const std::string& Key) const {
  for (const auto& s : Sections) {
    if (!SameName(s.Name, Section)) continue;
    for (const auto& e : s.Entries)
      if (SameName(e.Key, Key)) return e.Value;
    // Parse keeps section names unique, so no later section can match.
    return std::nullopt;
  }
  return std::nullopt;
}

// Default stands in only for a missing entry, not for an empty value.
std::string TIniFile::ReadString(const std::string& Section, const std::string& Key,
                                 const std::string& Default) const {
  auto v = Find(Section, Key);
  return v ? *v : Default;
}

std::vector<std::string> TIniFile::SectionNames() const {
  std::vector<std::string> names;
  for (const auto& s : Sections) names.push_back(s.Name);
  return names;
}

}  // namespace vessor
