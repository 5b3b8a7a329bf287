/*
 * Trims, folds and compares text byte by byte, without the C locale. The string trims and case
 * functions are built on one view-based trim and two single-character helpers, so they agree on
 * what counts as blank and as a letter. TrimSpaceChars stands apart with its own shorter list of
 * bytes.
 */
#include "server/foundation/text_utils.h"

namespace vessor {

namespace {

char LowerAscii(char C) {
  return (C >= 'A' && C <= 'Z') ? static_cast<char>(C - 'A' + 'a') : C;
}

char UpperAscii(char C) {
  return (C >= 'a' && C <= 'z') ? static_cast<char>(C - 'a' + 'A') : C;
}

}  // namespace

std::string_view TrimTextView(std::string_view Text) {
  // Bytes are compared as unsigned: with a signed char, UTF-8 bytes from 0x80 up would be negative
  // and be trimmed as blanks.
  std::size_t b = 0, e = Text.size();
  while (b < e && static_cast<unsigned char>(Text[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(Text[e - 1]) <= ' ') --e;
  // The view points into the caller's text and must not outlive it.
  return Text.substr(b, e - b);
}

std::string TrimText(const std::string& Text) {
  return std::string(TrimTextView(Text));
}

std::string TrimSpaceChars(const std::string& Text) {
  const char* ws = " \t\r\n\v\f";
  const auto b = Text.find_first_not_of(ws);
  // Without this return, substr would get npos as its start and throw.
  if (b == std::string::npos) return std::string();
  const auto e = Text.find_last_not_of(ws);
  return Text.substr(b, e - b + 1);
}

bool IsBlankText(const std::string& Text) {
  for (char c : Text)
    if (static_cast<unsigned char>(c) > ' ') return false;
  return true;
}

std::string AsciiLower(const std::string& Text) {
  std::string s = Text;
  for (char& c : s) c = LowerAscii(c);
  return s;
}

std::string AsciiUpper(const std::string& Text) {
  std::string s = Text;
  for (char& c : s) c = UpperAscii(c);
  return s;
}

std::string LowerTrim(const std::string& Text) {
  return AsciiLower(TrimText(Text));
}

std::string UpperTrim(const std::string& Text) {
  return AsciiUpper(TrimText(Text));
}

bool EqualsNoCase(std::string_view A, std::string_view B) {
  if (A.size() != B.size()) return false;
  for (std::size_t i = 0; i < A.size(); ++i)
    if (LowerAscii(A[i]) != LowerAscii(B[i])) return false;
  return true;
}

bool StartsWithNoCase(std::string_view Text, std::string_view Prefix) {
  return Text.size() >= Prefix.size() && EqualsNoCase(Text.substr(0, Prefix.size()), Prefix);
}

}  // namespace vessor
