// CPU time and wake-ups of a whole process (every thread), read from /proc, for
// the benchmarks that run the real programs. Linux only, like the benchmarks.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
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

// A process's CPU and wake-ups over a window, read every SampleMs so that a
// thread that starts or ends inside the window is counted too: a thread that
// starts counts from zero, one that ends counts up to its last sample (what it
// ran after that is lost, at most one sample period's worth).
class TProcessWindow {
 public:
  explicit TProcessWindow(std::uint64_t Pid) : Pid(Pid) {}
  void Sample(bool First) {
    const TProcessCpu now = ReadOne();
    for (const auto& [tid, t] : Threads) {
      if (!now.ThreadSwitches.count(tid) && !Gone.count(tid)) {
        Gone.insert(tid);
        ++Ended;
      }
    }
    for (const auto& [tid, n] : now.ThreadSwitches) {
      auto it = Threads.find(tid);
      if (it == Threads.end()) {
        TThread t;
        if (!First) {
          ++Started;
        } else {
          t.FirstMs = NowCpu[tid];
          t.FirstSwitches = n;
        }
        it = Threads.emplace(tid, t).first;
      }
      it->second.LastMs = NowCpu[tid];
      it->second.LastSwitches = n;
    }
  }
  double CpuMs() const {
    double total = 0;
    for (const auto& [tid, t] : Threads) total += t.LastMs - t.FirstMs;
    return total;
  }
  std::uint64_t Switches() const {
    std::uint64_t total = 0;
    for (const auto& [tid, t] : Threads) total += t.LastSwitches - t.FirstSwitches;
    return total;
  }
  // "count x rate/s" groups of the threads that lived through the window.
  std::string WakeGroups(double Seconds) const {
    std::map<long, int> groups;  // rate rounded to 0.1/s -> threads
    for (const auto& [tid, t] : Threads) {
      if (Gone.count(tid)) continue;
      const double rate = static_cast<double>(t.LastSwitches - t.FirstSwitches) / Seconds;
      groups[-static_cast<long>(rate * 10 + 0.5)]++;
    }
    std::ostringstream out;
    for (const auto& [rate, threads] : groups)
      out << threads << " x " << static_cast<double>(-rate) / 10 << "/s; ";
    return out.str();
  }
  int Started = 0;  // threads that began inside the window
  int Ended = 0;    // threads that ended inside the window

 private:
  struct TThread {
    double FirstMs = 0, LastMs = 0;
    std::uint64_t FirstSwitches = 0, LastSwitches = 0;
  };
  // ReadProcessCpu with each thread's run time kept apart.
  TProcessCpu ReadOne() {
    TProcessCpu out;
    NowCpu.clear();
    std::error_code ec;
    const std::filesystem::path tasks = "/proc/" + std::to_string(Pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
      const std::uint64_t tid = std::strtoull(task.path().filename().c_str(), nullptr, 10);
      std::ifstream sched(task.path() / "schedstat");
      unsigned long long runNs = 0;
      if (!(sched >> runNs)) continue;  // ended meanwhile
      NowCpu[tid] = static_cast<double>(runNs) / 1e6;
      std::ifstream status(task.path() / "status");
      std::uint64_t switches = 0;
      for (std::string line; std::getline(status, line);)
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
            line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
          switches += std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
      out.ThreadSwitches[tid] = switches;
    }
    return out;
  }
  std::uint64_t Pid;
  std::map<std::uint64_t, double> NowCpu;
  std::map<std::uint64_t, TThread> Threads;
  std::set<std::uint64_t> Gone;
};

// The load average line, to be noted beside every figure of a shared machine.
inline std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace vessor::bench
