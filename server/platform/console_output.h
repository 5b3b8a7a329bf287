// The program's own console texts (usage, version, install and error lines) and
// the log lines written to standard output while there is no log file.
//
// Text is UTF-8 and reaches standard output as it is meant to be read there:
// a console (Windows) gets it as wide text, which it shows whatever its code
// page (866 on a Russian Windows); a pipe or a file gets the UTF-8 bytes. Texts
// may hold CR LF line ends (the build information, system error messages); each
// CR LF or LF becomes the system's one line end (CR LF on Windows).
#pragma once

#include <ostream>
#include <string>

namespace vessor::platform {

// A stream for console texts. Main thread only; writes block and never throw.
std::ostream& ConsoleOutput();

// Writes Text to standard output at once. Any thread (callers keep their lines
// apart); blocks on the output; never throws; a failed write is lost.
void WriteStandardOutput(const std::string& Text);

// True when standard output is a console (a terminal elsewhere).
bool StandardOutputIsConsole();

}  // namespace vessor::platform
