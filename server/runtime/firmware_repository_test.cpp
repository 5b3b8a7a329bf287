// The firmware repository over real folders in a temporary folder, and its
// download against a local server (HTTPS with a certificate made at test time
// where OpenSSL is at hand, plain HTTP otherwise).
#include "server/runtime/firmware_repository.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include "server/foundation/logger.h"
#include "server/platform/fs_path.h"
#include "server/platform/sha256.h"
#include "server/testing/env_override.h"
#include "server/testing/files.h"
#include "server/testing/http_file_server.h"
#include "server/testing/temp_dir.h"
#include "server/testing/wait.h"

namespace vessor {
namespace {

namespace fs = std::filesystem;
using testing_http::TRoute;
using testing_http::TTestHttpFileServer;

// Extra is spliced in as raw JSON after download_url, so a non-empty value must start with its own
// comma. Without it the descriptor has no checksum. Date is inserted unescaped.
std::string Descriptor(const std::string& Date, const std::string& Extra = "") {
  return R"({"version":"3.1","firmware_date":")" + Date +
         R"(","requires_update":true,"download_url":"https://127.0.0.1/fw.bin")" + Extra +
         R"(,"update_schedule":{"mode":"immediate"}})";
}

// Gives each test its own root, temporary and log folder. Root is declared before Repository
// because Repository's initializer reads it, and members are built in declaration order.
class FirmwareRepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GetFirmwareCacheDir looks at TEMP first, so this moves the cache folder into Temp. Without
    // it the tests would write and sweep in the machine's own temporary folder.
    Env.Set("TEMP", Temp.Utf8());
    InitLogger(Logs.Utf8(), true, true, 0, 0);
  }
  // TearDown runs before the members are destroyed, so the logger has let go of its file by the
  // time Logs goes away.
  void TearDown() override { FinalizeLogger(); }

  // Only builds the path; a test that needs the folder creates it, mostly by writing a file below
  // it.
  fs::path Serial(const std::string& Name = "0012345678901234") const { return Root.Path / Name; }
  // The server log so far (closes and reopens it to read its file).
  std::string Log() {
    FinalizeLogger();
    const std::string file = platform::PathToUtf8(Logs.Path / "vessor.log");
    // Text adds up over the calls of one test, so a search may also match lines that an earlier
    // call returned, and a check that something is absent covers the whole test so far.
    Collected += ReadWholeFile(file);
    std::error_code ec;
    // Without the removal, a logger that appends to its file would make the next call collect the
    // same lines again.
    fs::remove(platform::Utf8Path(file), ec);
    InitLogger(Logs.Utf8(), true, true, 0, 0);
    return Collected;
  }
  std::string Collected;

  TTestTempDir Root{"vessor-fw-root"};
  TTestTempDir Temp{"vessor-fw-temp"};
  TTestTempDir Logs{"vessor-fw-logs"};
  TEnvOverride Env;
  // The root is given with a trailing delimiter and a blank, so the tests that use this repository
  // also depend on the constructor's trimming.
  TAutoFirmwareRepository Repository{Root.Utf8() + "/ ", "kkt-1"};
  TAutoFirmwareCandidate Candidate;
};

