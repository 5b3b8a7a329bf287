// CPU time and wake-ups of a whole process (every thread), read from /proc, for
// the benchmarks that run the real programs. Linux only, like the benchmarks.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace vessor::bench {

struct TProcessCpu {
  double CpuMs = 0;            // run time of all threads
  std::uint64_t Switches = 0;  // context switches of all threads (each a wake-up or a preemption)
};

// Threads that ended before the read are not counted: read twice around a
// quiet period whose threads live throughout.
inline TProcessCpu ReadProcessCpu(std::uint64_t Pid) {
  TProcessCpu out;
  std::error_code ec;
  const std::filesystem::path tasks = "/proc/" + std::to_string(Pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream sched(task.path() / "schedstat");
    unsigned long long runNs = 0;
    if (sched >> runNs) out.CpuMs += static_cast<double>(runNs) / 1e6;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
          line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        out.Switches += std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
    }
  }
  return out;
}

// The load average line, to be noted beside every figure of a shared machine.
inline std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace vessor::bench
