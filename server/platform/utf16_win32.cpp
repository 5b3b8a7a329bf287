// windows.h must come before the other system headers.
#include <windows.h>

#include <limits>
#include <new>

#include "server/platform/utf16.h"

namespace vessor::platform {

namespace {

// The system counts text in int, so a longer size would wrap, and a negative count means something
// else there.
template <typename TChar>
int Length(std::basic_string_view<TChar> Text) {
  if (Text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    throw std::bad_alloc();
  return static_cast<int>(Text.size());
}

}  // namespace

std::wstring Utf8ToUtf16(std::string_view Text) {
  // The system refuses a length of 0, so empty text is answered here.
  if (Text.empty()) return std::wstring();
  const int size = Length(Text);
  // With no output buffer the call only counts. The explicit size keeps embedded NULs and adds no
  // terminator.
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, Text.data(), size, nullptr, 0);
  if (n <= 0) return std::wstring();
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, Text.data(), size, wide.data(), n);
  return wide;
}

std::string Utf16ToUtf8(std::wstring_view Text) {
  if (Text.empty()) return std::string();
  const int size = Length(Text);
  // Both last arguments must be null for CP_UTF8.
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, Text.data(), size, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, Text.data(), size, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace vessor::platform