// With the device at 15 January 2024, 20240101 is too old, 20240301 has no image, 20240215 holds
// only a text file, 2024-02-01 has the wrong form and 20240230 is no calendar day. That leaves
// 20240201.
TEST_F(FirmwareRepositoryTest, TheNewestDatedFolderNewerThanTheDeviceWins) {
  WriteWholeFile(Serial() / "20240101" / "jan.bin", "jan");
  fs::create_directories(Serial() / "20240301");  // no ".bin"
  WriteWholeFile(Serial() / "20240201" / "feb.bin", "feb");
  // ParseFirmwareDateText would accept this spelling in a descriptor, but a folder name has to be
  // YYYYMMDD, hence the logged reason checked below.
  WriteWholeFile(Serial() / "2024-02-01" / "dash.bin", "dash");
  WriteWholeFile(Serial() / "20240230" / "feb30.bin", "feb30");
  WriteWholeFile(Serial() / "20240215" / "readme.txt", "not firmware");
  ASSERT_TRUE(Repository.FindCandidate("0012345678901234", "15.01.2024", Candidate));
  EXPECT_EQ(Candidate.Source, 1);
  EXPECT_EQ(fs::path(platform::Utf8Path(Candidate.BinFile)).filename(), "feb.bin");
  EXPECT_EQ(TAutoFirmwareRepository::GetCandidateKey(Candidate), "bin:" + Candidate.BinFile);
  EXPECT_NE(Log().find("reason=folder_name_is_not_yyyymmdd"), std::string::npos);

  // Blanks around the date are ignored (Windows keeps only leading ones).
  WriteWholeFile(Serial() / " 20240401" / "apr.bin", "apr");
  ASSERT_TRUE(Repository.FindCandidate("0012345678901234", "2024-01-15", Candidate));
  EXPECT_EQ(fs::path(platform::Utf8Path(Candidate.BinFile)).filename(), "apr.bin");

  // The device's date equals the newest folder's, and a folder must be strictly newer to count.
  // The time after the tenth character plays no part.
  EXPECT_FALSE(Repository.FindCandidate("0012345678901234", "01.04.2024 00:00:00", Candidate));
  // The call before filled Candidate with the April image, so a zero here shows that a failed
  // search clears what it was given.
  EXPECT_EQ(Candidate.Source, 0);
  // The five date folders are 20240101, 20240201, 20240215, 20240301 and the trimmed 20240401; the
  // three images are jan, feb and apr. Folders that are too old are still counted, while 20240230
  // and 2024-02-01 are not.
  EXPECT_NE(Log().find("seen_date_folders=5, seen_bin_files=3, seen_candidates=0"),
            std::string::npos);
}

// The dated folder 20250101 would win by itself. Once update.json exists the search does not fall
// back to it, neither when the descriptor is unreadable nor when it asks for no update.
TEST_F(FirmwareRepositoryTest, ADescriptorDecidesAloneEvenWhenBroken) {
  WriteWholeFile(Serial() / "20250101" / "new.bin", "new");
  WriteWholeFile(Serial() / "update.json", "{ broken");
  EXPECT_FALSE(Repository.FindCandidate("0012345678901234", "15.01.2024", Candidate));
  EXPECT_NE(Log().find("reason=parse_failed, legacy_bin_files_ignored=true, error=Invalid JSON: "),
            std::string::npos);

  // The date is newer than the device's, so it is not what stops the update; the log line checked
  // below names requires_update as the reason.
  WriteWholeFile(
      Serial() / "update.json",
      R"({"version":"1","firmware_date":"2025-01-01","requires_update":false,"download_url":""})");
  EXPECT_FALSE(Repository.FindCandidate("0012345678901234", "15.01.2024", Candidate));
  EXPECT_NE(Log().find("update is not required"), std::string::npos);
}

TEST_F(FirmwareRepositoryTest, DescriptorDatesCompareAsCalendarDays) {
  WriteWholeFile(Serial() / "update.json", Descriptor("2024-03-15"));
  // Both texts mean 15 March 2024 in different spellings, so comparing them as strings would
  // wrongly see a difference and offer the same firmware again.
  EXPECT_FALSE(Repository.FindCandidate("0012345678901234", "15.03.2024", Candidate));
  EXPECT_NE(Log().find("reason=current_firmware_date_equals_update_json_firmware_date"),
            std::string::npos);
  // An older descriptor is still installed: the descriptor says what to run.
  ASSERT_TRUE(Repository.FindCandidate("0012345678901234", "20.03.2024 10:11:12", Candidate));
  EXPECT_EQ(Candidate.Source, 2);
  // The date stands in the key as the descriptor spells it, and the key ends in a bare colon
  // because this descriptor has no checksum.
  EXPECT_EQ(TAutoFirmwareRepository::GetCandidateKey(Candidate),
            "json:" + Candidate.UpdateJsonFile + ":3.1:2024-03-15:https://127.0.0.1/fw.bin:");
}

