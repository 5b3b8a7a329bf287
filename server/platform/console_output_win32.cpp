// windows.h must come before the other system headers.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <limits>
#include <streambuf>

#include "server/platform/console_output.h"
#include "server/platform/utf16.h"

namespace vessor::platform {

namespace {

HANDLE ConsoleHandle() {
  HANDLE h = ::GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (h == nullptr || h == INVALID_HANDLE_VALUE || !::GetConsoleMode(h, &mode)) return nullptr;
  return h;
}

// UTF-8 to UTF-16; a malformed byte becomes U+FFFD rather than losing the text,
// and text too long for the system writes nothing instead of raising.
std::wstring Wide(const std::string& Text) {
  if (Text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    return std::wstring();
  return Utf8ToUtf16(Text);
}

void WriteToConsole(HANDLE Console, const std::string& Text) {
  // LF alone, as text mode would write it to a pipe, becomes CR LF.
  std::string lines;
  lines.reserve(Text.size() + 8);
  for (char c : Text) {
    if (c == '\n') lines += '\r';
    lines += c;
  }
  const std::wstring wide = Wide(lines);
  std::size_t done = 0;
  while (done < wide.size()) {
    DWORD written = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(wide.size() - done, 16384));
    if (!::WriteConsoleW(Console, wide.data() + done, want, &written, nullptr) || written == 0)
      return;
    done += written;
  }
}

// Collects the stream's text and hands it on line by line (and at a flush), so
// that a character's UTF-8 bytes reach the console together.
class TConsoleBuffer : public std::streambuf {
 protected:
  int_type overflow(int_type Ch) override {
    if (traits_type::eq_int_type(Ch, traits_type::eof())) return traits_type::not_eof(Ch);
    const char c = traits_type::to_char_type(Ch);
    Pending += c;
    if (c == '\n') Flush();
    return Ch;
  }
  int sync() override {
    Flush();
    return 0;
  }

 private:
  void Flush() {
    if (Pending.empty()) return;
    WriteStandardOutput(Pending);
    Pending.clear();
  }
  std::string Pending;
};

}  // namespace

std::ostream& ConsoleOutput() {
  static TConsoleBuffer buffer;
  static std::ostream stream(&buffer);
  return stream;
}

void WriteStandardOutput(const std::string& Text) {
  try {
    // Each CR LF pair becomes one LF: the text mode below, or WriteToConsole,
    // writes every LF as CR LF.
    std::string text;
    text.reserve(Text.size());
    for (std::size_t i = 0; i < Text.size(); ++i)
      if (Text[i] != '\r' || i + 1 >= Text.size() || Text[i + 1] != '\n') text += Text[i];
    std::fflush(stdout);
    if (HANDLE console = ConsoleHandle()) {
      WriteToConsole(console, text);
      return;
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  } catch (...) {
  }
}

bool StandardOutputIsConsole() {
  return ConsoleHandle() != nullptr;
}

}  // namespace vessor::platform
