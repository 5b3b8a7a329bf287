// A firmware image of 32 MiB from a loopback HTTPS server: the server's download
// into a file followed by its SHA-256 digest, against the curl and sha256sum
// programs doing the same with the same URL in the same run.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>

#include "server/platform/http_download.h"
#include "server/platform/process.h"
#include "server/platform/sha256.h"
#include "server/testing/http_file_server.h"
#include "server/testing/temp_dir.h"

namespace {

using vessor::testing_http::TRoute;

constexpr std::size_t kImageBytes = 32u * 1024 * 1024;

struct TFixture {
  TFixture() {
    std::string image(kImageBytes, '\0');
    for (std::size_t i = 0; i < image.size(); ++i)
      image[i] = static_cast<char>(i * 2654435761u >> 24);
    Digest = vessor::platform::ComputeSha256Hex(image);
    const auto certificate = vessor::testing_http::MakeTestCertificate(3);
    CaFile = Dir.File("ca.pem");
    std::ofstream(Dir.Path / "ca.pem", std::ios::binary) << certificate.CertificatePem;
    Server.UseTls(certificate);
    Server.SetRoute("/fw.bin", TRoute{200, "OK", "", std::move(image)});
    Server.Start();
    Url = Server.Url("/fw.bin");
    Target = Dir.File("fw.bin");
  }
  vessor::TTestTempDir Dir{"vessor-bench-fw"};
  vessor::testing_http::TTestHttpFileServer Server;
  std::string CaFile, Url, Target, Digest;
};

TFixture& Fixture() {
  static TFixture f;
  return f;
}

void BM_HttpGetToFileAndSha256(benchmark::State& State) {
  TFixture& f = Fixture();
  vessor::platform::THttpGetLimits limits;
  limits.CaFile = f.CaFile;
  limits.MaxBytes = 64LL * 1024 * 1024;
  for (auto _ : State) {
    vessor::platform::HttpGetToFile(f.Url, f.Target, 10000, 30000, "vessor/1.0", limits);
    if (vessor::platform::ComputeFileSha256Hex(f.Target) != f.Digest) {
      State.SkipWithError("digest differs");
      break;
    }
  }
  State.SetBytesProcessed(static_cast<std::int64_t>(State.iterations() * kImageBytes));
}

// The work is done in child processes, so this thread's CPU time says nothing:
// the bench runs on real time and counts the children's CPU apart.
double ChildrenCpuMs() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return (static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
          static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3);
}

void BM_CurlProgramAndSha256sum(benchmark::State& State) {
  TFixture& f = Fixture();
  const double before = ChildrenCpuMs();
  for (auto _ : State) {
    const auto curl = vessor::platform::RunChildProcess(
        "/usr/bin/curl", {"-s", "--cacert", f.CaFile, "-o", f.Target, f.Url}, 120000);
    const auto sum = vessor::platform::RunChildProcess("/usr/bin/sha256sum", {f.Target}, 120000);
    if (curl.ExitCode != 0 || sum.Output.substr(0, 64) != f.Digest) {
      State.SkipWithError("curl or sha256sum failed");
      break;
    }
  }
  State.counters["children_cpu_ms"] =
      benchmark::Counter(ChildrenCpuMs() - before, benchmark::Counter::kAvgIterations);
  State.SetBytesProcessed(static_cast<std::int64_t>(State.iterations() * kImageBytes));
}

}  // namespace

// Both on real time, so that their iteration counts and bytes per second
// compare alike (the in-process side's CPU column is its own thread's).
BENCHMARK(BM_HttpGetToFileAndSha256)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_CurlProgramAndSha256sum)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK_MAIN();