TEST_F(FirmwareRepositoryTest, AnUnreadableCurrentDateGivesNoCandidate) {
  WriteWholeFile(Serial() / "20250101" / "new.bin", "new");
  EXPECT_FALSE(Repository.FindCandidate("0012345678901234", "Jan 15 2024", Candidate));
  // From here the search goes through the descriptor instead of the dated folder, so the two calls
  // cover the date check in both branches.
  WriteWholeFile(Serial() / "update.json", Descriptor("2024-03-15"));
  EXPECT_FALSE(Repository.FindCandidate("0012345678901234", "", Candidate));
  const std::string log = Log();
  EXPECT_NE(log.find("[WARN]"), std::string::npos);
  EXPECT_NE(log.find("reason=invalid_current_firmware_date, value=Jan 15 2024"), std::string::npos);
  EXPECT_NE(log.find("reason=invalid_current_firmware_date, value="), std::string::npos);
}

TEST_F(FirmwareRepositoryTest, SerialFoldersAreFoundOnlyUnderTheRoot) {
  // Found after trimming, with the warning that asks for a rename (a leading
  // blank: Windows drops trailing ones from folder names).
  WriteWholeFile(Root.Path / " 0012345678901234" / "20250101" / "new.bin", "new");
  // The blank trails in the requested serial and leads in the folder name, so the two match only
  // when both sides are trimmed.
  ASSERT_TRUE(Repository.FindCandidate("0012345678901234 ", "15.01.2024", Candidate));
  EXPECT_NE(Log().find("matched only after Trim"), std::string::npos);

  // Serials a device could report to lead elsewhere.
  WriteWholeFile(Root.Path / "outside" / "20250101" / "x.bin", "x");
  // Gives "x/.." an existing folder to pass through, and the outside folder holds an image newer
  // than the device's. The refusals therefore can't be put down to missing files.
  WriteWholeFile(Root.Path / "inner" / "x" / "20250101" / "x.bin", "x");
  TAutoFirmwareRepository inner(platform::PathToUtf8(Root.Path / "inner"), "kkt-1");
  // Both delimiters and the drive colon are refused on every platform, not only where they have a
  // meaning. In the last entry the escape ends at 01 because y is not a hexadecimal digit.
  for (const std::string serial : {"../outside", "x/..", "..", "a\\b", "C:x", "x\x01y"}) {
    EXPECT_FALSE(inner.FindCandidate(serial, "15.01.2024", Candidate)) << serial;
    EXPECT_FALSE(IsSafeSerialNumber(serial)) << serial;
  }
  EXPECT_NE(Log().find("reason=unsafe_serial_number, serial=../outside"), std::string::npos);

  // A device folder that links out of the root is refused too.
  std::error_code ec;
  // "linked" is a harmless name that passes the serial check, so the refusal has to come from
  // where the folder really lies. Creating links may need a privilege, as on Windows; the check is
  // then skipped.
  fs::create_directory_symlink(Root.Path / "outside", Root.Path / "inner" / "linked", ec);
  if (!ec) {
    EXPECT_FALSE(inner.FindCandidate("linked", "15.01.2024", Candidate));
    EXPECT_NE(Log().find("reason=serial_dir_outside_root"), std::string::npos);
  }
  // Trims to an empty root, which must give no candidate.
  TAutoFirmwareRepository blank("   ", "kkt-1");
  EXPECT_FALSE(blank.FindCandidate("0012345678901234", "15.01.2024", Candidate));
}

TEST_F(FirmwareRepositoryTest, ARootFolderOfTheFileSystemHoldsDeviceFolders) {
  // "/" here, a drive root such as "C:\" on Windows: the first folder of the
  // temporary folder's path stands in for a device folder there.
  const fs::path top = fs::absolute(Temp.Path);
  const std::string root = platform::PathToUtf8(top.root_path());
  // For a temporary folder such as /tmp/x the root is "/" and this is "tmp", a folder sure to
  // exist directly under the root.
  const std::string serial = platform::PathToUtf8(*top.relative_path().begin());
  // The padded form shows that trimming comes first and that the delimiter left after it is kept,
  // since it is the whole name of the root.
  for (const std::string& r : {root, " " + root + " "}) {
    TAutoFirmwareRepository atRoot(r, "kkt-1");
    EXPECT_EQ(atRoot.GetRootDir(), root);
    // The result is ignored because the content of a real system folder is unknown; only the log
    // lines below matter.
    atRoot.FindCandidate(serial, "15.01.2024", Candidate);
    bool exact = false;
    // The root already ends in its delimiter, so joining adds none: "/" and "tmp" give "/tmp". The
    // function gets the untrimmed text and has to normalize it itself.
    EXPECT_EQ(FindSerialDirectory(r, serial, exact), root + serial);
  }
  const std::string log = Log();
  EXPECT_EQ(log.find("reason=serial_dir_outside_root"), std::string::npos) << log;
  // Shows that the search really got as far as scanning, so the missing refusal above is not just
  // an empty log.
  EXPECT_NE(log.find("runtime.auto_firmware.scan_start"), std::string::npos) << log;
  EXPECT_EQ(RepositoryRootText(" /srv/fw/ "), "/srv/fw");
  EXPECT_EQ(RepositoryRootText("D:\\fw\\"), "D:\\fw");
  EXPECT_EQ(RepositoryRootText("D:\\"), "D:\\");
  EXPECT_EQ(RepositoryRootText("D:/"), "D:/");
}

