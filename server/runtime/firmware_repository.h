// The firmware repository of one registered device: finds the firmware the
// automatic updates may install (a descriptor "update.json" in the device's
// folder, else the newest dated folder with a ".bin" file), names each candidate
// by a key, downloads a descriptor's image into a cache folder under the
// temporary folder and verifies it, and deletes downloaded copies only there.
//
// Layout under the root: <root>/<serial>/update.json, or
// <root>/<serial>/<YYYYMMDD>/<name>.bin.
//
// Threads: a repository holds no lock and no thread; its owner (the device's
// automatic firmware worker) calls it from one thread. The free functions may be
// called from any thread. FindCandidate and DownloadUpdateJsonFirmware never
// raise: every failure is a log line and a false result. The download blocks for
// the transfer, bounded by its limits, and ends early once Cancelled says so.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "server/foundation/config.h"
#include "server/runtime/update_firmware_types.h"

namespace vessor {

// A downloaded image may not be larger.
inline constexpr std::int64_t kMaxFirmwareDownloadBytes = 64LL * 1024 * 1024;
// The whole download, connection included.
inline constexpr std::int64_t kFirmwareDownloadTimeLimitMs = 10LL * 60 * 1000;
// A descriptor that keeps failing is checked again at most this rarely.
inline constexpr std::int64_t kFirmwareDescriptorRetryMaxMs = 60LL * 60 * 1000;
// Cache file names stay below common file-system limits, suffixes included.
inline constexpr std::size_t kMaxCachedFirmwareFileNameBytes = 200;

struct TAutoFirmwareCandidate {
  std::uint8_t Source = 0;  // 0 none, 1 legacy ".bin", 2 "update.json"
  std::string BinFile;
  std::string UpdateJsonFile;
  TRellFirmwareUpdateResponse UpdateJson;
  // Source 2: names the descriptor file and its exact text, for the retry back-off.
  std::string RetryKey;
};

struct TAutoFirmwareDownloadOptions {
  // Certificates trusted for downloads instead of the system's; empty: the system's.
  std::string CaFile;
  // Polled during a download; true ends it (the runtime stops).
  std::function<bool()> Cancelled;
  std::int64_t MaxBytes = kMaxFirmwareDownloadBytes;
  std::int64_t TimeLimitMs = kFirmwareDownloadTimeLimitMs;
  // The monotonic clock of the back-off: a failed check of a descriptor (it does not
  // parse, its image does not download or verify) is not repeated for RetryIntervalMs,
  // then for twice as long after each further failure, up to
  // kFirmwareDescriptorRetryMaxMs (never less than RetryIntervalMs). Empty: no
  // back-off, every check tries again.
  std::function<std::uint64_t()> TickMs;
  std::int64_t RetryIntervalMs = BuiltInConfigDefaults().FirmwareUpdateCheckIntervalMs;
};

class TAutoFirmwareRepository {
 public:
  // RootDir is trimmed and loses a trailing delimiter (a root such as "/" or "D:\"
  // keeps it); KktId only labels log lines.
  TAutoFirmwareRepository(const std::string& RootDir, const std::string& KktId,
                          TAutoFirmwareDownloadOptions Options = {});

  const std::string& GetRootDir() const { return RootDir; }

  // True with a candidate newer than the device's current firmware date.
  bool FindCandidate(const std::string& SerialNumber, const std::string& CurrentFirmwareDate,
                     TAutoFirmwareCandidate& Candidate);
  // "bin:<file>", "json:<file>:<version>:<date>:<url>:<checksum>", or empty.
  static std::string GetCandidateKey(const TAutoFirmwareCandidate& Candidate);
  // True with the path of a local copy (verified when the descriptor has a
  // checksum); false after a logged failure, with Path empty. A failure defers the
  // next check of the descriptor named by RetryKey (the candidate's; empty: none).
  // The first call removes the ".download" files that crashed runs left in the
  // cache folder.
  bool DownloadUpdateJsonFirmware(const TRellFirmwareUpdateResponse& Descriptor,
                                  const std::string& SerialNumber, std::string& Path,
                                  const std::string& RetryKey = std::string());
  // Deletes Path only when it lies in the cache folder; never raises.
  static void DeleteTemporaryFile(const std::string& Path);

