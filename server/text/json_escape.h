// The contents of a JSON string literal. One escaper, two rules, both fixed by
// what reads their output:
//   EJsonEscape::LibraryDump: byte for byte the JSON library's compact dump with
//     error_handler_t::replace (DumpJson): \b \t \n \f \r \" \\, other control
//     characters as \u00xx in lower case, each malformed UTF-8 part (the longest
//     start of a sequence that cannot be completed, or a byte that starts none)
//     one U+FFFD, everything else as it is.
//   EJsonEscape::BuildInfo: the build information's text: the same short escapes,
//     other control characters as \u00XX in upper case, every byte of 0x80 and
//     above copied as it is.
// Pure functions; any thread; nothing raises but std::bad_alloc.
#pragma once

#include <string>
#include <string_view>

namespace vessor {

enum class EJsonEscape { LibraryDump, BuildInfo };

// Appends the escaped Text to Out, without quotes.
void AppendJsonEscaped(std::string& Out, std::string_view Text, EJsonEscape Rule);
// The length of what AppendJsonEscaped appends, without building it.
std::size_t JsonEscapedLength(std::string_view Text, EJsonEscape Rule);

}  // namespace vessor
