// Whole-file reads for tests: a file's bytes, and the lines of a log file
// written with CR LF ends. A missing file reads as empty. Test code only.
#pragma once

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "server/platform/fs_path.h"

namespace vessor {

inline std::string ReadFileText(const std::string& Utf8Path) {
  std::ifstream in(platform::Utf8Path(Utf8Path), std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::vector<std::string> ReadCrLfLines(const std::string& Utf8Path) {
  const std::string text = ReadFileText(Utf8Path);
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 2;
  }
  return lines;
}

}  // namespace vessor
