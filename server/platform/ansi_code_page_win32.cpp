// windows.h must come before the other system headers.
#include <windows.h>

#include <limits>
#include <new>

#include "server/platform/ansi_code_page.h"
#include "server/platform/utf16.h"

namespace vessor::platform {

std::string AnsiToUtf8(const std::string& Ansi) {
  if (Ansi.empty()) return std::string();
  // The system call counts in int; a longer text would not fit the cast below.
  if (Ansi.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    throw std::bad_alloc();
  const int size = static_cast<int>(Ansi.size());
  // This call only measures and the second one fills. With an explicit length no terminating null
  // is counted, so wideSize is exactly the text's length.
  const int wideSize = ::MultiByteToWideChar(CP_ACP, 0, Ansi.data(), size, nullptr, 0);
  if (wideSize <= 0) return std::string();
  std::wstring wide(static_cast<std::size_t>(wideSize), L'\0');
  ::MultiByteToWideChar(CP_ACP, 0, Ansi.data(), size, wide.data(), wideSize);
  return Utf16ToUtf8(wide);
}

}  // namespace vessor::platform
