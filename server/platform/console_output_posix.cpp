#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "server/platform/console_output.h"

namespace vessor::platform {

std::ostream& ConsoleOutput() {
  return std::cout;
}

void WriteStandardOutput(const std::string& Text) {
  // std::cout shares stdout's buffer (synchronised with stdio): order is kept.
  std::fwrite(Text.data(), 1, Text.size(), stdout);
  std::fflush(stdout);
}

bool StandardOutputIsConsole() {
  return ::isatty(STDOUT_FILENO) == 1;
}

}  // namespace vessor::platform
