// JSON spellings of a text that a reader must take as the same text. Test code only.
#pragma once

#include <cstdio>
#include <string>

namespace vessor {

// Every byte as its \u escape: the widest spelling a JSON value can carry.
inline std::string EveryCharacterJsonEscaped(const std::string& Text) {
  std::string out;
  char u[8];
  for (const char c : Text) {
    std::snprintf(u, sizeof u, "\\u%04x", static_cast<unsigned char>(c));
    out += u;
  }
  return out;
}

}  // namespace vessor