TEST(FirmwareRepositoryNamesTest, DatesHashesAndFileNames) {
  TDateTime a = 0, b = 0;
  ASSERT_TRUE(ParseFirmwareDateText("15.03.2024", a));
  ASSERT_TRUE(ParseFirmwareDateText(" 2024-03-15T10:00", b));
  EXPECT_EQ(a, b);
  ASSERT_TRUE(ParseFirmwareDateText("20240315", b));
  EXPECT_EQ(a, b);
  // These fail in turn as empty, 30 February in two spellings (2024 has a 29th but no 30th), seven
  // digits, a wrong separator, and a month without its leading zero.
  for (const char* bad : {"", "2024-02-30", "30.02.2024", "2024315", "15/03/2024", "2024-3-15"})
    EXPECT_FALSE(ParseFirmwareDateText(bad, a)) << bad;

  // With no bytes to mix in, the result is the FNV offset basis itself. The value for "a" tells
  // FNV-1a, which XORs before it multiplies, from FNV-1, which does it the other way round.
  EXPECT_EQ(Fnv1a32Hex(""), "811c9dc5");
  EXPECT_EQ(Fnv1a32Hex("a"), "e40c292c");
  EXPECT_EQ(Fnv1a32Hex("foobar"), "bf9cf968");

  // The query and fragment are cut, and a backslash separates like a slash. Percent escapes are
  // not decoded: in fw%20v2.bin only the % is replaced, giving fw_20v2.bin. A URL ending in a
  // slash leaves no name, so the default is used.
  const std::pair<const char*, const char*> urls[] = {
      {"https://h/fw/download?id=7", "download"},
      {"https://h/fw/", "firmware.bin"},
      {"https://h/fw/fw%20v2.bin", "fw_20v2.bin"},
      {" https://h/a/b.bin#frag ", "b.bin"},
      {"https://h/a\\c\\d.bin", "d.bin"},
      {"https://h/..hidden.bin", "hidden.bin"},
      {"plain.bin", "plain.bin"},
  };
  for (const auto& [url, name] : urls) EXPECT_EQ(FileNameFromUrl(url), name) << url;
}

