// Latency of one session lookup (TSessionManager::ResolveSession) with an empty
// table and with a large one, as percentiles. The clock is fake and moves 1 ms
// per request, so the 10 s expiry sweep falls due every 10,000 requests and
// shows in the tail; the sessions of the large table stay live throughout.
//
//   sessions_bench [--requests N] [--sessions N[,N...]]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "server/foundation/clock.h"
#include "server/frontend/sessions.h"

namespace {

struct TResult {
  double P50 = 0, P99 = 0, P999 = 0, P9999 = 0, Max = 0, Mean = 0;
};

double At(const std::vector<double>& Sorted, double Q) {
  if (Sorted.empty()) return 0;
  auto i = static_cast<std::size_t>(Q * static_cast<double>(Sorted.size() - 1));
  return Sorted[i];
}

TResult Run(std::size_t Sessions, std::size_t Requests) {
  vessor::TFakeClock clock;
  // The total is lifted to the size asked; the idle sessions come from as many
  // addresses as their share per address needs.
  vessor::TSessionLimits limits;
  limits.MaxTotal = std::max(limits.MaxTotal, Sessions + 1024);
  vessor::TSessionManager manager(1800000, clock, limits);
  char id[40];
  for (std::size_t i = 0; i < Sessions; ++i) {
    std::snprintf(id, sizeof id, "idle-%010zu", i);
    manager.ResolveSession(id, "10.0.0." + std::to_string(i / limits.MaxPerAddress));
  }
  // A few hundred clients that keep coming back, as on a real server.
  std::vector<std::string> active;
  for (int i = 0; i < 256; ++i) active.push_back("client-" + std::to_string(i));
  std::vector<double> ns;
  ns.reserve(Requests);
  double total = 0;
  for (std::size_t r = 0; r < Requests; ++r) {
    clock.Advance(1);
    const std::string& header = active[r % active.size()];
    const auto t0 = std::chrono::steady_clock::now();
    auto info = manager.ResolveSession(header, "127.0.0.1");
    const auto t1 = std::chrono::steady_clock::now();
    if (info.SessionId.empty()) std::abort();
    const double v = std::chrono::duration<double, std::nano>(t1 - t0).count();
    ns.push_back(v);
    total += v;
  }
  std::sort(ns.begin(), ns.end());
  TResult res;
  res.P50 = At(ns, 0.50);
  res.P99 = At(ns, 0.99);
  res.P999 = At(ns, 0.999);
  res.P9999 = At(ns, 0.9999);
  res.Max = ns.empty() ? 0 : ns.back();
  res.Mean = ns.empty() ? 0 : total / static_cast<double>(ns.size());
  if (manager.SessionCount() < Sessions) std::printf("warning: sessions expired during the run\n");
  return res;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t requests = 200000;
  std::vector<std::size_t> sizes = {0, 500000};
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--requests") {
      requests = std::strtoull(v.c_str(), nullptr, 10);
    } else if (k == "--sessions") {
      sizes.clear();
      std::stringstream in(v);
      for (std::string part; std::getline(in, part, ',');)
        sizes.push_back(std::strtoull(part.c_str(), nullptr, 10));
    }
  }
  std::printf("%10s %10s %10s %10s %10s %12s %10s (ns per ResolveSession, %zu requests)\n",
              "sessions", "p50", "p99", "p99.9", "p99.99", "max", "mean", requests);
  for (std::size_t n : sizes) {
    TResult r = Run(n, requests);
    std::printf("%10zu %10.0f %10.0f %10.0f %10.0f %12.0f %10.0f\n", n, r.P50, r.P99, r.P999,
                r.P9999, r.Max, r.Mean);
    std::fflush(stdout);
  }
  return 0;
}
