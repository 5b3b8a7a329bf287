/*
 * Fills buffers with random bytes from getrandom, or from /dev/urandom where the kernel lacks that
 * call. Both paths loop until the whole request is met, since one call may return less.
 */
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "server/platform/random_id.h"

namespace vessor::platform {
namespace {

// Older kernels lack getrandom; the device file gives the same pool.
void ReadUrandom(std::uint8_t* p, std::size_t n) {
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("Cannot open /dev/urandom: errno " + std::to_string(errno));
  while (n > 0) {
    ssize_t got = ::read(fd, p, n);
    if (got < 0 && errno == EINTR) continue;
    // An early end of file counts as a failure too; otherwise the loop would never end.
    if (got <= 0) {
      // Saved first, because close may change errno.
      int err = errno;
      ::close(fd);
      throw std::runtime_error("Cannot read /dev/urandom: errno " + std::to_string(err));
    }
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  ::close(fd);
}

}  // namespace

void FillRandomBytes(void* Buffer, std::size_t Size) {
  auto* p = static_cast<std::uint8_t*>(Buffer);
  while (Size > 0) {
    ssize_t got = ::getrandom(p, Size, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // Hands over only the part still unfilled.
      if (errno == ENOSYS) return ReadUrandom(p, Size);
      throw std::runtime_error("getrandom failed: errno " + std::to_string(errno));
    }
    p += got;
    Size -= static_cast<std::size_t>(got);
  }
}

}  // namespace vessor::platform
