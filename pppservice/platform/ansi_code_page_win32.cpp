// windows.h must come before the other system headers.
#include <windows.h>

#include <limits>
#include <new>

#include "pppservice/platform/ansi_code_page.h"

namespace quellmark::platform {

namespace {

int Length(const std::string& Text) {
  if (Text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    throw std::bad_alloc();
  return static_cast<int>(Text.size());
}

std::wstring ToWide(UINT CodePage, const std::string& Text) {
  const int size = Length(Text);
  const int n = ::MultiByteToWideChar(CodePage, 0, Text.data(), size, nullptr, 0);
  if (n <= 0) return std::wstring();
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CodePage, 0, Text.data(), size, wide.data(), n);
  return wide;
}

std::string FromWide(UINT CodePage, DWORD Flags, const std::wstring& Wide) {
  const int size = static_cast<int>(Wide.size());
  const int n =
      ::WideCharToMultiByte(CodePage, Flags, Wide.data(), size, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CodePage, Flags, Wide.data(), size, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

std::string Utf8ToAnsi(const std::string& Utf8) {
  if (Utf8.empty()) return std::string();
  // No best-fit look-alikes: a character the code page lacks is "?".
  return FromWide(CP_ACP, WC_NO_BEST_FIT_CHARS, ToWide(CP_UTF8, Utf8));
}

std::string AnsiToUtf8(const std::string& Ansi) {
  if (Ansi.empty()) return std::string();
  return FromWide(CP_UTF8, 0, ToWide(CP_ACP, Ansi));
}

}  // namespace quellmark::platform
