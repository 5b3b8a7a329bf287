// Whole-file reads and writes for tests: a file's bytes, the lines of a log file
// written with CR LF ends and a server-log line's level and message, and a file
// written with its folders. A missing file reads as empty. Test code only.
//
// Named apart from the storage layer's ReadFileText, which throws on a missing
// file: one name for both would be two definitions of one function in a test
// program that links the storage code.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "server/platform/fs_path.h"

namespace vessor {

inline std::string ReadWholeFile(const std::filesystem::path& Path) {
  std::ifstream in(Path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::string ReadWholeFile(const std::string& Utf8Path) {
  return ReadWholeFile(platform::Utf8Path(Utf8Path));
}

inline std::vector<std::string> ReadCrLfLines(const std::filesystem::path& Path) {
  const std::string text = ReadWholeFile(Path);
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

inline std::vector<std::string> ReadCrLfLines(const std::string& Utf8Path) {
  return ReadCrLfLines(platform::Utf8Path(Utf8Path));
}

// Level and message of a server-log line ("... [INFO] [tid=N] text"); empty
// for other lines of the file.
inline std::string LevelAndMessage(const std::string& Line) {
  auto lb = Line.find(" [");
  auto tid = Line.find("] [tid=");
  if (lb == std::string::npos || tid == std::string::npos || tid < lb) return "";
  auto msg = Line.find("] ", tid + 2);
  if (msg == std::string::npos) return "";
  return Line.substr(lb + 2, tid - lb - 2) + " " + Line.substr(msg + 2);
}

// Writes Text as the whole of the file, creating its folders first.
inline void WriteWholeFile(const std::filesystem::path& Path, const std::string& Text) {
  std::filesystem::create_directories(Path.parent_path());
  std::ofstream(Path, std::ios::binary) << Text;
}

}  // namespace vessor
