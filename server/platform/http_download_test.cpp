// SHA-256 test vectors, and the HTTP download against a local server: plain HTTP
// on every platform, TLS with a certificate made at test time where OpenSSL is at
// hand.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "server/platform/http_download.h"
#include "server/platform/sha256.h"
#include "server/testing/files.h"
#include "server/testing/http_file_server.h"
#include "server/testing/temp_dir.h"

namespace vessor::platform {
namespace {

using testing_http::TRoute;
using testing_http::TTestHttpFileServer;

constexpr std::int32_t kConnectMs = 10000;
constexpr std::int32_t kSocketMs = 30000;
const char* kAgent = "vessor/1.0";

// Gives the message of what F threw, or an empty string when it returned normally. An empty string
// has none of the expected prefixes, so a download that wrongly succeeds fails the caller's check.
std::string ErrorOf(const std::function<void()>& F) {
  try {
    F();
  } catch (const std::exception& e) {
    return e.what();
  }
  return std::string();
}

TEST(Sha256Test, KnownVectors) {
  EXPECT_EQ(ComputeSha256Hex(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(ComputeSha256Hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // These 56 bytes leave no room in a 64-byte block for the padding byte and the 8-byte length, so
  // the hash needs a second block.
  EXPECT_EQ(ComputeSha256Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(Sha256Test, FileAcrossManyBlocksAndMissingFile) {
  TTestTempDir dir;
  // One million "a": 122 full blocks of 8192 bytes and a partial one.
  const std::string file = dir.File("million.bin");
  // The temporary stream is closed at the end of the statement, so the whole file is on hand
  // before it is hashed. The partial block has 576 bytes: 1000000 less 122 times 8192.
  std::ofstream(Utf8Path(file), std::ios::binary) << std::string(1000000, 'a');
  EXPECT_EQ(ComputeFileSha256Hex(file),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  const std::string empty = dir.File("empty.bin");
  std::ofstream(Utf8Path(empty), std::ios::binary).close();
  EXPECT_EQ(ComputeFileSha256Hex(empty), ComputeSha256Hex(""));
  // A missing file must raise an error and not pass for an empty one, whose hash is valid.
  EXPECT_THROW(ComputeFileSha256Hex(dir.File("missing.bin")), std::runtime_error);
}

// Gives each test its own folder and server. TearDown stops the server even when an ASSERT leaves
// the test early, and before the members are destroyed.
class HttpDownloadTest : public ::testing::Test {
 protected:
  void TearDown() override { Server.Stop(); }

  // Neither sub nor dir exists at first, so a test's first download must create both. A second
  // download in the same test replaces the first one's file.
  std::string Target() const { return Dir.File("sub/dir/out.bin"); }

  TTestTempDir Dir;
  TTestHttpFileServer Server;
};

TEST_F(HttpDownloadTest, WritesTheBodyIntoANewFolderAndSendsTheAgent) {
  // Larger than the 64 KB read buffer of the Windows client, so the body has to be put together
  // from several reads.
  const std::string body(300000, 'x');
  Server.SetRoute("/fw.bin", TRoute{200, "OK", "", body});
  Server.Start();
  HttpGetToFile(Server.Url("/fw.bin"), Target(), kConnectMs, kSocketMs, kAgent);
  EXPECT_EQ(ReadWholeFile(Target()), body);
  EXPECT_NE(Server.LastRequestHead().find("User-Agent: vessor/1.0"), std::string::npos)
      << Server.LastRequestHead();
}

// One refused or broken answer and the start of the message it must raise. MaxBytes stays 0, no
// cap, unless the case sets it.
struct TFailureCase {
  const char* Name;
  TRoute Route;
  std::string MessagePrefix;
  std::int64_t MaxBytes = 0;
};

class HttpDownloadFailureTest : public HttpDownloadTest,
                                public ::testing::WithParamInterface<TFailureCase> {};

TEST_P(HttpDownloadFailureTest, Raises) {
  const TFailureCase& c = GetParam();
  Server.SetRoute("/fw.bin", c.Route);
  // The redirect's target really exists, so a client that followed it would succeed, and both
  // checks below would fail.
  Server.SetRoute("/elsewhere.bin", TRoute{200, "OK", "", "other"});
  Server.Start();
  THttpGetLimits limits;
  limits.MaxBytes = c.MaxBytes;
  const std::string error = ErrorOf([&] {
    HttpGetToFile(Server.Url("/fw.bin"), Target(), kConnectMs, kSocketMs, kAgent, limits);
  });
  EXPECT_EQ(error.rfind(c.MessagePrefix, 0), 0u) << error;
  // A redirect is never followed.
  EXPECT_EQ(Server.RequestCount(), 1);
}

// Stops before the number, because curl and WinHTTP have different result codes.
const std::string kTransport = "Synapse HTTP GET failed, tls=TLSv1_2_minmax, result_code=";

// The last two cases reach the cap by different ways. 5000 announced bytes exceed 4096 when the
// headers are read, while 200000 bytes without an announced length have to pass 100000 in the
// running count.
INSTANTIATE_TEST_SUITE_P(
    Cases, HttpDownloadFailureTest,
    ::testing::Values(
        TFailureCase{"not_found", TRoute{404, "Not Found", "", "gone"},
                     "HTTP status 404 Not Found"},
        // The status decides before the size a refusal announces.
        TFailureCase{"not_found_announcing_more_than_the_cap",
                     TRoute{404, "Not Found", "", "gone", 100 * 1024 * 1024},
                     "HTTP status 404 Not Found", 4096},
        TFailureCase{"redirect", TRoute{302, "Found", "Location: /elsewhere.bin\r\n", ""},
                     "HTTP status 302 Found"},
        TFailureCase{"truncated", TRoute{200, "OK", "", std::string(5000, 'a'), -1, 1000},
                     kTransport},
        TFailureCase{"content_length_over_cap", TRoute{200, "OK", "", std::string(5000, 'a')},
                     kTransport, 4096},
        TFailureCase{"running_count_over_cap", TRoute{200, "OK", "", std::string(200000, 'a'), -2},
                     kTransport, 100000}),
    [](const ::testing::TestParamInfo<TFailureCase>& I) { return std::string(I.param.Name); });

TEST_F(HttpDownloadTest, AFragmentIsNotSent) {
  // The query is part of the route, so the client must keep "?v=2" while it drops "#part". The
  // request line is compared whole to show both.
  Server.SetRoute("/fw.bin?v=2", TRoute{200, "OK", "", "versioned"});
  Server.Start();
  HttpGetToFile(Server.Url("/fw.bin?v=2#part"), Target(), kConnectMs, kSocketMs, kAgent);
  EXPECT_EQ(ReadWholeFile(Target()), "versioned");
  EXPECT_EQ(Server.LastRequestHead().rfind("GET /fw.bin?v=2 HTTP/1.1\r\n", 0), 0u)
      << Server.LastRequestHead();
}

TEST_F(HttpDownloadTest, ABodyWithoutLengthWithinTheCapIsWhole) {
  const std::string body(100000, 'b');
  Server.SetRoute("/fw.bin", TRoute{200, "OK", "", body, -2});
  Server.Start();
  THttpGetLimits limits;
  // Exactly the body's size: the cap is passed only by a greater count, so 100000 bytes are still
  // accepted.
  limits.MaxBytes = 100000;
  HttpGetToFile(Server.Url("/fw.bin"), Target(), kConnectMs, kSocketMs, kAgent, limits);
  EXPECT_EQ(ReadWholeFile(Target()).size(), body.size());
}

TEST_F(HttpDownloadTest, CancelEndsAHeldTransfer) {
  Server.SetRoute("/fw.bin", TRoute{200, "OK", "", std::string(1000, 'c'), 100000, 1000, true});
  Server.Start();
  // Set by the test thread and read by the download thread, hence atomic. It and limits are
  // captured by reference and declared before the future, whose destructor waits for the download,
  // so they outlive it even when an ASSERT returns early.
  std::atomic<bool> cancel{false};
  THttpGetLimits limits;
  limits.Cancelled = [&] { return cancel.load(); };
  // The stop ends the call it waits for, wherever the client can abort a read; the
  // short socket time-out bounds it where one cannot.
  auto done = std::async(std::launch::async, [&] {
    return ErrorOf(
        [&] { HttpGetToFile(Server.Url("/fw.bin"), Target(), kConnectMs, 3000, kAgent, limits); });
  });
  // Waits up to about 5 seconds for the server to hold the answer. A cancel before that could end
  // the connection phase and leave the stalled read untested.
  for (int i = 0; i < 1000 && !Server.IsHolding(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(Server.IsHolding());
  cancel = true;
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const std::string error = done.get();
  EXPECT_EQ(error.rfind(kTransport, 0), 0u) << error;
  // Both clients give this text for a cancel, so it tells the stop apart from the 3-second socket
  // time-out, which has the same prefix.
  EXPECT_NE(error.find("Download cancelled"), std::string::npos) << error;

  // The stopped request leaves nothing behind that a later download could meet.
  Server.Release();
  Server.SetRoute("/next.bin", TRoute{200, "OK", "", "next"});
  HttpGetToFile(Server.Url("/next.bin"), Target(), kConnectMs, kSocketMs, kAgent);
  EXPECT_EQ(ReadWholeFile(Target()), "next");
}

TEST_F(HttpDownloadTest, TheTimeLimitEndsAHeldTransfer) {
  Server.SetRoute("/fw.bin", TRoute{200, "OK", "", std::string(1000, 'c'), 100000, 1000, true});
  Server.Start();
  THttpGetLimits limits;
  // Well below the 3000 ms socket time-out, so the total limit is due first. Only the prefix is
  // checked, because the clients word this failure differently.
  limits.TotalTimeoutMs = 500;
  auto done = std::async(std::launch::async, [&] {
    return ErrorOf(
        [&] { HttpGetToFile(Server.Url("/fw.bin"), Target(), kConnectMs, 3000, kAgent, limits); });
  });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const std::string error = done.get();
  EXPECT_EQ(error.rfind(kTransport, 0), 0u) << error;
  Server.Release();
  Server.SetRoute("/next.bin", TRoute{200, "OK", "", "next"});
  HttpGetToFile(Server.Url("/next.bin"), Target(), kConnectMs, kSocketMs, kAgent);
  EXPECT_EQ(ReadWholeFile(Target()), "next");
}

TEST_F(HttpDownloadTest, UnreachablePortIsATransportFailure) {
  // Starting and stopping the server gives a URL whose port nobody listens on any more. TearDown
  // then calls Stop a second time, which it has to bear.
  Server.Start();
  const std::string url = Server.Url("/fw.bin");
  Server.Stop();
  const std::string error =
      ErrorOf([&] { HttpGetToFile(url, Target(), kConnectMs, kSocketMs, kAgent); });
  EXPECT_EQ(error.rfind(kTransport, 0), 0u) << error;
}

#ifdef VESSOR_TEST_TLS
// Runs the same server over TLS. Its own certificate is also written out as the CA file, so a test
// chooses whether to trust the server by what it puts in limits.CaFile. The certificate is set
// before Start.
class HttpsDownloadTest : public HttpDownloadTest {
 protected:
  void SetUp() override {
    Certificate = testing_http::MakeTestCertificate(1);
    CaFile = Dir.File("ca.pem");
    std::ofstream(Utf8Path(CaFile), std::ios::binary) << Certificate.CertificatePem;
    Server.UseTls(Certificate);
    Server.SetRoute("/fw.bin", TRoute{200, "OK", "", std::string(70000, 's')});
    Server.Start();
  }
  testing_http::TTestCertificate Certificate;
  std::string CaFile;
};

TEST_F(HttpsDownloadTest, TrustedCertificateDownloads) {
  THttpGetLimits limits;
  limits.CaFile = CaFile;
  // 70000 bytes do not fit in one TLS record, which holds at most 16384, so the body arrives in
  // several.
  HttpGetToFile(Server.Url("/fw.bin"), Target(), kConnectMs, kSocketMs, kAgent, limits);
  EXPECT_EQ(ReadWholeFile(Target()), std::string(70000, 's'));
}

TEST_F(HttpsDownloadTest, UntrustedCertificatesAreRefused) {
  // Neither the system's roots nor another certificate vouch for the server's.
  const std::string other = Dir.File("other.pem");
  std::ofstream(Utf8Path(other), std::ios::binary)
      << testing_http::MakeTestCertificate(2).CertificatePem;
  // The empty string selects the system's roots. The other file holds a real certificate, so that
  // refusal comes from a mismatch and not from an unreadable file.
  for (const std::string& ca : {std::string(), other}) {
    THttpGetLimits limits;
    limits.CaFile = ca;
    const std::string error = ErrorOf([&] {
      HttpGetToFile(Server.Url("/fw.bin"), Target(), kConnectMs, kSocketMs, kAgent, limits);
    });
    EXPECT_EQ(error.rfind(kTransport, 0), 0u) << "ca=" << ca << ": " << error;
  }
}
#endif

}  // namespace
}  // namespace vessor::platform
