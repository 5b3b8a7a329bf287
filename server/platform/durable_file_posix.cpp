/*
 * Writes through plain descriptors, since fsync needs one; the folder's entries are flushed by a
 * separate call, made after a rename.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "server/platform/durable_file.h"

namespace vessor::platform {

TDurableWriteResult WriteFileToDisk(const std::string& Path, const std::string& Data) {
  const int fd = ::open(Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return TDurableWriteResult::CannotCreate;
  bool ok = true;
  std::size_t done = 0;
  while (ok && done < Data.size()) {
    // May take fewer bytes than asked: if 4 of 10 are taken, the next pass writes 6 from offset 4.
    const ssize_t n = ::write(fd, Data.data() + done, Data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (ok && ::fsync(fd) != 0) ok = false;
  // Runs after a failed write too, so the descriptor is not leaked.
  if (::close(fd) != 0) ok = false;
  return ok ? TDurableWriteResult::Ok : TDurableWriteResult::CannotWrite;
}

void SyncFolderToDisk(const std::string& Folder) {
  const int fd = ::open(Folder.empty() ? "." : Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace vessor::platform
