/*
 * Keeps registrations and metrics on disk as JSON, one file per KKT id, with no copy held in
 * memory. Both storages derive from TStorageFolder: a locked public operation turns the id into a
 * path there, then goes through WriteFileAtomic, ReadFileText or the file remover. A save leaves a
 * temporary file behind if it dies before the rename, and LoadAll clears such files from both
 * folders. LoadAll holds the registry lock only, so it has to run before metrics writers start.
 */
#include "server/foundation/storage.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <vector>

#include "server/foundation/json_utils.h"
#include "server/foundation/logger.h"
#include "server/platform/durable_file.h"
#include "server/platform/environment.h"
#include "server/platform/fs_path.h"
#include "server/platform/paths.h"
#include "server/text/text_utils.h"

namespace vessor {
namespace fs = std::filesystem;

namespace {

const std::string kDelimiter(1, static_cast<char>(fs::path::preferred_separator));

bool HasJsonExtension(const std::string& name) {
  return name.size() >= 5 && EqualsNoCase(std::string_view(name).substr(name.size() - 5), ".json");
}

// Takes both forms on every host, so a folder written as "C:/data/" gets no second delimiter on
// Windows.
bool EndsWithDelimiter(const std::string& s) {
  return !s.empty() && (s.back() == '/' || s.back() == '\\');
}

// A name no other writer in this or another process uses at the same time.
std::string UniqueTempSuffix() {
  // Drawn once, on first use, and kept for the life of the process. The random part tells
  // processes apart, the counter tells writes within one process apart.
  static const std::uint64_t processPart = [] {
    std::random_device rd;
    return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  }();
  static std::atomic<std::uint64_t> counter{0};
  char buf[64];
  // IsOwnTempFileName parses exactly this layout, so the two must change together. The longest
  // result is 42 characters: a dot, 16 hex digits, a dash, up to 20 digits and ".tmp".
  std::snprintf(buf, sizeof(buf), ".%016llx-%llu.tmp", static_cast<unsigned long long>(processPart),
                static_cast<unsigned long long>(++counter));
  return buf;
}

// A temporary file name that UniqueTempSuffix made: "<name>.json.<16 hex>-<digits>.tmp".
bool IsOwnTempFileName(const std::string& Name) {
  constexpr std::string_view kTail = ".tmp";
  if (Name.size() < kTail.size() ||
      Name.compare(Name.size() - kTail.size(), kTail.size(), kTail) != 0)
    return false;
  const std::string stem = Name.substr(0, Name.size() - kTail.size());
  const std::size_t dash = stem.rfind('-');
  // A dot and 16 hex digits must fit before the dash, hence 17. In "k.json.0123456789abcdef-1" the
  // dash is at 23, so the dot is expected at 6 and "k.json" is what remains before it.
  if (dash == std::string::npos || dash + 1 == stem.size() || dash < 17) return false;
  for (std::size_t i = dash + 1; i < stem.size(); ++i)
    if (stem[i] < '0' || stem[i] > '9') return false;
  const std::size_t dot = dash - 17;
  if (stem[dot] != '.') return false;
  for (std::size_t i = dot + 1; i < dash; ++i) {
    const char c = stem[i];
    // Lower case only, because that is what "%016llx" writes; a name with upper-case hex digits
    // belongs to someone else and stays.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return HasJsonExtension(stem.substr(0, dot));
}

// Removes what writers that died mid-write left behind. Only at load, when no
// writer of this process is at work in Folder.
void RemoveLeftoverTempFiles(const std::string& Folder) {
  // Paths are gathered first and removed afterwards, because it is unspecified what a directory
  // iterator shows once entries change under it.
  std::vector<fs::path> leftovers;
  std::error_code ec;
  for (fs::directory_iterator it(platform::Utf8Path(Folder), ec), end; !ec && it != end;
       it.increment(ec)) {
    // An entry whose type cannot be read is skipped and does not end the scan.
    std::error_code typeError;
    if (!it->is_regular_file(typeError)) continue;
    if (IsOwnTempFileName(platform::PathToUtf8(it->path().filename())))
      leftovers.push_back(it->path());
  }
  for (const auto& path : leftovers) {
    std::error_code removeError;
    if (fs::remove(path, removeError))
      LogInfo("Removed leftover temporary file: " + platform::PathToUtf8(path));
  }
}

// Any error, and a folder at this path, counts as no file.
bool FileExists(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(platform::Utf8Path(path), ec);
}

void CreateFolders(const std::string& path) {
  // A failure shows up in the write that follows.
  std::error_code ec;
  fs::create_directories(platform::Utf8Path(path), ec);
}

class TSystemStorageFileRemover final : public IStorageFileRemover {
 public:
  std::error_code RemoveFile(const std::string& Path) override {
    std::error_code ec;
    fs::remove(platform::Utf8Path(Path), ec);  // a missing file is no error
    return ec;
  }
};

bool ReadTextIfPresent(const std::string& path, std::string& text) {
  // Cleared first, so a caller's old text does not survive a false result. A blank file also gives
  // false, but then its white space is left in text.
  text.clear();
  if (!FileExists(path)) return false;
  text = ReadFileText(path);
  return !TrimText(text).empty();
}

TJson ParseRootObject(const std::string& text) {
  TJson root = ParseJson(text);
  if (!root.is_object()) throw std::runtime_error("Root JSON object expected");
  return root;
}

std::string BaseOrDefault(const std::string& base) {
  return base.empty() ? GetDataDir() : base;
}

}  // namespace

std::string GetDataDir() {
  std::string fromEnv = platform::GetEnv("VESSOR_DATA_DIR");
  if (!fromEnv.empty()) {
    std::error_code ec;
    // A relative value is resolved against the current directory, and "." and ".." are folded as
    // text without asking the disk.
    fs::path full = fs::absolute(platform::Utf8Path(fromEnv), ec);
    if (ec) return fromEnv;
    return platform::PathToUtf8(full.lexically_normal());
  }
  std::string base = platform::GetEnv("PROGRAMDATA");
  if (base.empty()) base = platform::ExecutableDir();
  if (!EndsWithDelimiter(base)) base += kDelimiter;
  return base + "Tandrel" + kDelimiter + "vessor64";
}

std::string KktIdToStorageFileName(const std::string& KktId) {
  if (KktId.empty()) throw std::runtime_error("KKT id is empty");
  // The limit counts bytes, not letters: 64 two-byte Cyrillic letters just fit and 65 are refused.
  if (KktId.size() > kMaxKktIdLength)
    throw std::runtime_error("KKT id is too long. Max length is " +
                             std::to_string(kMaxKktIdLength) + " characters");
  std::string name;
  name.reserve(KktId.size() + 5);
  // Dots and delimiters are replaced too, so an id cannot name another folder: "../evil" becomes
  // "___evil.json". Different ids may share a file, as "a.b" and "a_b" do; the id as given is kept
  // inside the JSON.
  for (char c : KktId) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_';
    name += keep ? c : '_';
  }
  return name + ".json";
}

std::string JoinStoragePath(const std::string& Folder, const std::string& Name) {
  // An empty folder gives the bare name, which keeps the path relative instead of pointing it at
  // the root.
  if (Folder.empty() || EndsWithDelimiter(Folder)) return Folder + Name;
  return Folder + kDelimiter + Name;
}

void WriteFileAtomic(const std::string& Path, const std::string& JsonText,
                     const std::function<void()>& BeforeRename) {
  const std::string text = NormalizeJsonTextToUtf8(JsonText);
  // The temporary file sits beside its target, which keeps the rename within one folder and so
  // normally within one file system, where it can replace the target in a single step.
  const std::string tempPath = Path + UniqueTempSuffix();
  const fs::path temp = platform::Utf8Path(tempPath);
  std::error_code ec;
  // On the disk before the rename: a crash then leaves the old file or the new one,
  // never an empty one.
  switch (platform::WriteFileToDisk(tempPath, text)) {
    case platform::TDurableWriteResult::Ok:
      break;
    case platform::TDurableWriteResult::CannotCreate:
      throw std::runtime_error("Can not create temp file: " + tempPath);
    case platform::TDurableWriteResult::CannotWrite:
      // A partly written file is removed. The outcome of the removal is ignored, so that the write
      // failure is what the caller hears about.
      fs::remove(temp, ec);
      throw std::runtime_error("Can not write temp file: " + tempPath);
  }
  // An exception from the hook passes straight through and leaves the complete temporary file in
  // place, just as a crash here would.
  if (BeforeRename) BeforeRename();
  // Rename over the target: the old file stays in place until the new one replaces it.
  fs::rename(temp, platform::Utf8Path(Path), ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    throw std::runtime_error("Can not rename temp file to: " + Path);
  }
  // Flushing the file does not flush the folder entry that names it, so the folder is synced after
  // the rename to make the replacement itself last.
  platform::SyncFolderToDisk(platform::PathToUtf8(platform::Utf8Path(Path).parent_path()));
}

std::string ReadFileText(const std::string& Path) {
  std::ifstream in(platform::Utf8Path(Path), std::ios::in | std::ios::binary);
  if (!in.is_open()) throw std::runtime_error("Can not open file: " + Path);
  in.seekg(0, std::ios::end);
  std::streamoff size = in.tellg();
  // Covers an empty file and also a failed tellg, which gives -1.
  if (size <= 0) return std::string();
  if (size > 0x7FFFFFFF) throw std::runtime_error("File is too large: " + Path);
  in.seekg(0, std::ios::beg);
  std::string text(static_cast<std::size_t>(size), '\0');
  in.read(text.data(), size);
  // Cut to what was really read, in case the file shrank after its size was taken.
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
  return text;
}

IStorageFileRemover& SystemStorageFileRemover() {
  // Built on the first call and alive until the process ends, so storages can hold a reference to
  // it. It has no fields, which is why threads can share it.
  static TSystemStorageFileRemover remover;
  return remover;
}

// ---------------------------------------------------------------------------
// TRegistryStorage

TStorageFolder::TStorageFolder(const std::string& BaseDirIn, const char* Kind,
                               const char* EmptyBaseMessage, IStorageFileRemover& Remover)
    : BaseDir(BaseOrDefault(BaseDirIn)),
      DataFolder(JoinStoragePath(Kind, "KKT")),
      Folder(JoinStoragePath(BaseDir, DataFolder)),
      Remover(Remover),
      EmptyBaseMessage(EmptyBaseMessage) {
  // Fields are set in declaration order, so Folder could already use BaseDir and DataFolder.
  // EmptyBaseMessage keeps only the pointer; both derived classes pass string literals.
  EnsureDirectories();
}

// Runs again before every save and LoadAll, so a folder deleted while the server runs comes back.
// It takes no lock itself; the callers that need one already hold it.
void TStorageFolder::EnsureDirectories() {
  if (BaseDir.empty()) throw std::runtime_error(EmptyBaseMessage);
  CreateFolders(BaseDir);
  CreateFolders(Folder);
}

std::string TStorageFolder::GetFilePath(const std::string& Id) const {
  return JoinStoragePath(Folder, GetFileName(Id));
}

std::string TStorageFolder::GetDataFilePath(const std::string& Id) const {
  return JoinStoragePath(DataFolder, GetFileName(Id));
}

// The client reads this message: it names the file inside the data folder,
// not where the server keeps that folder.
void TStorageFolder::DeleteStoredFile(const std::string& Id) {
  if (const std::error_code ec = Remover.RemoveFile(GetFilePath(Id)))
    throw std::runtime_error("Can not delete file: " + GetDataFilePath(Id) + ": " + ec.message());
}

TRegistryStorage::TRegistryStorage(const std::string& BaseDirIn, IStorageFileRemover& Remover)
    : TStorageFolder(BaseDirIn, "registry", "Storage base directory is empty", Remover) {}

void TRegistryStorage::SaveRecord(const std::string& Id, const TKKTRegister& Register,
                                  bool Managed) {
  TMutexLock lock(Lock);
  EnsureDirectories();
  // Keys are written in the order they are added here, and the tests check that order.
  TJson root = TJson::object();
  root["version"] = 1;
  root["id"] = Id;
  root["register"] = KKTRegisterToJson(Register);
  root["managed_status"] = ManagedStatusToJson(MakeManagedStatus(Managed));
  WriteFileAtomic(GetFilePath(Id), DumpJson(root));
}

bool TRegistryStorage::ReadRecordText(const std::string& Id, std::string& Text) {
  TMutexLock lock(Lock);
  return ReadTextIfPresent(GetFilePath(Id), Text);
}

void TRegistryStorage::DeleteRecord(const std::string& Id) {
  TMutexLock lock(Lock);
  DeleteStoredFile(Id);
}

bool TRegistryStorage::ParseRecord(const std::string& FilePath, TStoredKktRecord& Record) {
  // Starts from a fresh record, so nothing from an earlier file stays in a reused one. A file with
  // neither form of the flag counts as managed.
  Record = TStoredKktRecord();
  Record.Managed = true;
  TJson root = ParseRootObject(ReadFileText(FilePath));
  auto id = root.find("id");
  // An id of another type, such as the number 5, is treated like a missing one and refused below.
  if (id != root.end() && id->is_string()) Record.Id = id->get<std::string>();
  if (Record.Id.empty()) throw std::runtime_error("id is required");
  auto reg = root.find("register");
  if (reg == root.end() || !reg->is_object())
    throw std::runtime_error("register object is required");
  Record.Register = KKTRegisterFromJson(&*reg);
  auto status = root.find("managed_status");
  if (status != root.end() && status->is_object()) {
    // The nested object wins over a top-level "managed" when both are present. An object without
    // the flag gives false, unlike a file with no flag at all.
    Record.Managed = ManagedStatusFromJson(&*status).Managed;
  } else {
    // The older layout kept the flag at the top level.
    auto managed = root.find("managed");
    // In the older layout, a value that is not a boolean, such as "no", counts as true.
    if (managed != root.end()) Record.Managed = managed->is_boolean() ? managed->get<bool>() : true;
  }
  return true;
}

void TRegistryStorage::LoadAll(TStoredKktRecordList* AList) {
  if (!AList) throw std::runtime_error("AList is nil");
  TMutexLock lock(Lock);
  EnsureDirectories();
  RemoveLeftoverTempFiles(Folder);
  // Metrics files are read one by one, with no scan of their own folder, so their leftovers are
  // cleared here. If that folder does not exist yet, the scan simply finds nothing.
  RemoveLeftoverTempFiles(JoinStoragePath(JoinStoragePath(BaseDir, "metrics"), "KKT"));
  std::vector<std::string> files;
  std::error_code ec;
  for (fs::directory_iterator it(platform::Utf8Path(Folder), ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code typeError;
    // A folder may also carry a ".json" name, so the type is checked as well as the extension.
    if (it->is_directory(typeError)) continue;
    if (!HasJsonExtension(platform::PathToUtf8(it->path().filename()))) continue;
    files.push_back(platform::PathToUtf8(it->path()));
  }
  for (const auto& file : files) {
    // Caught per file, so a bad one costs only its own record. A record is appended only after it
    // has parsed completely, and what AList already held stays.
    try {
      TStoredKktRecord record;
      if (ParseRecord(file, record)) AList->push_back(std::move(record));
    } catch (const std::exception& e) {
      LogError("Can not load KKT registry file \"" + file + "\": " + e.what());
    }
  }
}

// ---------------------------------------------------------------------------
// TMetricsStorage

TMetricsStorage::TMetricsStorage(const std::string& BaseDirIn, IStorageFileRemover& Remover)
    : TStorageFolder(BaseDirIn, "metrics", "Metrics storage base directory is empty", Remover) {}

void TMetricsStorage::SaveMetrics(const std::string& KktId, const TKKTMetrics& Metrics,
                                  TDateTime SavedAt) {
  TMutexLock lock(Lock);
  EnsureDirectories();
  TJson root = TJson::object();
  root["version"] = 1;
  root["kkt_id"] = KktId;
  root["saved_at"] = DateTimeToIsoText(SavedAt);
  root["metrics"] = KKTMetricsToJson(Metrics);
  WriteFileAtomic(GetFilePath(KktId), DumpJson(root));
}

bool TMetricsStorage::LoadMetrics(const std::string& KktId, TStoredKktMetrics& Stored) {
  TMutexLock lock(Lock);
  // Set before anything can fail, so a false result leaves the caller with the asked id, time 0
  // and empty metrics and not with values from an earlier call.
  Stored.KktId = KktId;
  Stored.SavedAt = 0;
  InitKKTMetrics(Stored.Metrics);
  const std::string path = GetFilePath(KktId);
  if (!FileExists(path)) return false;
  TJson root = ParseRootObject(ReadFileText(path));
  auto id = root.find("kkt_id");
  // The id in the file is preferred: asking for "a_b" can open the file saved for "a.b", and the
  // caller then sees "a.b".
  Stored.KktId = (id != root.end() && id->is_string()) ? id->get<std::string>() : KktId;
  auto saved = root.find("saved_at");
  Stored.SavedAt = (saved != root.end() && saved->is_string())
                       ? IsoTextToDateTime(saved->get<std::string>())
                       : 0;
  auto metrics = root.find("metrics");
  // When this raises, KktId and SavedAt already come from the file while the metrics are still the
  // empty ones.
  if (metrics == root.end() || !metrics->is_object())
    throw std::runtime_error("metrics object is required");
  Stored.Metrics = KKTMetricsFromJson(&*metrics);
  return true;
}

bool TMetricsStorage::ReadMetricsText(const std::string& KktId, std::string& Text) {
  TMutexLock lock(Lock);
  return ReadTextIfPresent(GetFilePath(KktId), Text);
}

void TMetricsStorage::DeleteMetrics(const std::string& KktId) {
  TMutexLock lock(Lock);
  DeleteStoredFile(KktId);
}

}  // namespace vessor
