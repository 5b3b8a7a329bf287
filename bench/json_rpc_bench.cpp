// Cost of the JSON-RPC processor against the bare JSON work on the same body:
// each ProcessRequest case has a baseline that only parses and dumps its body.
#include <benchmark/benchmark.h>

#include <string>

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
const std::string kBatch = MakeBatch(100);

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
void BM_ProcessRequest_Batch100(benchmark::State& s) {
  RunProcessor(s, kBatch);
}
void BM_Baseline_Batch100(benchmark::State& s) {
  RunBaseline(s, kBatch);
}
void BM_ProcessRequest_IdempotentReplay(benchmark::State& s) {
  RunProcessor(s, kReplay);
}
void BM_Baseline_IdempotentReplay(benchmark::State& s) {
  RunBaseline(s, kReplay);
}

BENCHMARK(BM_ProcessRequest_Single);
BENCHMARK(BM_Baseline_Single);
BENCHMARK(BM_ProcessRequest_Batch100);
BENCHMARK(BM_Baseline_Batch100);
BENCHMARK(BM_ProcessRequest_IdempotentReplay);
BENCHMARK(BM_Baseline_IdempotentReplay);

}  // namespace

BENCHMARK_MAIN();
