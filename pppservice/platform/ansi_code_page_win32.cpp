// windows.h must come before the other system headers.
#include <windows.h>

#include <limits>
#include <new>

#include "pppservice/platform/ansi_code_page.h"
#include "server/platform/utf16.h"

namespace quellmark::platform {

namespace {

// The Windows conversion calls take int lengths. Longer text is refused here, as narrowing its
// size would give a wrong or negative length.
int Length(const std::string& Text) {
  if (Text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    throw std::bad_alloc();
  return static_cast<int>(Text.size());
}

std::wstring AnsiToWide(const std::string& Text) {
  const int size = Length(Text);
  // The first call has no buffer and just returns the length needed; the second fills a string of
  // that size. Because the length is passed explicitly, no terminating zero is counted.
  const int n = ::MultiByteToWideChar(CP_ACP, 0, Text.data(), size, nullptr, 0);
  if (n <= 0) return std::wstring();
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_ACP, 0, Text.data(), size, wide.data(), n);
  return wide;
}

std::string WideToAnsi(const std::wstring& Wide) {
  const int size = static_cast<int>(Wide.size());
  // No best-fit look-alikes: a character the code page lacks is "?".
  const int n = ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, Wide.data(), size, nullptr, 0,
                                      nullptr, nullptr);
  // 0 means that the conversion failed, and the result is then empty text.
  if (n <= 0) return std::string();
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, Wide.data(), size, out.data(), n, nullptr,
                        nullptr);
  return out;
}

}  // namespace

// Goes by way of UTF-16, the form that Windows converts code pages from and to. Empty text is
// answered first, since the Windows call treats a length of 0 as an error.
std::string Utf8ToAnsi(const std::string& Utf8) {
  if (Utf8.empty()) return std::string();
  return WideToAnsi(vessor::platform::Utf8ToUtf16(Utf8));
}

std::string AnsiToUtf8(const std::string& Ansi) {
  if (Ansi.empty()) return std::string();
  return vessor::platform::Utf16ToUtf8(AnsiToWide(Ansi));
}

}  // namespace quellmark::platform