TEST_F(FirmwareRepositoryTest, CacheNamesAndContainment) {
  TRellFirmwareUpdateResponse d;
  d.Version = "3.1 beta";
  d.FirmwareDate = "2024-03-15";
  d.DownloadUrl = "https://h/fw/download?id=7";
  const std::string cache = GetFirmwareCacheDir();
  EXPECT_EQ(cache, platform::PathToUtf8(Temp.Path / "vessor-firmware"));
  const std::string name = BuildCachedFirmwareFileName("00/12", d);
  // The hash of the whole URL keeps apart images whose URLs end in the same name. "download" has
  // no extension of its own and gains .bin here. The checksum is not part of the name.
  EXPECT_EQ(name, platform::PathToUtf8(Temp.Path / "vessor-firmware" /
                                       ("00_12_3.1_beta_2024-03-15_" + Fnv1a32Hex(d.DownloadUrl) +
                                        "_download.bin")));
  EXPECT_TRUE(IsInsideFirmwareCacheDir(name));

  // A long version: the name is cut, keeps its extension and gains the hash of
  // the whole name, so two long versions stay apart; the file can be written.
  TRellFirmwareUpdateResponse longer = d;
  longer.Version = std::string(400, 'v');
  const std::string a = BuildCachedFirmwareFileName("sn", longer);
  // The changed character lies far beyond the 200-byte cut, so the kept beginnings are identical
  // and only the hash can tell the names apart.
  longer.Version.back() = 'w';
  const std::string b = BuildCachedFirmwareFileName("sn", longer);
  const std::string aName = platform::PathToUtf8(fs::path(platform::Utf8Path(a)).filename());
  EXPECT_EQ(aName.size(), kMaxCachedFirmwareFileNameBytes);
  EXPECT_EQ(aName.rfind("sn_vvv", 0), 0u) << aName;
  EXPECT_EQ(aName.substr(aName.size() - 4), ".bin");
  EXPECT_NE(a, b);
  // The suffix adds 26 bytes, so the longest name comes to 226, still under the 255 that common
  // file systems allow.
  WriteWholeFile(platform::Utf8Path(a + ".0123456789abcdef.download"), "x");
  EXPECT_TRUE(fs::exists(platform::Utf8Path(a + ".0123456789abcdef.download")));

  // As text both this path and the next begin with the cache folder's path, so a plain prefix
  // comparison would accept them. The first climbs out through "..", the second lies in a sibling
  // folder.
  EXPECT_FALSE(IsInsideFirmwareCacheDir(cache + "/../escape.bin"));
  EXPECT_FALSE(IsInsideFirmwareCacheDir(cache + "-old/file.bin"));
  // The folder itself does not count as inside, which keeps DeleteTemporaryFile from being pointed
  // at the whole cache.
  EXPECT_FALSE(IsInsideFirmwareCacheDir(cache));

  // Deleting refuses everything outside the cache.
  const fs::path outside = Temp.Path / "vessor-firmware-old" / "file.bin";
  WriteWholeFile(outside, "keep");
  TAutoFirmwareRepository::DeleteTemporaryFile(platform::PathToUtf8(outside));
  EXPECT_TRUE(fs::exists(outside));
  WriteWholeFile(platform::Utf8Path(name), "go");
  TAutoFirmwareRepository::DeleteTemporaryFile(name);
  EXPECT_FALSE(fs::exists(platform::Utf8Path(name)));
}

// ---- The download ----------------------------------------------------------------------

const std::string kRepositoryImage = std::string(200000, 'F') + "end";

// Adds a local server and a descriptor D that matches its image of 200003 bytes. A test changes
// the route or D to set up its case, then calls Repo.
class FirmwareDownloadTest : public FirmwareRepositoryTest {
 protected:
  void SetUp() override {
    // The base comes first: it redirects TEMP and opens the log that the downloads rely on.
    FirmwareRepositoryTest::SetUp();
    TAutoFirmwareDownloadOptions options;
#ifdef VESSOR_TEST_TLS
    const auto certificate = testing_http::MakeTestCertificate(7);
    // Tests that build a second repository name this same file again, so it has to stay in Root
    // under this name.
    const std::string ca = Root.File("ca.pem");
    WriteWholeFile(platform::Utf8Path(ca), certificate.CertificatePem);
    Server.UseTls(certificate);
    options.CaFile = ca;
#endif
    // Far below the default of 64 MiB, so the over-cap cases need a body of only one byte more
    // than 1 MiB, while the normal image still fits.
    options.MaxBytes = 1024 * 1024;
    Repo = std::make_unique<TAutoFirmwareRepository>(Root.Utf8(), "kkt-1", options);
    Server.SetRoute("/fw.bin", TRoute{200, "OK", "", kRepositoryImage});
    Server.Start();
    D.Version = "3.1";
    D.FirmwareDate = "2024-03-15";
    D.RequiresUpdate = true;
    D.DownloadUrl = Server.Url("/fw.bin");
    D.ChecksumSha256 = platform::ComputeSha256Hex(kRepositoryImage);
  }
  void TearDown() override {
    Server.Stop();
    FirmwareRepositoryTest::TearDown();
  }

