// UTF-8 as RFC 3629 has it, read by one strict decoder: no overlong forms, no
// UTF-16 surrogates, nothing above U+10FFFF, no sequence cut by the end.
// Pure functions; any thread; nothing raises but std::bad_alloc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vessor {

// What starts at one position of a text.
struct TUtf8Sequence {
  // Well-formed: the sequence's bytes. Otherwise the bytes of the longest start
  // of a sequence found there (at least 1): the part that one replacement
  // character stands for when malformed parts are replaced whole.
  std::size_t Length = 0;
  bool WellFormed = false;
  // The code point of a well-formed sequence.
  std::uint32_t CodePoint = 0;
};
// Pos must be inside Text.
TUtf8Sequence Utf8SequenceAt(std::string_view Text, std::size_t Pos);

// A byte in 0x80..0xBF.
bool IsUtf8Continuation(unsigned char Byte);
// True when a well-formed sequence starts at Pos (false past the end); Length is
// its byte count.
bool Utf8SequenceLengthAt(const std::string& Text, std::size_t Pos, std::size_t& Length);
bool IsWellFormedUtf8(std::string_view Text);

// The 1 to 4 UTF-8 bytes of a code point up to U+10FFFF.
void AppendUtf8(std::string& Out, std::uint32_t CodePoint);
// U+FFFD, the replacement character.
inline constexpr std::uint32_t kReplacementCharacter = 0xFFFD;

// Text with each byte that starts no well-formed sequence replaced by U+FFFD,
// one for each such byte (as the Windows profile functions read a file).
std::string ReplaceMalformedUtf8Bytes(std::string_view Text);

}  // namespace vessor
