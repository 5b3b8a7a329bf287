#include "server/platform/console_output.h"

#include <iostream>

namespace vessor::platform {

std::ostream& ConsoleOutput() {
  return std::cout;
}

}  // namespace vessor::platform