  std::vector<std::string> CacheFiles() const {
    std::vector<std::string> names;
    std::error_code ec;
    // The error_code form gives an empty listing when the cache folder does not exist yet, where
    // the other form would throw.
    for (const auto& e : fs::directory_iterator(Temp.Path / "vessor-firmware", ec))
      names.push_back(platform::PathToUtf8(e.path().filename()));
    return names;
  }

  TTestHttpFileServer Server;
  std::unique_ptr<TAutoFirmwareRepository> Repo;
  TRellFirmwareUpdateResponse D;
  std::string Path;
};

TEST_F(FirmwareDownloadTest, AMatchingImageLeavesOnlyTheFinalFile) {
  // The second pass repeats the download with the digest in capitals, so the comparison must not
  // depend on letter case.
  for (const bool upper : {false, true}) {
    std::string checksum = D.ChecksumSha256;
    if (upper)
      for (char& c : checksum) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    D.ChecksumSha256 = checksum;
    // The cached name does not contain the checksum, so both passes share one path. Without this
    // deletion the second pass would reuse the first one's file and download nothing.
    TAutoFirmwareRepository::DeleteTemporaryFile(BuildCachedFirmwareFileName("sn", D));
    ASSERT_TRUE(Repo->DownloadUpdateJsonFirmware(D, "sn", Path)) << Log();
    EXPECT_EQ(Path, BuildCachedFirmwareFileName("sn", D));
    EXPECT_EQ(ReadWholeFile(Path), kRepositoryImage);
    EXPECT_EQ(CacheFiles(), std::vector<std::string>{fs::path(Path).filename().string()});
  }
}

TEST_F(FirmwareDownloadTest, ACachedCopyIsReusedOnlyWhenItsDigestMatches) {
  ASSERT_TRUE(Repo->DownloadUpdateJsonFirmware(D, "sn", Path));
  EXPECT_EQ(Server.RequestCount(), 1);
  ASSERT_TRUE(Repo->DownloadUpdateJsonFirmware(D, "sn", Path));
  EXPECT_EQ(Server.RequestCount(), 1);  // reused
  EXPECT_NE(Log().find("Auto firmware cached file reused"), std::string::npos);

  // The file keeps its name but not its content, so the digest has to be computed from the bytes
  // on disk at each reuse. The mismatch is logged and the image fetched again.
  WriteWholeFile(platform::Utf8Path(Path), "tampered");
  ASSERT_TRUE(Repo->DownloadUpdateJsonFirmware(D, "sn", Path));
  EXPECT_EQ(Server.RequestCount(), 2);
  EXPECT_EQ(ReadWholeFile(Path), kRepositoryImage);
  EXPECT_NE(Log().find("reason=checksum_sha256_mismatch"), std::string::npos);

  // Without a digest nothing vouches for the copy: every install downloads.
  D.ChecksumSha256.clear();
  // Clearing the checksum leaves the path unchanged, so this overwrites the copy downloaded above.
  // A third request and the right content prove that it was not reused.
  WriteWholeFile(platform::Utf8Path(BuildCachedFirmwareFileName("sn", D)), "stale");
  ASSERT_TRUE(Repo->DownloadUpdateJsonFirmware(D, "sn", Path));
  EXPECT_EQ(Server.RequestCount(), 3);
  EXPECT_EQ(ReadWholeFile(Path), kRepositoryImage);
}

// The route is made when the case runs: GoogleTest copies each case several times at
// every start of the executable, and two bodies here pass 1 MiB.
struct TDownloadFailure {
  // Becomes part of the GoogleTest test name, so it may hold only letters, digits and underscores.
  const char* Name;
  // A plain function pointer, so the lambdas in the list below must not capture anything.
  TRoute (*Route)();
  std::string LogPart;
  bool WrongChecksum = false;
};

class FirmwareDownloadFailureTest : public FirmwareDownloadTest,
                                    public ::testing::WithParamInterface<TDownloadFailure> {};

