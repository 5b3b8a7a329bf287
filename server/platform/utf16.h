// UTF-8 text to UTF-16 (Windows' wide text) and back, at a Win32 call, through the
// system's own conversion. Windows only: only the _win32 files use it.
// Pure functions; any thread; never blocks.
// Malformed input is not refused: each malformed UTF-8 sequence, or lone UTF-16
// surrogate, becomes U+FFFD, as Windows converts without MB_ERR_INVALID_CHARS.
// Empty input gives empty text, and so does a conversion the system refuses.
// Text of more than INT_MAX bytes or code units (the system counts in int) raises
// std::bad_alloc; nothing else raises.
#pragma once

#include <string>
#include <string_view>

namespace vessor::platform {

std::wstring Utf8ToUtf16(std::string_view Text);
std::string Utf16ToUtf8(std::wstring_view Text);

}  // namespace vessor::platform