 private:
  struct TSearch;
  // The search's steps: the serial's folder (empty after a logged refusal), the
  // folder's update.json, else its dated folders of .bin files.
  std::string SafeSerialDirectory(const std::string& Serial) const;
  bool DescriptorCandidate(const std::string& UpdateJson, const TSearch& Search,
                           TAutoFirmwareCandidate& Candidate);
  bool DatedFolderCandidate(const std::string& Dir, const TSearch& Search,
                            TAutoFirmwareCandidate& Candidate) const;
  // Logs that the current firmware date does not read; always false.
  bool UnreadableCurrentDate(const TSearch& Search) const;
  bool Download(const TRellFirmwareUpdateResponse& Descriptor, const std::string& SerialNumber,
                std::string& Path, const std::string& RetryKey);
  // Records a failed check of the descriptor under Key and logs Line: at WARN when
  // the reason is new for the key, else as a debug event. Always false.
  bool DescriptorFailed(const std::string& Key, const std::string& Reason, const std::string& Line);
  // Milliseconds until the descriptor under Key may be checked again; 0: now.
  std::uint64_t DescriptorRetryWaitMs(const std::string& Key) const;

  // The last descriptor that failed (one at a time: a changed file is a new key).
  struct TDescriptorFailure {
    std::string Key;
    std::string Reason;
    int Failures = 0;
    std::uint64_t RetryTick = 0;
  };

  std::string RootDir;
  std::string KktId;
  TAutoFirmwareDownloadOptions Options;
  TDescriptorFailure Failure;
  bool CacheSwept = false;
};

// ---- The smaller operations -------------------------------------------------------------

// Accepts, on the trimmed text, YYYYMMDD, "YYYY-MM-DD..." or "DD.MM.YYYY..." (what
// follows the tenth character is ignored) forming a valid date.
bool ParseFirmwareDateText(const std::string& Text, TDateTime& Date);
bool TryParseYyyymmdd(const std::string& Text, TDateTime& Date);
// A serial number that may name a folder: not empty, no path delimiter, no "..",
// no drive colon, no control character.
bool IsSafeSerialNumber(const std::string& SerialNumber);
// Root as the repository keeps it: trimmed, without a trailing delimiter unless
// it names a file system's root ("/", "\", "D:\").
std::string RepositoryRootText(const std::string& Root);
// The device's folder under Root (Exact when its name is the serial as given);
// empty when there is none.
std::string FindSerialDirectory(const std::string& Root, const std::string& SerialNumber,
                                bool& Exact);
// The first ".bin" file the listing of Dir gives; empty when none.
std::string FindFirstBinFile(const std::string& Dir);
std::string ReadTextFile(const std::string& Path);

// Removes the ".download" files in CacheDir older than every download now running
// in this process (a crash left them); gives how many went.
int RemoveLeftoverDownloads(const std::string& CacheDir);
// The cache folder: TEMP, else TMP, else the system's temporary folder, with
// "vessor-firmware".
std::string GetFirmwareCacheDir();
// At most kMaxCachedFirmwareFileNameBytes for the name: a longer one keeps its
// beginning and extension and gains the hash of the whole name.
std::string BuildCachedFirmwareFileName(const std::string& SerialNumber,
                                        const TRellFirmwareUpdateResponse& Descriptor);
std::string FileNameFromUrl(const std::string& Url);
// The name of a cached firmware file from outside text: IsPortableFileNameChar bytes
// and '.' stay (so does the extension), every other byte becomes '_', leading '.'
// and '_' go (no hidden or relative name); "firmware.bin" when nothing is left.
std::string SanitizeFirmwareFileName(const std::string& Name);
std::string Fnv1a32Hex(const std::string& Text);
bool IsInsideFirmwareCacheDir(const std::string& Path);
std::int64_t GetFileSizeOrMinusOne(const std::string& Path);
void DeleteFileIfExists(const std::string& Path);

}  // namespace vessor
