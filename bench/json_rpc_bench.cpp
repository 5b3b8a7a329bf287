// Cost of the JSON-RPC processor against the bare JSON work on the same body:
// each ProcessRequest case has a baseline that only parses and dumps its body.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "server/foundation/clock.h"
#include "server/frontend/json_rpc.h"

namespace {

using vessor::TJson;

const std::string kSingle =
    R"({"jsonrpc":"2.0","method":"kkt.getStatus","params":{"kkt_id":"kkt-0001"},"id":1})";
const std::string kReplay =
    R"({"jsonrpc":"2.0","method":"kkt.getStatus","params":{"kkt_id":"kkt-0001","idempotency_key":"retry-42"},"id":1})";

std::string MakeBatch(int Count) {
  std::string body = "[";
  for (int i = 0; i < Count; ++i) {
    if (i) body += ",";
    body += R"({"jsonrpc":"2.0","method":"kkt.getStatus","params":{"kkt_id":"kkt-)" +
            std::to_string(i) + R"("},"id":)" + std::to_string(i + 1) + "}";
  }
  return body + "]";
}

struct TFixture {
  TFixture() {
    Router.RegisterMethod("kkt.getStatus", [](const vessor::TRpcContext&, const TJson& Params) {
      TJson result = TJson::object();
      result["kkt_id"] = Params.value("kkt_id", "");
      result["connected"] = true;
      return result;
    });
    Context.SessionId = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
    Context.ClientIp = "127.0.0.1";
  }
  vessor::TRpcCommandRouter Router;
  vessor::TJsonRpcServer Server{Router, 30000, 3000};
  vessor::TRpcContext Context;
};

void RunProcessor(benchmark::State& State, const std::string& Body) {
  TFixture f;
  f.Server.ProcessRequest(Body, f.Context);  // a replay case stores its entry here
  for (auto _ : State) benchmark::DoNotOptimize(f.Server.ProcessRequest(Body, f.Context));
  State.SetBytesProcessed(static_cast<std::int64_t>(State.iterations() * Body.size()));
}

void RunBaseline(benchmark::State& State, const std::string& Body) {
  for (auto _ : State) benchmark::DoNotOptimize(TJson::parse(Body).dump());
  State.SetBytesProcessed(static_cast<std::int64_t>(State.iterations() * Body.size()));
}

void BM_ProcessRequest_Single(benchmark::State& s) {
  RunProcessor(s, kSingle);
}
void BM_Baseline_Single(benchmark::State& s) {
  RunBaseline(s, kSingle);
}
// A batch of range(0) elements: the time per element should not grow with it.
void BM_ProcessRequest_Batch(benchmark::State& s) {
  RunProcessor(s, MakeBatch(static_cast<int>(s.range(0))));
  s.counters["elements"] = benchmark::Counter(static_cast<double>(s.range(0)),
                                              benchmark::Counter::kIsIterationInvariantRate);
}
void BM_Baseline_Batch(benchmark::State& s) {
  RunBaseline(s, MakeBatch(static_cast<int>(s.range(0))));
}
void BM_ProcessRequest_IdempotentReplay(benchmark::State& s) {
  RunProcessor(s, kReplay);
}
void BM_Baseline_IdempotentReplay(benchmark::State& s) {
  RunBaseline(s, kReplay);
}

// Keyed requests at the cache's limit: every request brings a new key, so each
// one stores an entry and pushes the oldest out. The unkeyed twin sends the same
// bytes under another member name, so both sides parse and route alike. The
// clock stands still: nothing expires, only the limit removes entries.
std::string NumberedBody(const char* Member, std::uint64_t N) {
  char number[24];
  std::snprintf(number, sizeof number, "%012llu", static_cast<unsigned long long>(N));
  return std::string(
             R"({"jsonrpc":"2.0","method":"kkt.getStatus","params":{"kkt_id":"kkt-0001",")") +
         Member + R"(":"key-)" + number + R"("},"id":1})";
}

void RunAtLimit(benchmark::State& State, const char* Member) {
  const auto limit = static_cast<std::int32_t>(State.range(0));
  vessor::TFakeClock clock;
  TFixture f;
  vessor::TJsonRpcServer server{f.Router, 30000, limit, clock};
  std::uint64_t n = 0;
  for (std::int32_t i = 0; i < limit; ++i)
    server.ProcessRequest(NumberedBody(Member, n++), f.Context);
  for (auto _ : State) {
    const std::string body = NumberedBody(Member, n++);
    benchmark::DoNotOptimize(server.ProcessRequest(body, f.Context));
  }
  State.counters["entries"] = static_cast<double>(server.IdempotencyCache().EntryCount());
}

void BM_Keyed_AtLimit(benchmark::State& s) {
  RunAtLimit(s, "idempotency_key");
}
void BM_Unkeyed_AtLimit(benchmark::State& s) {
  RunAtLimit(s, "idempotency_kez");
}

BENCHMARK(BM_ProcessRequest_Single);
BENCHMARK(BM_Baseline_Single);
BENCHMARK(BM_ProcessRequest_Batch)->Arg(100)->Arg(1000)->Arg(10000);
BENCHMARK(BM_Baseline_Batch)->Arg(100)->Arg(1000)->Arg(10000);
BENCHMARK(BM_ProcessRequest_IdempotentReplay);
BENCHMARK(BM_Baseline_IdempotentReplay);
BENCHMARK(BM_Unkeyed_AtLimit)->Arg(3000)->Arg(30000);
BENCHMARK(BM_Keyed_AtLimit)->Arg(3000)->Arg(30000);

}  // namespace

BENCHMARK_MAIN();
