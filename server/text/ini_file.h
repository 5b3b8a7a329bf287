// A read-only ini file with the semantics of the Windows profile functions:
// section and key names match without regard to ASCII letter case and are
// trimmed, values are trimmed and lose one pair of enclosing quotes, the first
// occurrence of a section or of a key inside it wins, lines beginning with ";"
// are comments, and lines may be of any length. A UTF-8 byte-order mark is
// skipped; CR LF, LF and CR all end a line. A file's bytes become UTF-8 text as
// those functions read them (DecodeText), so every value is UTF-8.
//
// A loaded file is an immutable value: any thread may read it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vessor {

class TIniFile {
 public:
  TIniFile() = default;

  // A file's bytes as UTF-8 text: UTF-16 (little- or big-endian) with a
  // byte-order mark, UTF-8 with one (the mark dropped), bytes that are valid
  // UTF-8 throughout as they stand, anything else through AnsiToUtf8 (text in
  // the ANSI code page). Malformed UTF-16 or UTF-8 after a mark becomes U+FFFD.
  static std::string DecodeText(const std::string& Bytes,
                                const std::function<std::string(const std::string&)>& AnsiToUtf8);
  // Parses ini text.
  static TIniFile Parse(const std::string& Text);
  // Reads the file at Path (UTF-8), decodes it with the system's ANSI code page
  // (platform::AnsiToUtf8) and parses it. Throws std::runtime_error with the
  // path and the system's reason when the file cannot be opened or read.
  static TIniFile Load(const std::string& Path);

  // The value of Key in Section; no value when the key (or section) is missing.
  std::optional<std::string> Find(const std::string& Section, const std::string& Key) const;
  // The value, or Default when the key is missing.
  std::string ReadString(const std::string& Section, const std::string& Key,
                         const std::string& Default) const;
  // The names of the sections, each once, in file order.
  std::vector<std::string> SectionNames() const;

 private:
  struct TEntry {
    std::string Key;
    std::string Value;
  };
  struct TSection {
    std::string Name;
    std::vector<TEntry> Entries;
  };
  std::vector<TSection> Sections;
};

}  // namespace vessor
