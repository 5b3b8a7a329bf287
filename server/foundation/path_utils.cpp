/*
 * Pure text rules for folder and file names; nothing here reads the disk or keeps state. The
 * folder helpers cut trailing delimiters, and the sanitizer builds its result with
 * IsPortableFileNameChar. Bytes are judged one at a time, so a two-byte UTF-8 letter counts as two
 * foreign bytes.
 */
#include "server/foundation/path_utils.h"

#include <filesystem>

#include "server/text/text_utils.h"

namespace vessor {

bool IsPathDelimiter(char C) {
  return C == '/' || C == static_cast<char>(std::filesystem::path::preferred_separator);
}

bool IsAnyPathDelimiter(char C) {
  return C == '/' || C == '\\';
}

std::string WithoutTrailingDelimiters(std::string Folder) {
  while (!Folder.empty() && IsPathDelimiter(Folder.back())) Folder.pop_back();
  return Folder;
}

std::string TrimFolderText(const std::string& Text) {
  std::string r = TrimText(Text);
  if (!r.empty() && IsAnyPathDelimiter(r.back())) r.pop_back();
  return r;
}

bool IsPortableFileNameChar(char C) {
  return (C >= '0' && C <= '9') || (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || C == '-' ||
         C == '_';
}

std::string SanitizeFileNamePart(const std::string& Text) {
  std::string r;
  r.reserve(Text.size());
  for (char c : Text) {
    const char out = IsPortableFileNameChar(c) ? c : '_';
    // Collapsing while building gives the same text as replacing "__" until none is left.
    if (out == '_' && !r.empty() && r.back() == '_') continue;
    r.push_back(out);
  }
  // At this point "__a  b__" has become "_a_b_", so first is 1, last is 3 and the result is "a_b".
  std::size_t first = r.find_first_not_of('_');
  if (first == std::string::npos) return "unknown";
  std::size_t last = r.find_last_not_of('_');
  return r.substr(first, last - first + 1);
}

}  // namespace vessor
