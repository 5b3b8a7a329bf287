// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "server/platform/random_id.h"

namespace vessor::platform {

void FillRandomBytes(void* Buffer, std::size_t Size) {
  auto* p = static_cast<std::uint8_t*>(Buffer);
  while (Size > 0) {
    // BCryptGenRandom takes a 32-bit count, so larger requests go in pieces of at most 0x10000000
    // bytes (256 MiB): 600 MiB takes 256, 256 and 88.
    ULONG chunk = Size > 0x10000000u ? 0x10000000u : static_cast<ULONG>(Size);
    NTSTATUS status = ::BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    // Negative NTSTATUS values are failures; the text shows them as eight hexadecimal digits.
    if (status < 0) {
      char code[16];
      std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(status));
      throw std::runtime_error(std::string("BCryptGenRandom failed: ") + code);
    }
    p += chunk;
    Size -= chunk;
  }
}

}  // namespace vessor::platform
