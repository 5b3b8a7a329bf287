// Runs wrk for the load benchmarks on processors of its own: the bench pins
// itself (and so the servers it starts or runs in its threads) to one set of
// processors and starts wrk on the others, so that the load generator never
// takes the servers' processors. Linux only, like the benchmarks.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace vessor::bench {

// "0-5,7" -> {0,1,2,3,4,5,7}; empty on a malformed list.
inline std::vector<int> ParseCpuList(const std::string& Text) {
  std::vector<int> out;
  std::size_t at = 0;
  while (at < Text.size()) {
    std::size_t end = Text.find(',', at);
    if (end == std::string::npos) end = Text.size();
    const std::string part = Text.substr(at, end - at);
    const std::size_t dash = part.find('-');
    char* rest = nullptr;
    const long first = std::strtol(part.c_str(), &rest, 10);
    long last = first;
    if (dash != std::string::npos) last = std::strtol(part.c_str() + dash + 1, &rest, 10);
    if (part.empty() || *rest != '\0' || first < 0 || last < first) return {};
    for (long c = first; c <= last; ++c) out.push_back(static_cast<int>(c));
    at = end + 1;
  }
  return out;
}

inline std::string CpuListText(const std::vector<int>& Cpus) {
  std::string out;
  for (int c : Cpus) out += (out.empty() ? "" : ",") + std::to_string(c);
  return out;
}

// The processors the bench may use, split: wrk gets the last quarter (at least
// one), the servers the rest. One processor only: both share it.
struct TCpuSplit {
  std::vector<int> Servers;
  std::vector<int> Wrk;
};

inline TCpuSplit DefaultCpuSplit() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> all;
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &set)) all.push_back(c);
  if (all.size() < 2) return {all, all};
  const std::size_t wrk = std::max<std::size_t>(1, all.size() / 4);
  return {std::vector<int>(all.begin(), all.end() - static_cast<long>(wrk)),
          std::vector<int>(all.end() - static_cast<long>(wrk), all.end())};
}

inline bool PinTo(pid_t Pid, const std::vector<int>& Cpus) {
  if (Cpus.empty()) return true;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : Cpus) CPU_SET(c, &set);
  return sched_setaffinity(Pid, sizeof set, &set) == 0;
}

// Runs Argv (Argv[0] looked up on PATH) on Cpus with its output in OutFile and
// waits for it; its exit status, or -1 when it could not be started.
inline int RunPinned(const std::vector<std::string>& Argv, const std::vector<int>& Cpus,
                     const std::string& OutFile) {
  std::vector<char*> args;
  for (const std::string& a : Argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const int fd = open(OutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
      close(fd);
    }
    if (!PinTo(0, Cpus)) _exit(126);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace vessor::bench
