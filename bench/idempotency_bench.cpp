// The idempotency cache alone at its limit: every call brings a new key, so each
// stores an entry and pushes the oldest one out. With the processor around it,
// json_rpc_bench's BM_Keyed_AtLimit against BM_Unkeyed_AtLimit is the ratio
// that matters; this splits off the cache's own share.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "server/foundation/clock.h"
#include "server/frontend/idempotency.h"

namespace {

const std::string kPayload = R"({"result":{"kkt_id":"kkt-0001","connected":true}})";

std::string Key(std::uint64_t N) {
  char text[96];
  std::snprintf(text, sizeof text, "3f2504e0-4f89-11d3-9a0c-0305e82c3301|kkt.getStatus|key-%012llu",
                static_cast<unsigned long long>(N));
  return text;
}

void BM_AcquireComplete(benchmark::State& State) {
  vessor::TFakeClock clock;
  vessor::TIdempotencyCache cache(30000, static_cast<std::int32_t>(State.range(0)), clock);
  std::uint64_t n = 0;
  std::string text;
  for (std::int64_t i = 0; i < State.range(0); ++i) cache.Store(Key(n++), kPayload, 0);
  for (auto _ : State) {
    vessor::TIdempotencyCache::TClaim claim;
    cache.Acquire(Key(n++), text, claim);
    claim.Complete(kPayload);
  }
}

void BM_KeyOnly(benchmark::State& State) {
  std::uint64_t n = 0;
  for (auto _ : State) benchmark::DoNotOptimize(Key(n++));
}

BENCHMARK(BM_KeyOnly);
BENCHMARK(BM_AcquireComplete)->Arg(3000)->Arg(30000);

}  // namespace

BENCHMARK_MAIN();
