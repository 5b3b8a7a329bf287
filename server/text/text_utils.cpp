#include "server/text/text_utils.h"

namespace vessor {

std::string TrimText(const std::string& Text) {
  return std::string(TrimTextView(Text));
}

std::string TrimSpaceChars(const std::string& Text) {
  const char* ws = " \t\r\n\v\f";
  const auto b = Text.find_first_not_of(ws);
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
  for (char& c : s) c = AsciiLowerChar(c);
  return s;
}

std::string AsciiUpper(const std::string& Text) {
  std::string s = Text;
  for (char& c : s) c = AsciiUpperChar(c);
  return s;
}

std::string LowerTrim(const std::string& Text) {
  return AsciiLower(TrimText(Text));
}

std::string UpperTrim(const std::string& Text) {
  return AsciiUpper(TrimText(Text));
}

bool StartsWithNoCase(std::string_view Text, std::string_view Prefix) {
  return Text.size() >= Prefix.size() && EqualsNoCase(Text.substr(0, Prefix.size()), Prefix);
}

}  // namespace vessor
