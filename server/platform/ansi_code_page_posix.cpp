/*
 * Passes the bytes through unconverted, so input that is not UTF-8 stays so.
 */
#include "server/platform/ansi_code_page.h"

namespace vessor::platform {

std::string AnsiToUtf8(const std::string& Ansi) {
  return Ansi;
}

}  // namespace vessor::platform
