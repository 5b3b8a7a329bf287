// A firmware image of 32 MiB from a loopback HTTPS server: the server's download
// into a file followed by its SHA-256 digest, against the curl and sha256sum
// programs doing the same with the same URL in the same run.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include "server/foundation/test_temp_dir.h"
#include "server/platform/http_download.h"
#include "server/platform/process.h"
#include "server/platform/sha256.h"
#include "server/platform/test_http_file_server.h"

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

void BM_CurlProgramAndSha256sum(benchmark::State& State) {
  TFixture& f = Fixture();
  for (auto _ : State) {
    const auto curl = vessor::platform::RunChildProcess(
        "/usr/bin/curl", {"-s", "--cacert", f.CaFile, "-o", f.Target, f.Url}, 120000);
    const auto sum = vessor::platform::RunChildProcess("/usr/bin/sha256sum", {f.Target}, 120000);
    if (curl.ExitCode != 0 || sum.Output.substr(0, 64) != f.Digest) {
      State.SkipWithError("curl or sha256sum failed");
      break;
    }
  }
  State.SetBytesProcessed(static_cast<std::int64_t>(State.iterations() * kImageBytes));
}

}  // namespace

BENCHMARK(BM_HttpGetToFileAndSha256)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_CurlProgramAndSha256sum)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK_MAIN();
