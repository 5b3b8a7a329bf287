// The stand-in's ANSI code page: Windows-1251.
#include "pppservice/platform/ansi_code_page.h"

#include "server/text/cp1251.h"

namespace quellmark::platform {

std::string Utf8ToAnsi(const std::string& Utf8) {
  return vessor::Utf8ToCp1251(Utf8);
}

std::string AnsiToUtf8(const std::string& Ansi) {
  return vessor::Cp1251ToUtf8(Ansi);
}

}  // namespace quellmark::platform