TEST_P(FirmwareDownloadFailureTest, FailsAndLeavesNoDownloadFile) {
  const TDownloadFailure& c = GetParam();
  Server.SetRoute("/fw.bin", c.Route());
  // A good image with the right digest waits at the redirect's target. If the client followed
  // redirects, that case would succeed, so its failure shows that they are not followed.
  Server.SetRoute("/other.bin", TRoute{200, "OK", "", kRepositoryImage});
  // Has the form of a SHA-256 digest, 64 hexadecimal digits, so it fails in the comparison and not
  // for being malformed.
  if (c.WrongChecksum) D.ChecksumSha256 = std::string(64, 'a');
  EXPECT_FALSE(Repo->DownloadUpdateJsonFirmware(D, "sn", Path));
  EXPECT_TRUE(Path.empty());
  // GoogleTest evaluates the streamed part only when the check fails, so front() is not called on
  // an empty list.
  EXPECT_TRUE(CacheFiles().empty()) << CacheFiles().front();
  EXPECT_NE(Log().find(c.LogPart), std::string::npos) << Log();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FirmwareDownloadFailureTest,
    ::testing::Values(
        TDownloadFailure{"checksum_mismatch",
                         [] {
                           return TRoute{200, "OK", "", kRepositoryImage};
                         },
                         "reason=checksum_sha256_mismatch", true},
        TDownloadFailure{"not_found",
                         [] {
                           return TRoute{404, "Not Found", "", "gone"};
                         },
                         "error=HTTP status 404 Not Found"},
        TDownloadFailure{"redirect",
                         [] {
                           return TRoute{302, "Found", "Location: /other.bin\r\n", ""};
                         },
                         "error=HTTP status 302 Found"},
        TDownloadFailure{"truncated", [] { return TRoute{200, "OK", "", kRepositoryImage, -1, 1000}; },
                         "error=Synapse HTTP GET failed"},
        TDownloadFailure{"over_cap",
                         [] {
                           // 1048577 bytes, one more than the MaxBytes set in SetUp.
                           return TRoute{200, "OK", "", std::string(1024 * 1024 + 1, 'x')};
                         },
                         "error=Synapse HTTP GET failed"},
        TDownloadFailure{"over_cap_without_length",
                         [] {
                           return TRoute{200, "OK", "", std::string(1024 * 1024 + 1, 'x'), -2};
                         },
                         "error=Synapse HTTP GET failed"},
        TDownloadFailure{"empty",
                         [] {
                           // The descriptor's digest would not match an empty body either, so the
                           // expected reason shows that emptiness is reported ahead of the
                           // checksum.
                           return TRoute{200, "OK", "", ""};
                         },
                         "reason=empty_downloaded_file"}),
    [](const ::testing::TestParamInfo<TDownloadFailure>& I) { return std::string(I.param.Name); });

#ifdef VESSOR_TEST_TLS
TEST_F(FirmwareDownloadTest, AnUntrustedCertificateFails) {
  // Default options leave CaFile empty, so the system's certificates decide, and they do not know
  // the one made for this test.
  TAutoFirmwareRepository systemRoots(Root.Utf8(), "kkt-1");
  EXPECT_FALSE(systemRoots.DownloadUpdateJsonFirmware(D, "sn", Path));
  EXPECT_TRUE(CacheFiles().empty());
  // The handshake fails before any HTTP request is sent, so the server counts none.
  EXPECT_EQ(Server.RequestCount(), 0);
}
#endif

