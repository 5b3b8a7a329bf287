// The stream for the program's own console texts (usage, version, install and
// error lines). Texts may already hold CR LF line ends (the build information,
// system error messages); on Windows the C runtime's text mode would turn their
// LF into another CR LF, so there this stream passes a CR LF pair on as the one
// line end the console expects. Elsewhere it is std::cout itself.
// Main thread only; writes block like std::cout and never throw.
#pragma once

#include <ostream>

namespace vessor::platform {

std::ostream& ConsoleOutput();

}  // namespace vessor::platform
