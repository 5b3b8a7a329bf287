/*
 * Formats 16 random bytes as GUID text after overwriting the six bits that mark version and
 * variant.
 */
#include <cstdint>

#include "server/platform/ascii.h"
#include "server/platform/random_id.h"

namespace vessor::platform {

std::string NewRandomGuid() {
  std::uint8_t b[16];
  FillRandomBytes(b, sizeof b);
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Hyphens precede bytes 4, 6, 8 and 10, which puts them at characters 8, 13, 18 and 23.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    AppendHexByte(out, b[i], EHexCase::Lower);
  }
  return out;
}

}  // namespace vessor::platform