// Both repositories use the same descriptor and serial, so both downloads end at the same final
// path. The server holds both responses open together to make them overlap for certain.
TEST_F(FirmwareDownloadTest, TwoRuntimesOfOneSerialDownloadAtOnce) {
  Server.SetRoute("/fw.bin", TRoute{200, "OK", "", kRepositoryImage, -1, 1000, true});
  TAutoFirmwareDownloadOptions options;
#ifdef VESSOR_TEST_TLS
  options.CaFile = Root.File("ca.pem");
#endif
  TAutoFirmwareRepository second(Root.Utf8(), "kkt-2", options);
  // Each thread writes its own result string, and each repository is called from one thread only,
  // as the class requires.
  std::string secondPath;
  auto a = std::async(std::launch::async,
                      [&] { return Repo->DownloadUpdateJsonFirmware(D, "sn", Path); });
  auto b = std::async(std::launch::async,
                      [&] { return second.DownloadUpdateJsonFirmware(D, "sn", secondPath); });
  // Two downloads at once under Wine's HTTP client on a loaded machine take a while.
  WaitUntil([&] { return Server.HoldingCount() >= 2; }, std::chrono::seconds(60));
  // Does not end the test on failure, so Release below still runs. The futures of std::async wait
  // for their threads when destroyed, and those threads are being held.
  EXPECT_EQ(Server.HoldingCount(), 2);
  Server.Release();
  ASSERT_EQ(a.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  ASSERT_EQ(b.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  EXPECT_EQ(ReadWholeFile(Path), kRepositoryImage);
}

TEST_F(FirmwareDownloadTest, TheFirstLookAtTheCacheRemovesDownloadsACrashLeft) {
  // Another runtime's download runs meanwhile: its file stays.
  Server.SetRoute("/fw.bin", TRoute{200, "OK", "", kRepositoryImage, -1, 1000, true});
  TAutoFirmwareDownloadOptions options;
#ifdef VESSOR_TEST_TLS
  options.CaFile = Root.File("ca.pem");
#endif
  TAutoFirmwareRepository other(Root.Utf8(), "kkt-2", options);
  std::string otherPath;
  // The other serial gives this download its own final name, so it does not meet the file that
  // Repo writes below.
  auto running = std::async(std::launch::async,
                            [&] { return other.DownloadUpdateJsonFirmware(D, "sn2", otherPath); });
  WaitUntil([&] { return Server.IsHolding(); }, std::chrono::seconds(60));
  ASSERT_TRUE(Server.IsHolding());
  // Replaces the route for the next request only; the download already held keeps its response
  // until Release.
  Server.SetRoute("/fw.bin", TRoute{200, "OK", "", kRepositoryImage});

  const fs::path cache = Temp.Path / "vessor-firmware";
  const fs::path left = cache / "sn_3.1_old.bin.0123456789abcdef.download";
  // As old as the leftover and in the same folder, so only its name saves it from the sweep.
  const fs::path kept = cache / "notes.txt";
  for (const fs::path& p : {left, kept}) {
    WriteWholeFile(p, "partial");
    // The sweep takes only files older than every running download. These were written after the
    // held download began, so without the earlier time the leftover would count as newer and stay.
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(1));
  }
  // Repo's first download, and therefore the one that sweeps the cache folder.
  ASSERT_TRUE(Repo->DownloadUpdateJsonFirmware(D, "sn", Path)) << Log();
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(kept));
  int downloading = 0;
  for (const std::string& name : CacheFiles())
    downloading += name.size() > 9 && name.substr(name.size() - 9) == ".download";
  EXPECT_EQ(downloading, 1);  // the running one
  EXPECT_NE(Log().find("Auto firmware leftover download deleted"), std::string::npos);

  Server.Release();
  ASSERT_EQ(running.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(running.get());
}

TEST_F(FirmwareDownloadTest, AStopEndsADownload) {
  Server.SetRoute("/fw.bin", TRoute{200, "OK", "", kRepositoryImage, -1, 1000, true});
  // Set by this thread while the download's thread polls it, hence atomic. It is declared before
  // the repository and the future because the callback refers to it until the download has ended.
  std::atomic<bool> stop{false};
  TAutoFirmwareDownloadOptions options;
  options.Cancelled = [&] { return stop.load(); };
#ifdef VESSOR_TEST_TLS
  options.CaFile = Root.File("ca.pem");
#endif
  TAutoFirmwareRepository repo(Root.Utf8(), "kkt-1", options);
  auto done = std::async(std::launch::async,
                         [&] { return repo.DownloadUpdateJsonFirmware(D, "sn", Path); });
  WaitUntil([&] { return Server.IsHolding(); }, std::chrono::seconds(60));
  ASSERT_TRUE(Server.IsHolding());
  stop = true;
  // At once where the client can abort a blocking read (libcurl, WinHTTP on
  // Windows); Wine's WinHTTP ends it only with the 30 s socket time-out.
  ASSERT_EQ(done.wait_for(std::chrono::seconds(90)), std::future_status::ready);
  EXPECT_FALSE(done.get());
  // A cancelled download has to clean up like a failed one: neither the partial file nor a final
  // one stays behind.
  EXPECT_TRUE(CacheFiles().empty());
}

}  // namespace
}  // namespace vessor
