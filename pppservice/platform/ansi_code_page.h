// Text in the system's ANSI code page: the service's log file and the link
// library's settings text use it. Windows: the active code page (CP_ACP); the
// Linux stand-in: Windows-1251, the code page of the systems the service is
// built for. Pure functions; any thread.
#pragma once

#include <string>

namespace quellmark::platform {

// UTF-8 to the ANSI code page; characters the code page lacks and malformed
// UTF-8 bytes become "?".
std::string Utf8ToAnsi(const std::string& Utf8);
// The ANSI code page to UTF-8; a byte the code page leaves unassigned becomes
// "?" (the stand-in) or the code page's own choice (Windows).
std::string AnsiToUtf8(const std::string& Ansi);

}  // namespace quellmark::platform
