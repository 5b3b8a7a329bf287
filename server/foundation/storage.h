// The server's persistent state under its data directory: one JSON file per
// registered KKT ("registry/KKT/<id>.json") and one with the last metrics read
// from each KKT ("metrics/KKT/<id>.json").
//
// Files are replaced atomically: the new text goes to a temporary file of its
// own, is flushed and renamed over the target, so a crash leaves the old or the
// new file, never none and never a torn one. Failures raise std::runtime_error
// with an English message.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "server/foundation/api_types.h"
#include "server/foundation/date_time.h"
#include "server/platform/mutex.h"

namespace vessor {

inline constexpr std::size_t kMaxKktIdLength = 128;

// VESSOR_DATA_DIR as a full path when set; otherwise PROGRAMDATA (or, when that
// is empty, the executable's folder) with "Tandrel" and "vessor64" appended.
// Creates nothing.
std::string GetDataDir();

// Building blocks of both storages; no locks.

// The file name of a KKT id: bytes other than A-Z a-z 0-9 - _ become "_", then
// ".json". Raises "KKT id is empty" and "KKT id is too long. Max length is 128
// characters".
std::string KktIdToStorageFileName(const std::string& KktId);
// Folder, path delimiter, name.
std::string JoinStoragePath(const std::string& Folder, const std::string& Name);
// Repairs the JSON text to UTF-8 and replaces Path with it atomically. BeforeRename
// runs after the temporary file is complete and closed (tests use it to stand for
// a crash at that point).
void WriteFileAtomic(const std::string& Path, const std::string& JsonText,
                     const std::function<void()>& BeforeRename = {});
// The whole file without a leading UTF-8 byte-order mark; raises when the file
// cannot be opened and "File is too large: <path>" above 2147483647 bytes.
std::string ReadFileText(const std::string& Path);

// One registration file.
struct TStoredKktRecord {
  std::string Id;
  TKKTRegister Register;
  bool Managed = true;
};

// One metrics file.
struct TStoredKktMetrics {
  std::string KktId;
  TDateTime SavedAt = 0;
  TKKTMetrics Metrics;
};

using TStoredKktRecordList = std::vector<TStoredKktRecord>;

// How a storage deletes its files: the disk's own way by default; tests stand for
// a disk that refuses (a read-only folder refuses nothing to root).
class IStorageFileRemover {
 public:
  virtual ~IStorageFileRemover() = default;
  // Deletes the file at Path (UTF-8) when it exists; the reason when it exists
  // and cannot be deleted, else no error. Never raises.
  virtual std::error_code RemoveFile(const std::string& Path) = 0;
};

// The disk's own deletion; one object for the process, any thread.
IStorageFileRemover& SystemStorageFileRemover();

// One storage folder, "<base>/<kind>/KKT", with one file per device, and the
// lock its owner's public operations run under.
class TStorageFolder {
 public:
  // Raises the owner's "... base directory is empty"; creates the missing folders.
  void EnsureDirectories();
  std::string GetFileName(const std::string& Id) const { return KktIdToStorageFileName(Id); }
  std::string GetFilePath(const std::string& Id) const;
  // The file's path inside the data folder ("registry/KKT/<file>", with the
  // system's separator): how a message to a client names it.
  std::string GetDataFilePath(const std::string& Id) const;
  const std::string& GetBaseDir() const { return BaseDir; }
  const std::string& GetFolder() const { return Folder; }

 protected:
  // An empty BaseDir means GetDataDir(); creates the folders. Remover outlives
  // the storage.
  TStorageFolder(const std::string& BaseDir, const char* Kind, const char* EmptyBaseMessage,
                 IStorageFileRemover& Remover);
  ~TStorageFolder() = default;

  // Guards the folder's files, not fields: every public operation holds it.
  TMutex Lock;
  // Deletes the file of Id when it exists; raises "Can not delete file: ",
  // its data path, ": " and the reason when it cannot.
  void DeleteStoredFile(const std::string& Id);

  std::string BaseDir;
  std::string DataFolder;  // "<kind>/KKT"
  std::string Folder;
  IStorageFileRemover& Remover;

 private:
  const char* EmptyBaseMessage;
};

// Registration files in "<base>/registry/KKT". Each public operation runs under
// this object's own lock; objects over the same folder do not exclude each
// other, so one object writes a given file in practice. Any thread.
class TRegistryStorage : public TStorageFolder {
 public:
  // An empty BaseDir means GetDataDir(); creates the folders.
  explicit TRegistryStorage(const std::string& BaseDir,
                            IStorageFileRemover& Remover = SystemStorageFileRemover());

  void SaveRecord(const std::string& Id, const TKKTRegister& Register, bool Managed);
  // The file's text unparsed; true when the file exists and is not blank.
  bool ReadRecordText(const std::string& Id, std::string& Text);
  // Deletes the file if it exists; raises when it exists and cannot be deleted.
  void DeleteRecord(const std::string& Id);
  // Appends one record per readable "*.json" file; a bad file is logged and
  // skipped. Raises "AList is nil" for no list.
  void LoadAll(TStoredKktRecordList* AList);
  // Reads one registration file; no lock.
  bool ParseRecord(const std::string& FilePath, TStoredKktRecord& Record);

  // EnsureDirectories raises "Storage base directory is empty".
};

// Metrics files in "<base>/metrics/KKT"; locking as TRegistryStorage.
class TMetricsStorage : public TStorageFolder {
 public:
  explicit TMetricsStorage(const std::string& BaseDir,
                           IStorageFileRemover& Remover = SystemStorageFileRemover());

  void SaveMetrics(const std::string& KktId, const TKKTMetrics& Metrics, TDateTime SavedAt);
  // False when there is no file (Stored then holds the id and empty metrics);
  // raises on bad content.
  bool LoadMetrics(const std::string& KktId, TStoredKktMetrics& Stored);
  bool ReadMetricsText(const std::string& KktId, std::string& Text);
  // As DeleteRecord.
  void DeleteMetrics(const std::string& KktId);

  // EnsureDirectories raises "Metrics storage base directory is empty".
};

}  // namespace vessor
