// Text in the Windows-1251 code page, the ANSI code page of the systems this
// service runs on: its log file and the link library's settings text use it.
// Pure functions; any thread.
#pragma once

#include <string>

namespace quellmark {

// UTF-8 to Windows-1251; characters the code page lacks and malformed UTF-8
// bytes become "?".
std::string Utf8ToCp1251(const std::string& Utf8);
// Windows-1251 to UTF-8; the unassigned byte 0x98 becomes "?".
std::string Cp1251ToUtf8(const std::string& Ansi);

}  // namespace quellmark
