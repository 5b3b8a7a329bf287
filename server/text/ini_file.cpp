/*
 * Loads ini text into a list of sections with their entries and answers lookups from it. Load
 * reads the whole file, DecodeText turns the bytes into UTF-8, and Parse splits that into lines
 * and keeps the first of each section and key. Lookups then scan the lists in file order, ignoring
 * letter case, and ReadString adds a default to Find.
 */
#include "server/text/ini_file.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "server/platform/ansi_code_page.h"
#include "server/platform/fs_path.h"
#include "server/text/text_utils.h"
#include "server/text/utf8.h"

namespace vessor {

namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

std::string TrimBlanks(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

std::string StripQuotes(const std::string& v) {
  // The size check keeps a single quote character from counting as its own pair. Callers trim
  // first, so blanks inside the quotes survive.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    return v.substr(1, v.size() - 2);
  return v;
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
  // Starts past the two-byte mark; the bound needs both bytes of a unit, which leaves out an odd
  // last byte.
  for (std::size_t i = 2; i + 1 < Bytes.size(); i += 2) {
    const std::uint32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < Bytes.size()) {
      const std::uint32_t low = unit(i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
        AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
        continue;
      }
    }
    // An unpaired high half uses up just its own unit, so the unit after it is still read: D83D
    // 006B gives U+FFFD and "k".
    AppendUtf8(out, u >= 0xD800 && u <= 0xDFFF ? kReplacementCharacter : u);
  }
  return out;
}

}  // namespace

std::string TIniFile::DecodeText(const std::string& Bytes,
                                 const std::function<std::string(const std::string&)>& AnsiToUtf8) {
  // The marks are tested before the UTF-8 check, as they decide the encoding by themselves.
  // compare clips its range to the text, so input shorter than a mark is no match and does not
  // throw.
  if (Bytes.compare(0, 2, "\xFF\xFE") == 0) return Utf16ToUtf8(Bytes, false);
  if (Bytes.compare(0, 2, "\xFE\xFF") == 0) return Utf16ToUtf8(Bytes, true);
  if (Bytes.compare(0, 3, "\xEF\xBB\xBF") == 0)
    return ReplaceMalformedUtf8Bytes(std::string_view(Bytes).substr(3));
  // One malformed byte anywhere sends the whole text to AnsiToUtf8, including parts that were
  // valid UTF-8.
  if (IsWellFormedUtf8(Bytes)) return Bytes;
  return AnsiToUtf8(Bytes);
}

TIniFile TIniFile::Parse(const std::string& Text) {
  TIniFile ini;
  // Index of the section that takes entries; -1 before the first section and
  // inside a repeated one, which the profile functions never look at.
  long current = -1;
  std::size_t pos = 0;
  if (Text.compare(0, 3, "\xEF\xBB\xBF") == 0) pos = 3;
  while (pos < Text.size()) {
    std::size_t end = Text.find_first_of("\r\n", pos);
    if (end == std::string::npos) end = Text.size();
    std::string line = TrimBlanks(Text.substr(pos, end - pos));
    pos = end;
    // Taking an optional CR and then an optional LF makes CR LF one line end, while either alone
    // works too.
    if (pos < Text.size() && Text[pos] == '\r') ++pos;
    if (pos < Text.size() && Text[pos] == '\n') ++pos;

    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      // Text after "]" is ignored, and without a "]" the rest of the line is the name. The length
      // is close - 1 because the name starts at 1: "[ab]" has close 3 and length 2.
      std::size_t close = line.find(']');
      std::string name =
          TrimBlanks(line.substr(1, close == std::string::npos ? std::string::npos : close - 1));
      // The index is that of the section about to be added; a name already present resets it to
      // -1, so the repeat's entries are dropped.
      current = static_cast<long>(ini.Sections.size());
      for (const auto& s : ini.Sections)
        if (EqualsNoCase(s.Name, name)) current = -1;
      if (current >= 0) ini.Sections.push_back(TSection{name, {}});
      continue;
    }
    if (current < 0) continue;
    // The first "=" splits the line, so "k=a=b" has the value "a=b". A line without one is a key
    // with an empty value.
    std::size_t eq = line.find('=');
    std::string key = TrimBlanks(eq == std::string::npos ? line : line.substr(0, eq));
    std::string value =
        eq == std::string::npos ? std::string() : StripQuotes(TrimBlanks(line.substr(eq + 1)));
    auto& entries = ini.Sections[static_cast<std::size_t>(current)].Entries;
    bool seen = false;
    for (const auto& e : entries)
      if (EqualsNoCase(e.Key, key)) seen = true;
    if (!seen) entries.push_back(TEntry{key, std::move(value)});
  }
  return ini;
}

TIniFile TIniFile::Load(const std::string& Path) {
  const auto path = platform::Utf8Path(Path);
  // With an error code the directory test does not throw; a path it cannot examine goes on to the
  // open below, which reports the reason.
  std::error_code ec;
  // A stream opens a directory but then reads nothing, silently.
  if (std::filesystem::is_directory(path, ec))
    throw std::runtime_error("Cannot read config file \"" + Path + "\": it is a directory");
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Saved first, because building the message may allocate and change errno.
    int err = errno;
    throw std::runtime_error("Cannot open config file \"" + Path + "\": " + std::strerror(err));
  }
  std::string text;
  char buffer[65536];
  // The last, partly filled block fails the read yet has a count above zero, so its bytes are
  // still appended.
  while (in.read(buffer, sizeof(buffer)) || in.gcount() > 0)
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
  if (in.bad()) throw std::runtime_error("Cannot read config file \"" + Path + "\"");
  return Parse(DecodeText(text, platform::AnsiToUtf8));
}

std::optional<std::string> TIniFile::Find(const std::string& Section,
                                          const std::string& Key) const {
  for (const auto& s : Sections) {
    if (!EqualsNoCase(s.Name, Section)) continue;
    for (const auto& e : s.Entries)
      if (EqualsNoCase(e.Key, Key)) return e.Value;
    // Parse keeps section names unique, so no later section could match.
    return std::nullopt;
  }
  return std::nullopt;
}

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
