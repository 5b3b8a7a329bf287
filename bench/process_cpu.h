// CPU time and wake-ups of a whole process (every thread), read from /proc, for
// the benchmarks that run the real programs. Linux only, like the benchmarks.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace vessor::bench {

struct TProcessCpu {
  double CpuMs = 0;            // run time of all threads
  std::uint64_t Switches = 0;  // context switches of all threads (each a wake-up or a preemption)
  std::map<std::uint64_t, std::uint64_t> ThreadSwitches;  // by thread id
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
    const std::uint64_t tid = std::strtoull(task.path().filename().c_str(), nullptr, 10);
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
          line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        const std::uint64_t n = std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
        out.Switches += n;
        out.ThreadSwitches[tid] += n;
      }
    }
  }
  return out;
}

// How the wake-ups spread over the threads between two reads: "count x rate/s"
// groups, the busiest first, so that a periodic thread shows as its period.
inline std::string ThreadWakeGroups(const TProcessCpu& A, const TProcessCpu& B, double Seconds) {
  std::map<long, int> groups;  // rate rounded to 0.1/s -> threads
  for (const auto& [tid, n] : B.ThreadSwitches) {
    auto it = A.ThreadSwitches.find(tid);
    if (it == A.ThreadSwitches.end()) continue;
    groups[-static_cast<long>((static_cast<double>(n - it->second) / Seconds) * 10 + 0.5)]++;
  }
  std::ostringstream out;
  for (const auto& [rate, threads] : groups)
    out << threads << " x " << static_cast<double>(-rate) / 10 << "/s; ";
  return out.str();
}

// The load average line, to be noted beside every figure of a shared machine.
inline std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace vessor::bench
