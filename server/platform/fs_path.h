// UTF-8 text <-> std::filesystem::path. On Windows a path built from plain char
// text would be read in the ANSI code page; going through char8_t keeps UTF-8.
#pragma once

#include <filesystem>
#include <string>

namespace vessor::platform {

inline std::filesystem::path Utf8Path(const std::string& Text) {
  return std::filesystem::path(std::u8string(Text.begin(), Text.end()));
}

inline std::string PathToUtf8(const std::filesystem::path& Path) {
  std::u8string s = Path.u8string();
  return std::string(s.begin(), s.end());
}

// UTF-8 text <-> UTF-16 (Windows' wide text) the same way, never through the
// ANSI code page.
inline std::wstring Utf8ToWide(const std::string& Text) {
  return Utf8Path(Text).wstring();
}

inline std::string WideToUtf8(const std::wstring& Text) {
  return PathToUtf8(std::filesystem::path(Text));
}

}  // namespace vessor::platform
