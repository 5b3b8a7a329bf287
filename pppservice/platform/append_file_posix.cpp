/*
 * Keeps one file descriptor, with -1 meaning closed. O_APPEND makes the system place each write at
 * the current end of the file, so no position is tracked here.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "pppservice/platform/append_file.h"

namespace quellmark::platform {

TAppendFile::~TAppendFile() {
  Close();
}

bool TAppendFile::Open(const std::string& Path) {
  // Closing first means that a failed Open leaves the object closed, not on its former file.
  Close();
  int fd = ::open(Path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    Error = std::generic_category().message(errno);
    return false;
  }
  Error.clear();
  Handle = fd;
  return true;
}

bool TAppendFile::IsOpen() const {
  return Handle >= 0;
}

bool TAppendFile::Write(const std::string& Bytes) {
  if (Handle < 0) return false;
  std::size_t done = 0;
  // A write may take just part of the bytes, so the rest is sent again from done; an interrupted
  // call is repeated.
  while (done < Bytes.size()) {
    ssize_t n = ::write(static_cast<int>(Handle), Bytes.data() + done, Bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::int64_t TAppendFile::Size() const {
  struct stat st {};
  if (Handle < 0 || ::fstat(static_cast<int>(Handle), &st) != 0) return -1;
  return static_cast<std::int64_t>(st.st_size);
}

void TAppendFile::Close() {
  if (Handle >= 0) ::close(static_cast<int>(Handle));
  // Makes a second Close, such as the destructor's, harmless.
  Handle = -1;
}

}  // namespace quellmark::platform
