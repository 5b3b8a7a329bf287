/*
 * Reads the process's own limits and counts from the kernel, through getrlimit and /proc/self,
 * afresh on each call and with no shared state.
 */
#include <dirent.h>
#include <sys/resource.h>

#include <fstream>
#include <string>

#include "server/platform/process_resources.h"

namespace vessor::platform {

std::uint64_t RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // A refused raise leaves limit untouched, so the old soft limit is what gets returned.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(limit.rlim_cur);
}

std::int64_t CountOpenDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  std::int64_t count = 0;
  while (dirent* entry = ::readdir(dir))
    if (entry->d_name[0] != '.') ++count;
  ::closedir(dir);
  return count - 1;  // the listing's own descriptor
}

std::int64_t CountThreads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  // The label is 8 characters long and stoll skips the blank after it: "Threads:\t12" gives 12.
  while (std::getline(status, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoll(line.substr(8));
  return -1;
}

}  // namespace vessor::platform
