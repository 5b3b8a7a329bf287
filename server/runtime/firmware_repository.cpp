// The firmware repository: candidate search, candidate keys, the download cache
// and the download of a descriptor's image.
#include "server/runtime/firmware_repository.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <system_error>

#include "server/foundation/api_types.h"
#include "server/foundation/logger.h"
#include "server/foundation/path_utils.h"
#include "server/platform/environment.h"
#include "server/platform/fs_path.h"
#include "server/platform/http_download.h"
#include "server/platform/mutex.h"
#include "server/platform/random_id.h"
#include "server/platform/sha256.h"
#include "server/runtime/kkt_runtime.h"
#include "server/text/text_utils.h"

namespace vessor {

namespace fs = std::filesystem;

namespace {

// preferred_separator is a wide character on Windows, hence the cast. As a string it can be joined
// to the UTF-8 paths with +.
const std::string kDelimiter(1, static_cast<char>(fs::path::preferred_separator));
constexpr std::int32_t kConnectTimeoutMs = 10000;
constexpr std::int32_t kSocketTimeoutMs = 30000;
const char* kUserAgent = "vessor/1.0";

// The error_code overload makes a missing path false instead of an exception.
bool IsDirectory(const std::string& Path) {
  std::error_code ec;
  return fs::is_directory(platform::Utf8Path(Path), ec);
}

bool IsRegularFile(const std::string& Path) {
  std::error_code ec;
  return fs::is_regular_file(platform::Utf8Path(Path), ec);
}

// Reads exactly Count digits from Pos; a sign, a blank or too short a text fails. Value may hold
// part of the number after a failure, and the callers then drop it. They ask for four digits at
// most, so int cannot overflow.
bool ReadNumber(const std::string& Text, std::size_t Pos, std::size_t Count, int& Value) {
  if (Pos + Count > Text.size()) return false;
  Value = 0;
  for (std::size_t i = Pos; i < Pos + Count; ++i) {
    if (Text[i] < '0' || Text[i] > '9') return false;
    Value = Value * 10 + (Text[i] - '0');
  }
  return true;
}

// Date is written only when the checks pass, and at midnight, so dates from folder names and
// descriptors compare by day alone.
bool MakeDate(int Year, int Month, int Day, TDateTime& Date) {
  if (Year < 1 || !IsValidDate(Year, Month, Day)) return false;
  Date = EncodeDateTime(Year, Month, Day, 0, 0, 0, 0);
  return true;
}

// Folds "." and ".." in the text of the absolute path without following links, so the file need
// not exist. If absolute fails, the path as given is normalised instead.
std::string FullPath(const std::string& Path) {
  std::error_code ec;
  fs::path p = fs::absolute(platform::Utf8Path(Path), ec);
  if (ec) p = platform::Utf8Path(Path);
  return platform::PathToUtf8(p.lexically_normal());
}

// Whether Dir, with links resolved, lies under Root.
bool IsUnderRoot(const std::string& Dir, const std::string& Root) {
  std::error_code ec1, ec2;
  // Both sides are resolved before they are compared, so a link inside the repository that points
  // elsewhere shows its real place. An error on either side counts as outside.
  const fs::path d = fs::weakly_canonical(platform::Utf8Path(Dir), ec1);
  const fs::path r = fs::weakly_canonical(platform::Utf8Path(Root), ec2);
  if (ec1 || ec2) return false;
  auto di = d.begin();
  // Compared element by element, not as text: "/fw2/1" is not under "/fw", although the string
  // begins with it.
  for (auto ri = r.begin(); ri != r.end(); ++ri, ++di) {
    if (ri->empty()) continue;  // a trailing delimiter
    if (di == d.end() || *di != *ri) return false;
  }
  // Root itself does not count: something of Dir must be left after the match. A serial of ".",
  // which IsSafeSerialNumber lets through, resolves to the root and is refused here.
  return di != d.end();
}

// Dir and Name joined by one delimiter (a root such as "/" already ends in one).
std::string JoinPath(const std::string& Dir, const std::string& Name) {
  if (!Dir.empty() && IsAnyPathDelimiter(Dir.back())) return Dir + Name;
  return Dir + kDelimiter + Name;
}

// The start times of the downloads running in this process, for the cleanup of
// leftover ".download" files.
TMutex gRunningLock;
// Ordered, so begin() is the oldest running download. A multiset, since two downloads can start on
// the same clock reading.
std::multiset<fs::file_time_type> gRunningStarts GUARDED_BY(gRunningLock);

// Registers a download for the lifetime of the object, so each way out of Download, exceptions
// included, takes the entry off again. Erasing by iterator removes this entry alone even if
// another has the same time, and the iterator stays valid while other downloads come and go.
// Copying is deleted because a copy would erase the entry twice.
struct TRunningDownload {
  TRunningDownload() {
    TMutexLock lock(gRunningLock);
    Start = gRunningStarts.insert(fs::file_time_type::clock::now());
  }
  ~TRunningDownload() {
    TMutexLock lock(gRunningLock);
    gRunningStarts.erase(Start);
  }
  TRunningDownload(const TRunningDownload&) = delete;
  TRunningDownload& operator=(const TRunningDownload&) = delete;
  std::multiset<fs::file_time_type>::iterator Start;
};

// Adds without wrapping: a sum past UINT64_MAX stops there. A wrapped tick would lie in the past
// and end a back-off at once.
std::uint64_t TickAfter(std::uint64_t Tick, std::uint64_t Ms) {
  return Ms > UINT64_MAX - Tick ? UINT64_MAX : Tick + Ms;
}

// Drops the time of day, so two times on one calendar day give the same text: 10 March 2024 is
// "20240310" at whatever hour.
std::string FormatDay(TDateTime Date) {
  const platform::TLocalTime t = DecodeDateTime(Date);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d", t.Year, t.Month, t.Day);
  return buf;
}

}  // namespace

// ---- Dates, names, files ---------------------------------------------------------------------

bool TryParseYyyymmdd(const std::string& Text, TDateTime& Date) {
  int y = 0, m = 0, d = 0;
  // The length is exact and blanks are not trimmed here; callers that accept them trim first.
  // Whether the digits name a real day is left to MakeDate.
  if (Text.size() != 8 || !ReadNumber(Text, 0, 4, y) || !ReadNumber(Text, 4, 2, m) ||
      !ReadNumber(Text, 6, 2, d))
    return false;
  return MakeDate(y, m, d, Date);
}

// Tries yyyymmdd, yyyy-mm-dd and dd.mm.yyyy in turn. The last two look only at the first ten
// characters, so "2024-03-10 12:00" reads as 10 March. Once the separators match a layout its
// result is final; on failure Date keeps its old value.
bool ParseFirmwareDateText(const std::string& Text, TDateTime& Date) {
  const std::string t = TrimText(Text);
  if (TryParseYyyymmdd(t, Date)) return true;
  int y = 0, m = 0, d = 0;
  if (t.size() >= 10 && t[4] == '-' && t[7] == '-')
    return ReadNumber(t, 0, 4, y) && ReadNumber(t, 5, 2, m) && ReadNumber(t, 8, 2, d) &&
           MakeDate(y, m, d, Date);
  if (t.size() >= 10 && t[2] == '.' && t[5] == '.')
    return ReadNumber(t, 0, 2, d) && ReadNumber(t, 3, 2, m) && ReadNumber(t, 6, 4, y) &&
           MakeDate(y, m, d, Date);
  return false;
}

// The serial becomes a folder name below the root, so text that could change the path is refused:
// both delimiters whatever the platform, the colon of Windows drives and streams, and "..".
// Control characters would break log lines. The loop variable is unsigned so that UTF-8 bytes from
// 0x80 up are not taken for control characters.
bool IsSafeSerialNumber(const std::string& SerialNumber) {
  if (SerialNumber.empty() || SerialNumber.find("..") != std::string::npos) return false;
  for (unsigned char c : SerialNumber)
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\' || c == ':') return false;
  return true;
}

std::string RepositoryRootText(const std::string& Root) {
  const std::string t = TrimText(Root);
  // A drive root such as "C:\" keeps its delimiter, because "C:" alone means the current folder of
  // that drive. A lone delimiter is likewise returned as it stands.
  const bool driveRoot = t.size() == 3 && t[1] == ':' && IsAnyPathDelimiter(t[2]) &&
                         ((t[0] >= 'A' && t[0] <= 'Z') || (t[0] >= 'a' && t[0] <= 'z'));
  if (driveRoot || (t.size() == 1 && IsAnyPathDelimiter(t[0]))) return t;
  return TrimFolderText(t);
}

// Takes the folder named exactly like the serial if there is one, and only then scans for a name
// that is equal after trimming, such as "123 " for "123". Exact is true only in the first case; an
// empty result means no match. The returned path keeps the name as it is on disk, since the
// trimmed one would not open.
std::string FindSerialDirectory(const std::string& Root, const std::string& SerialNumber,
                                bool& Exact) {
  Exact = false;
  const std::string r = RepositoryRootText(Root);
  const std::string s = TrimText(SerialNumber);
  if (r.empty() || s.empty()) return std::string();
  const std::string direct = JoinPath(r, s);
  if (IsDirectory(direct)) {
    Exact = true;
    return direct;
  }
  if (!IsDirectory(r)) return std::string();
  std::error_code ec;
  for (fs::directory_iterator it(platform::Utf8Path(r), ec), end; !ec && it != end;
       it.increment(ec)) {
    // A code of its own per entry: one that cannot be examined is passed over, while an error in
    // ec ends the scan.
    std::error_code e;
    if (!it->is_directory(e)) continue;
    const std::string name = platform::PathToUtf8(it->path().filename());
    if (TrimText(name) == s) return JoinPath(r, name);
  }
  return std::string();
}

// Returns the first match in directory order, which the file system decides, so with several
// images in one folder the choice is not fixed. Empty when there is none or the folder cannot be
// read. A file named just ".bin" does not count.
std::string FindFirstBinFile(const std::string& Dir) {
  std::error_code ec;
  for (fs::directory_iterator it(platform::Utf8Path(Dir), ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code e;
    if (!it->is_regular_file(e)) continue;
    const std::string name = platform::PathToUtf8(it->path().filename());
    if (name.size() > 4 && EqualsNoCase(name.substr(name.size() - 4), ".bin"))
      return Dir + kDelimiter + name;
  }
  return std::string();
}

// Opened in binary so that the text holds the file's exact bytes, which DescriptorCandidate hashes
// to name the descriptor. Failures throw, and that method turns them into a back-off.
std::string ReadTextFile(const std::string& Path) {
  std::ifstream in(platform::Utf8Path(Path), std::ios::binary);
  if (!in) throw std::runtime_error("Cannot open file: " + Path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error("Cannot read file: " + Path);
  return text;
}

// TEMP and TMP come first on every platform, then the library's own choice. If that fails too,
// temp is empty and the result is the relative name "vessor-firmware".
std::string GetFirmwareCacheDir() {
  std::string temp = platform::GetEnv("TEMP");
  if (temp.empty()) temp = platform::GetEnv("TMP");
  if (temp.empty()) {
    std::error_code ec;
    temp = platform::PathToUtf8(fs::temp_directory_path(ec));
  }
  if (!temp.empty() && !IsAnyPathDelimiter(temp.back())) temp += kDelimiter;
  return temp + "vessor-firmware";
}

// 32-bit FNV-1a: xor with the byte first, then multiply, with unsigned wraparound as part of the
// scheme. The eight zero-padded digits and the terminator fill buf exactly; empty text gives
// "811c9dc5". It tells names apart and is no check of content.
std::string Fnv1a32Hex(const std::string& Text) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : Text) {
    h ^= c;
    h *= 16777619u;
  }
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08x", h);
  return buf;
}

// Characters that IsPortableFileNameChar refuses become '_', dots aside. Leading dots and
// underscores are then cut, so neither ".." nor a hidden file can come out. A text with nothing
// left, such as "..", becomes "firmware.bin".
std::string SanitizeFirmwareFileName(const std::string& Name) {
  std::string r = Name;
  for (char& c : r)
    if (c != '.' && !IsPortableFileNameChar(c)) c = '_';
  const std::size_t first = r.find_first_not_of("._");
  r = first == std::string::npos ? std::string() : r.substr(first);
  return r.empty() ? std::string("firmware.bin") : r;
}

std::string FileNameFromUrl(const std::string& Url) {
  // The query is cut before the search for the last slash, since it may hold slashes itself:
  // "fw/img.bin?from=a/b" gives "img.bin". Where a mark is absent, find gives npos and substr
  // keeps the whole text. A URL ending in a slash leaves an empty name, which becomes
  // "firmware.bin".
  std::string u = TrimText(Url);
  u = u.substr(0, u.find('?'));
  u = u.substr(0, u.find('#'));
  for (char& c : u)
    if (c == '\\') c = '/';
  const std::size_t slash = u.rfind('/');
  return SanitizeFirmwareFileName(slash == std::string::npos ? u : u.substr(slash + 1));
}

// The same descriptor must give the same name, or Download would not find its earlier file again.
// The hash of the URL is part of it because two URLs may end in the same file name.
std::string BuildCachedFirmwareFileName(const std::string& SerialNumber,
                                        const TRellFirmwareUpdateResponse& Descriptor) {
  const std::string prefix =
      SanitizeFirmwareFileName(SerialNumber + "_" + Descriptor.Version + "_" +
                               Descriptor.FirmwareDate + "_" + Fnv1a32Hex(Descriptor.DownloadUrl));
  std::string name = FileNameFromUrl(Descriptor.DownloadUrl);
  if (name.find('.') == std::string::npos) name += ".bin";
  std::string file = prefix + "_" + name;
  if (file.size() > kMaxCachedFirmwareFileNameBytes) {
    // A long version or URL must not make every download fail for its name; the
    // hash of the whole name keeps different descriptors apart.
    const std::size_t dot = name.rfind('.');
    // An extension longer than 16 bytes with its dot is dropped, so it cannot use up the limit.
    const std::string extension =
        dot != std::string::npos && name.size() - dot <= 16 ? name.substr(dot) : std::string();
    const std::string hash = Fnv1a32Hex(file);
    // The parts add up to exactly the limit: with ".bin" the head keeps the limit less 13 bytes,
    // then come "_", eight hash digits and the four bytes of extension.
    file = file.substr(0, kMaxCachedFirmwareFileNameBytes - extension.size() - hash.size() - 1) +
           "_" + hash + extension;
  }
  return GetFirmwareCacheDir() + kDelimiter + file;
}

// Deletes ".download" files last written before the oldest download now running in this process
// began, so active ones are spared. With that start at 12:00:00 the cutoff is 11:59:55: a file
// written at 11:59:54 goes, one at 11:59:55 stays. Returns the number deleted.
int RemoveLeftoverDownloads(const std::string& CacheDir) {
  fs::file_time_type cutoff;
  {
    // Held only to read the oldest start. A download that begins afterwards writes later than the
    // cutoff, so the scan needs no lock.
    TMutexLock lock(gRunningLock);
    cutoff = gRunningStarts.empty() ? fs::file_time_type::clock::now() : *gRunningStarts.begin();
  }
  // File times may lag the clock by a tick of the file system's own.
  cutoff -= std::chrono::seconds(5);
  const std::string suffix = ".download";
  int removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(platform::Utf8Path(CacheDir), ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code e;
    if (!it->is_regular_file(e)) continue;
    const std::string name = platform::PathToUtf8(it->path().filename());
    if (name.size() <= suffix.size() ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    const fs::file_time_type written = fs::last_write_time(it->path(), e);
    if (e || written >= cutoff) continue;
    // remove gives false when the file is already gone, for instance swept by another repository,
    // and it is then not counted.
    if (fs::remove(it->path(), e) && !e) {
      ++removed;
      LogInfo("Auto firmware leftover download deleted: file=" + platform::PathToUtf8(it->path()));
    }
  }
  return removed;
}

// The delimiter at the end of cache keeps out siblings such as "vessor-firmware-old" as well as
// the folder itself. Both paths have ".." folded first, so one that climbs out of the folder does
// not match. Letter case is ignored.
bool IsInsideFirmwareCacheDir(const std::string& Path) {
  std::string cache = FullPath(GetFirmwareCacheDir());
  if (cache.empty() || !IsAnyPathDelimiter(cache.back())) cache += kDelimiter;
  const std::string p = FullPath(Path);
  return p.size() >= cache.size() && EqualsNoCase(p.substr(0, cache.size()), cache);
}

// Tells a file that cannot be measured (-1) from an empty one (0): Download needs more than 0,
// while DeleteTemporaryFile also accepts 0.
std::int64_t GetFileSizeOrMinusOne(const std::string& Path) {
  std::error_code ec;
  const auto size = fs::file_size(platform::Utf8Path(Path), ec);
  return ec ? -1 : static_cast<std::int64_t>(size);
}

// Errors are ignored; callers go on either way and report their own outcome.
void DeleteFileIfExists(const std::string& Path) {
  std::error_code ec;
  fs::remove(platform::Utf8Path(Path), ec);
}

namespace {

// Two runtimes of one serial may finish the same image at once. Windows cannot
// replace a name while another rename onto it is under way, so the file is put
// in place by one download at a time (the last one stays).
TMutex gPlacingLock;

// Tmp lies beside Target, so the rename stays in one folder and names the finished file without
// copying data. Ec reports the rename alone.
void PlaceDownloadedImage(const std::string& Tmp, const std::string& Target, std::error_code& Ec)
    REQUIRES(gPlacingLock) {
  DeleteFileIfExists(Target);
  fs::rename(platform::Utf8Path(Tmp), platform::Utf8Path(Target), Ec);
}

}  // namespace

// ---- The repository --------------------------------------------------------------------------

TAutoFirmwareRepository::TAutoFirmwareRepository(const std::string& RootDirIn,
                                                 const std::string& KktIdIn,
                                                 TAutoFirmwareDownloadOptions OptionsIn)
    : RootDir(RepositoryRootText(RootDirIn)),
      KktId(TrimText(KktIdIn)),
      Options(std::move(OptionsIn)) {}

// For a descriptor the key joins the fields that name the image, so a new version, date, URL or
// digest gives a new key, while a change to the schedule alone does not. RetryKey, in contrast,
// follows the whole text of the file.
std::string TAutoFirmwareRepository::GetCandidateKey(const TAutoFirmwareCandidate& C) {
  switch (C.Source) {
    case 1:
      return "bin:" + C.BinFile;
    case 2:
      return "json:" + C.UpdateJsonFile + ":" + C.UpdateJson.Version + ":" +
             C.UpdateJson.FirmwareDate + ":" + C.UpdateJson.DownloadUrl + ":" +
             C.UpdateJson.ChecksumSha256;
    default:
      return std::string();
  }
}

// What one search knows of the device: its trimmed serial and current firmware
// date, and that date as read (CurrentReads false: not readable).
struct TAutoFirmwareRepository::TSearch {
  std::string Serial;
  std::string Current;
  bool CurrentReads = false;
  // Meaningful only while CurrentReads is true; FindCandidate tests that flag before the dated
  // folders are compared with it.
  TDateTime CurrentDate = 0;
};

// Chooses at most one firmware and returns whether there is one. Candidate is cleared first, so a
// false result leaves it empty. SafeSerialDirectory must accept the serial before anything in its
// folder is read; then either the descriptor or the dated folders decide.
bool TAutoFirmwareRepository::FindCandidate(const std::string& SerialNumber,
                                            const std::string& CurrentFirmwareDate,
                                            TAutoFirmwareCandidate& Candidate) {
  Candidate = TAutoFirmwareCandidate();
  TSearch search;
  search.Serial = TrimText(SerialNumber);
  search.Current = TrimText(CurrentFirmwareDate);
  const std::string dir = SafeSerialDirectory(search.Serial);
  if (dir.empty()) return false;
  LogDebugEvent("runtime.auto_firmware.scan_start",
                "kkt_id=" + KktId + ", serial=" + search.Serial + ", root_dir=" + RootDir +
                    ", serial_dir=" + dir + ", current_firmware_date=" + search.Current);

  search.CurrentReads = ParseFirmwareDateText(search.Current, search.CurrentDate);
  // A descriptor, when there is one, decides alone: the dated folders beside it
  // are not looked at.
  const std::string updateJson = dir + kDelimiter + "update.json";
  if (IsRegularFile(updateJson)) return DescriptorCandidate(updateJson, search, Candidate);
  // Tested only now because DescriptorCandidate makes the same check itself, after learning
  // whether an update is wanted: a descriptor that wants none gives no warning about the date.
  if (!search.CurrentReads) return UnreadableCurrentDate(search);
  return DatedFolderCandidate(dir, search, Candidate);
}

// Returns the serial's folder, or an empty string after logging the reason. The order matters: the
// characters are checked before the serial goes into a path, and links after the folder is found,
// when there is something to resolve.
std::string TAutoFirmwareRepository::SafeSerialDirectory(const std::string& Serial) const {
  const std::string& k = KktId;
  const std::string& root = RootDir;
  if (root.empty() || Serial.empty()) {
    // The serial is escaped in the log until its characters have been checked; after that it holds
    // no control characters and is written as it is.
    LogDebugEvent("runtime.auto_firmware.skip",
                  "kkt_id=" + k + ", reason=empty_root_or_serial, root_dir=" + root +
                      ", serial=" + EscapeLogText(Serial, 128));
    return std::string();
  }
  // The device reports its serial: it must not lead out of the repository.
  if (!IsSafeSerialNumber(Serial)) {
    LogWarn("Auto firmware update skipped: kkt_id=" + k +
            ", reason=unsafe_serial_number, serial=" + EscapeLogText(Serial, 128));
    return std::string();
  }

  const std::string expected = JoinPath(root, Serial);
  bool exact = false;
  const std::string dir = FindSerialDirectory(root, Serial, exact);
  if (dir.empty()) {
    LogDebugEvent("runtime.auto_firmware.serial_dir_not_found",
                  "kkt_id=" + k + ", serial=" + Serial + ", root_dir=" + root +
                      ", expected_serial_dir=" + expected +
                      ", hint=folder_name_must_match_serial_exactly_without_extra_spaces");
    return std::string();
  }
  // A name without delimiters can still be a link to a folder elsewhere, which only the resolved
  // path shows.
  if (!IsUnderRoot(dir, root)) {
    LogWarn("Auto firmware update skipped: kkt_id=" + k +
            ", reason=serial_dir_outside_root, serial_dir=" + dir + ", root_dir=" + root);
    return std::string();
  }
  if (!exact)
    LogWarn("Auto firmware serial directory matched only after Trim: kkt_id=" + k +
            ", serial=" + Serial + ", expected_serial_dir=" + expected +
            ", actual_serial_dir=" + dir + ", hint=rename_directory_to_exact_serial_number");
  return dir;
}

// Without a readable current date nothing can be called newer; installing
// anyway would repeat the same firmware at every restart.
bool TAutoFirmwareRepository::UnreadableCurrentDate(const TSearch& Search) const {
  LogWarn("Auto firmware update skipped: kkt_id=" + KktId +
          ", reason=invalid_current_firmware_date, value=" + EscapeLogText(Search.Current, 128));
  return false;
}

// Turns update.json into a candidate, or logs why not and returns false. Read and parse errors go
// through DescriptorFailed and start a back-off; a descriptor that wants no update or matches the
// current date is an ordinary no and starts none.
bool TAutoFirmwareRepository::DescriptorCandidate(const std::string& UpdateJson,
                                                  const TSearch& Search,
                                                  TAutoFirmwareCandidate& Candidate) {
  const std::string& k = KktId;
  const std::string& updateJson = UpdateJson;
  const std::string& serial = Search.Serial;
  const std::string& current = Search.Current;
  // The file's exact text names the descriptor: any change to it ends a back-off.
  std::string text;
  // Stands while the text cannot be read. The first successful read replaces it with a key of the
  // content, which ends the wait.
  std::string retryKey = "json:" + updateJson + ":unreadable";
  std::string readError;
  try {
    text = ReadTextFile(updateJson);
    retryKey = "json:" + updateJson + ":" + platform::ComputeSha256Hex(text);
  } catch (const std::exception& e) {
    readError = e.what();
  }
  // The file is read even during a back-off, because only its text shows a change: an edited
  // descriptor gets through at once, an unchanged one waits.
  if (const std::uint64_t wait = DescriptorRetryWaitMs(retryKey)) {
    LogDebugEvent("runtime.auto_firmware.skip",
                  "kkt_id=" + k + ", reason=update_json_retry_deferred, file=" + updateJson +
                      ", failures=" + std::to_string(Failure.Failures) +
                      ", retry_in_ms=" + std::to_string(wait));
    return false;
  }
  try {
    // Thrown again here so that a read error is handled like a parse error below.
    if (!readError.empty()) throw std::runtime_error(readError);
    TRellFirmwareUpdateResponse d = ParseFirmwareUpdateResponse(text);
    if (!d.RequiresUpdate) {
      LogInfo("Auto firmware update.json parsed, update is not required: kkt_id=" + k + ", file=" +
              updateJson + ", version=" + d.Version + ", legacy_bin_files_ignored=true");
      return false;
    }
    if (!Search.CurrentReads) return UnreadableCurrentDate(Search);
    TDateTime descriptorDate = 0;
    // Only the same day is refused. With the device at "10.03.2024", a descriptor dated "20240310"
    // is skipped but "20240301" is selected, so a descriptor can also lead to older firmware. A
    // descriptor date that does not parse is no obstacle.
    if (ParseFirmwareDateText(d.FirmwareDate, descriptorDate) &&
        FormatDay(descriptorDate) == FormatDay(Search.CurrentDate)) {
      LogInfo("Auto firmware update.json skipped: kkt_id=" + k + ", serial=" + serial + ", file=" +
              updateJson + ", reason=current_firmware_date_equals_update_json_firmware_date" +
              ", current_firmware_date=" + current + ", update_json_firmware_date=" +
              d.FirmwareDate + ", version=" + d.Version + ", legacy_bin_files_ignored=true");
      return false;
    }
    Candidate.Source = 2;
    Candidate.UpdateJsonFile = updateJson;
    Candidate.UpdateJson = d;
    // Passed on to DownloadUpdateJsonFirmware, it makes a failed download count against the same
    // descriptor as a failed parse.
    Candidate.RetryKey = retryKey;
    LogInfo("Auto firmware update.json candidate selected: kkt_id=" + k + ", serial=" + serial +
            ", file=" + updateJson + ", version=" + d.Version +
            ", firmware_date=" + d.FirmwareDate + ", current_firmware_date=" + current + ", mode=" +
            std::to_string(static_cast<int>(d.Schedule.Mode)) + ", legacy_bin_files_ignored=true");
    return true;
  } catch (const std::exception& e) {
    // The exception may have come after some fields were filled in.
    Candidate = TAutoFirmwareCandidate();
    return DescriptorFailed(
        retryKey, "parse_failed",
        "Auto firmware update.json skipped: kkt_id=" + k + ", file=" + updateJson +
            ", reason=parse_failed, legacy_bin_files_ignored=true, error=" + e.what());
  }
}

// Picks the latest dated folder that holds an image and is newer than the device's date. For a
// device at 20240310, folders up to that day are passed over, and of 20240401 and 20240502 the
// second wins whatever the directory order. The counters serve the closing log line only.
bool TAutoFirmwareRepository::DatedFolderCandidate(const std::string& Dir, const TSearch& Search,
                                                   TAutoFirmwareCandidate& Candidate) const {
  const std::string& k = KktId;
  const std::string& dir = Dir;
  const std::string& current = Search.Current;
  int dateFolders = 0, binFolders = 0, candidates = 0;
  TDateTime selected = 0;
  std::error_code ec;
  fs::directory_iterator it(platform::Utf8Path(dir), ec);
  if (ec) {
    LogDebugEvent(
        "runtime.auto_firmware.scan_failed",
        "kkt_id=" + k + ", serial_dir=" + dir + ", search_mask=" + dir + kDelimiter + "*");
  }
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code e;
    if (!it->is_directory(e)) continue;
    const std::string name = platform::PathToUtf8(it->path().filename());
    const std::string folder = dir + kDelimiter + name;
    TDateTime date = 0;
    if (!TryParseYyyymmdd(TrimText(name), date)) {
      LogDebugEvent("runtime.auto_firmware.skip_folder",
                    "kkt_id=" + k + ", folder=" + folder + ", reason=folder_name_is_not_yyyymmdd");
      continue;
    }
    ++dateFolders;
    const std::string bin = FindFirstBinFile(folder);
    if (bin.empty()) {
      LogDebugEvent("runtime.auto_firmware.skip_folder",
                    "kkt_id=" + k + ", folder=" + folder + ", reason=no_bin_file");
      continue;
    }
    ++binFolders;
    // An equal date is not newer, so the firmware already on the device is not offered again.
    if (date <= Search.CurrentDate) {
      LogDebugEvent("runtime.auto_firmware.skip_folder",
                    "kkt_id=" + k + ", folder=" + folder +
                        ", reason=not_newer_than_current, current_firmware_date=" + current);
      continue;
    }
    ++candidates;
    // Strictly later, so of two folders with one date, whose names differ by blanks, the first one
    // met stays.
    if (Candidate.Source == 0 || date > selected) {
      Candidate.Source = 1;
      Candidate.BinFile = bin;
      selected = date;
    }
  }

  if (Candidate.Source == 0) {
    LogDebugEvent("runtime.auto_firmware.no_newer_firmware",
                  "kkt_id=" + k + ", serial=" + Search.Serial +
                      ", current_firmware_date=" + current + ", serial_dir=" + dir +
                      ", seen_date_folders=" + std::to_string(dateFolders) +
                      ", seen_bin_files=" + std::to_string(binFolders) +
                      ", seen_candidates=" + std::to_string(candidates));
    return false;
  }
  LogInfo("Auto firmware update candidate selected: kkt_id=" + k + ", serial=" + Search.Serial +
          ", current_firmware_date=" + current + ", file=" + Candidate.BinFile);
  return true;
}

// Gives 0 when the descriptor may be tried now: there is no clock, the key is empty, the last
// failure belongs to another key, or its time has passed. With RetryTick at 90000 and the clock at
// 60000 it gives 30000.
std::uint64_t TAutoFirmwareRepository::DescriptorRetryWaitMs(const std::string& Key) const {
  if (!Options.TickMs || Key.empty() || Failure.Key != Key) return 0;
  const std::uint64_t now = Options.TickMs();
  return Failure.RetryTick > now ? Failure.RetryTick - now : 0;
}

// Records a failure and returns false, so that callers can return its result directly. Parsing and
// downloading share the one Failure record. Without a clock or a key there is no back-off, and
// each failure is logged as a warning.
bool TAutoFirmwareRepository::DescriptorFailed(const std::string& Key, const std::string& Reason,
                                               const std::string& Line) {
  if (!Options.TickMs || Key.empty()) {
    LogWarn(Line);
    return false;
  }
  // Another key means another or an edited descriptor: the count starts over, and the empty reason
  // makes the first failure count as changed.
  if (Failure.Key != Key) Failure = TDescriptorFailure{Key, std::string(), 0, 0};
  const bool changed = Failure.Reason != Reason;
  Failure.Reason = Reason;
  ++Failure.Failures;
  // The check interval first, then doubling up to the cap (never below the interval).
  const std::uint64_t interval =
      static_cast<std::uint64_t>(std::max<std::int64_t>(Options.RetryIntervalMs, 1));
  const std::uint64_t cap =
      std::max(interval, static_cast<std::uint64_t>(kFirmwareDescriptorRetryMaxMs));
  std::uint64_t delay = interval;
  // With an interval of 60000 the first failure waits 60000, the second 120000, the third 240000,
  // each limited by cap. The test on delay ends the loop once cap is reached, however high the
  // count.
  for (int i = 1; i < Failure.Failures && delay < cap; ++i) delay = std::min(cap, delay * 2);
  Failure.RetryTick = TickAfter(Options.TickMs(), delay);
  const std::string retry = "kkt_id=" + KktId + ", reason=" + Reason +
                            ", failures=" + std::to_string(Failure.Failures) +
                            ", retry_in_ms=" + std::to_string(delay);
  // A repeat with the same reason goes to the debug log only, so a lasting fault does not fill the
  // log with warnings.
  if (changed) {
    LogWarn(Line);
    LogInfo("Auto firmware update.json check deferred: " + retry);
  } else {
    LogDebugEvent("runtime.auto_firmware.check_failed_again", retry + ", line=" + Line);
  }
  return false;
}

// An exception that escapes Download, say while the target name is built, becomes a false result
// with an empty Path and counts towards the back-off like the failures Download reports itself.
bool TAutoFirmwareRepository::DownloadUpdateJsonFirmware(const TRellFirmwareUpdateResponse& D,
                                                         const std::string& SerialNumber,
                                                         std::string& Path,
                                                         const std::string& RetryKey) {
  try {
    return Download(D, SerialNumber, Path, RetryKey);
  } catch (const std::exception& e) {
    Path.clear();
    return DescriptorFailed(RetryKey, "download_error",
                            "Auto firmware download failed: kkt_id=" + KktId +
                                ", url=" + D.DownloadUrl + FormatExceptionDetails(e));
  }
}

// Tries the cached copy first; otherwise it fetches into a temporary name, checks size and digest,
// and only then renames to the target, so an unfinished transfer does not appear under the target
// name. Failures from the fetch onwards delete the temporary file. Path is set only on success.
bool TAutoFirmwareRepository::Download(const TRellFirmwareUpdateResponse& D,
                                       const std::string& SerialNumber, std::string& Path,
                                       const std::string& RetryKey) {
  Path.clear();
  const std::string& k = KktId;
  auto fail = [&](const std::string& Reason, const std::string& Line) {
    return DescriptorFailed(RetryKey, Reason, Line);
  };
  const bool hasChecksum = !TrimText(D.ChecksumSha256).empty();
  const std::string checksumText = hasChecksum ? D.ChecksumSha256 : std::string("not_provided");
  const std::string cacheDir = GetFirmwareCacheDir();
  {
    std::error_code ec;
    fs::create_directories(platform::Utf8Path(cacheDir), ec);
    if (ec || !IsDirectory(cacheDir))
      return fail("temp_dir_create_failed",
                  "Auto firmware download failed: kkt_id=" + k +
                      ", reason=temp_dir_create_failed, temp_dir=" + cacheDir);
  }
  // Once per repository object. The flag is set first, so an exception from the sweep does not
  // repeat it at the next download.
  if (!CacheSwept) {
    CacheSwept = true;
    RemoveLeftoverDownloads(cacheDir);
  }
  // Must exist before the temporary file is written: a sweep by another repository in this process
  // then puts its cutoff before that file's time.
  const TRunningDownload running;
  const std::string target = BuildCachedFirmwareFileName(SerialNumber, D);

  try {
    if (GetFileSizeOrMinusOne(target) > 0) {
      // Only a copy the descriptor's digest vouches for is reused.
      if (!hasChecksum) {
        DeleteFileIfExists(target);
      } else {
        std::string actual;
        try {
          actual = platform::ComputeFileSha256Hex(target);
        } catch (const std::exception& e) {
          LogWarn("Auto firmware cached file ignored: kkt_id=" + k +
                  ", reason=checksum_sha256_error, file=" + target + ", error=" + e.what());
          DeleteFileIfExists(target);
        }
        // Empty when hashing failed; the download then follows.
        if (!actual.empty()) {
          if (EqualsNoCase(actual, D.ChecksumSha256)) {
            Path = target;
            // A matching copy ends the descriptor's back-off just as a finished download does.
            if (Failure.Key == RetryKey) Failure = TDescriptorFailure();
            LogInfo("Auto firmware cached file reused: kkt_id=" + k + ", file=" + target +
                    ", url=" + D.DownloadUrl + ", version=" + D.Version +
                    ", firmware_date=" + D.FirmwareDate + ", checksum_sha256=" + actual);
            return true;
          }
          LogWarn("Auto firmware cached file ignored: kkt_id=" + k +
                  ", reason=checksum_sha256_mismatch, file=" + target +
                  ", expected=" + D.ChecksumSha256 + ", actual=" + actual);
          DeleteFileIfExists(target);
        }
      }
    }
  } catch (const std::exception& e) {
    // Trouble with the cached copy costs no more than a new download, so it is not reported as a
    // failure.
    LogWarn("Auto firmware cached file ignored: kkt_id=" + k + ", file=" + target +
            FormatExceptionDetails(e));
  }

  // A name of its own per download: two runtimes of one serial never share it.
  std::string tmp;
  try {
    std::string unique = platform::NewRandomGuid();
    unique.erase(std::remove(unique.begin(), unique.end(), '-'), unique.end());
    // The ending is what RemoveLeftoverDownloads looks for if the process stops midway.
    tmp = target + "." + unique.substr(0, 16) + ".download";
  } catch (const std::exception& e) {
    return fail("temp_name_failed", "Auto firmware download failed: kkt_id=" + k +
                                        ", file=" + target + FormatExceptionDetails(e));
  }
  LogInfo("Auto firmware download starting: kkt_id=" + k + ", url=" + D.DownloadUrl +
          ", file=" + target + ", version=" + D.Version + ", firmware_date=" + D.FirmwareDate);

  platform::THttpGetLimits limits;
  limits.MaxBytes = Options.MaxBytes;
  limits.TotalTimeoutMs = Options.TimeLimitMs;
  limits.CaFile = Options.CaFile;
  limits.Cancelled = Options.Cancelled;
  try {
    platform::HttpGetToFile(TrimText(D.DownloadUrl), tmp, kConnectTimeoutMs, kSocketTimeoutMs,
                            kUserAgent, limits);
  } catch (const std::exception& e) {
    // Removes whatever part arrived; the next attempt uses a new name and would not overwrite it.
    DeleteFileIfExists(tmp);
    return fail("download_failed", "Auto firmware download failed: kkt_id=" + k + ", url=" +
                                       D.DownloadUrl + ", file=" + tmp + FormatExceptionDetails(e));
  }
  // Refuses an empty body even when there is no digest to compare, and a file that cannot be
  // measured (-1) as well.
  if (GetFileSizeOrMinusOne(tmp) <= 0) {
    DeleteFileIfExists(tmp);
    return fail("empty_downloaded_file", "Auto firmware download failed: kkt_id=" + k +
                                             ", reason=empty_downloaded_file, file=" + tmp);
  }
  if (hasChecksum) {
    try {
      const std::string actual = platform::ComputeFileSha256Hex(tmp);
      if (!EqualsNoCase(actual, D.ChecksumSha256)) {
        DeleteFileIfExists(tmp);
        return fail("checksum_sha256_mismatch",
                    "Auto firmware download failed: kkt_id=" + k +
                        ", reason=checksum_sha256_mismatch, file=" + tmp +
                        ", expected=" + D.ChecksumSha256 + ", actual=" + actual);
      }
    } catch (const std::exception& e) {
      DeleteFileIfExists(tmp);
      return fail("checksum_sha256_error", "Auto firmware download failed: kkt_id=" + k +
                                               ", reason=checksum_sha256_error, file=" + tmp +
                                               FormatExceptionDetails(e));
    }
  }
  try {
    // Taken only for the swap: transfers and hashing run without it, so a slow download does not
    // hold up the others.
    TMutexLock placingLock(gPlacingLock);
    std::error_code ec;
    PlaceDownloadedImage(tmp, target, ec);
    if (ec) {
      DeleteFileIfExists(tmp);
      return fail("rename_failed", "Auto firmware download failed: kkt_id=" + k +
                                       ", reason=rename_failed, from=" + tmp + ", to=" + target);
    }
  } catch (const std::exception& e) {
    DeleteFileIfExists(tmp);
    return fail("rename_error", "Auto firmware download failed: kkt_id=" + k +
                                    ", reason=rename_error, from=" + tmp + ", to=" + target +
                                    FormatExceptionDetails(e));
  }
  LogInfo("Auto firmware download finished: kkt_id=" + k + ", file=" + target +
          ", url=" + D.DownloadUrl + ", version=" + D.Version +
          ", firmware_date=" + D.FirmwareDate + ", checksum_sha256=" + checksumText);
  if (Failure.Key == RetryKey) Failure = TDescriptorFailure();
  Path = target;
  return true;
}

// Removes an image only inside the cache; a path into the repository is left alone without a log
// line, as is an empty path or a missing file. The size test is < 0, so an empty file is still
// removed. A std::exception is logged and does not reach the caller.
void TAutoFirmwareRepository::DeleteTemporaryFile(const std::string& Path) {
  try {
    if (TrimText(Path).empty() || GetFileSizeOrMinusOne(Path) < 0 ||
        !IsInsideFirmwareCacheDir(Path))
      return;
    std::error_code ec;
    if (fs::remove(platform::Utf8Path(Path), ec) && !ec)
      LogInfo("Auto firmware temporary file deleted: file=" + Path);
    else
      LogWarn("Auto firmware temporary file was not deleted: file=" + Path);
  } catch (const std::exception& e) {
    LogWarn("Auto firmware temporary file delete failed: file=" + Path + ", error=" + e.what());
  }
}

}  // namespace vessor
