// Random identifiers from the operating system's random source (getrandom or
// /dev/urandom on Linux, BCryptGenRandom on Windows).
//
// Any thread may call these functions at any time. They block only while the
// operating system has not yet gathered enough entropy after boot. A source
// that cannot be read is a std::runtime_error; nothing falls back to a weaker
// generator.
#pragma once

#include <cstddef>
#include <string>

namespace vessor::platform {

// Fills Size bytes of Buffer from the operating system's random source.
void FillRandomBytes(void* Buffer, std::size_t Size);

// A new random (version 4) GUID in its usual text form, lower case and without
// braces: 8-4-4-4-12 hexadecimal digits, 36 characters.
std::string NewRandomGuid();

}  // namespace vessor::platform
