// Text in the system's ANSI code page, the one Windows reads a file without a
// byte-order mark in (an ini file of the profile functions, for one).
// Pure functions; any thread; nothing raises but std::bad_alloc.
#pragma once

#include <string>

namespace vessor::platform {

// ANSI text to UTF-8. Windows: the active code page (GetACP); a byte it lacks
// becomes that code page's replacement character. Elsewhere there is no such
// code page: the bytes are handed back as they are.
std::string AnsiToUtf8(const std::string& Ansi);

}  // namespace vessor::platform
