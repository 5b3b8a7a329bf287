// The service's one log file, shared by every thread of the process.
//
// Lines read "[dd.mm.yyyy hh:nn:ss.zzz] [%.8d thread id] " + a level tag + the
// text + CR LF, written in the system's ANSI code page (platform/ansi_code_page.h).
// The file is opened by the first line after logging was switched on or the name
// changed, created with a header block when it did not exist, and appended to.
// Nothing here raises: a line that cannot be written (or a name that cannot
// become a path) is lost.
//
// Every member may be called from any thread; the lock serialises opening,
// writing, rotating, closing and the header. The line's time stamp is taken
// before the lock.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pppservice/platform/append_file.h"
#include "server/platform/clock.h"
#include "server/platform/mutex.h"
#include "server/platform/thread_annotations.h"

namespace quellmark {

inline const std::string kLogRule(60, '-');

class TLogFile {
 public:
  TLogFile() = default;
  ~TLogFile();
  TLogFile(const TLogFile&) = delete;
  TLogFile& operator=(const TLogFile&) = delete;

  // A change closes the file; the next line opens it again.
  void SetEnabled(bool Value);
  void SetFileName(const std::string& Value);
  bool Enabled() const;
  std::string FileName() const;
  // Size limit in MiB and number of rotated files kept; 0 switches rotation off.
  void SetMaxFileSize(std::int32_t MiB);
  void SetMaxFileCount(std::int32_t Count);
  // Not 0: only Warning, Critical, SpecialD and SpecialE lines are written.
  void SetLogMode(std::int32_t Mode);

  void Trace(const std::string& Text);
  void Info(const std::string& Text);
  void Error(const std::string& Text);
  void Debug(const std::string& Text);
  void Warning(const std::string& Text);
  void Critical(const std::string& Text);
  void SpecialD(const std::string& Text);
  void SpecialE(const std::string& Text);

  // Extra header lines (Text split at its line breaks).
  void SetHeader(const std::string& Text);
  // Writes the header block now when the file is open.
  void WriteHeader();
  // Closes the file (the next line opens it again).
  void Close();
  // While logging is on, opens the file now (a new one with its header block)
  // unless it is open; returns why it cannot be opened, or the empty text.
  std::string Open() EXCLUDES(Lock);

  // Tests: the clock and the thread id that lines carry.
  void SetSourcesForTesting(std::function<vessor::platform::TLocalTime()> Clock,
                            std::function<std::uint64_t()> ThreadId);

 private:
  void Write(bool Ordinary, const char* Tag, const std::string& Text) EXCLUDES(Lock);
  std::string LineHeaderLocked() const REQUIRES(Lock);
  // The empty text when the file is open afterwards, else why not.
  std::string OpenLocked() REQUIRES(Lock);
  void WriteHeaderLocked() REQUIRES(Lock);
  void RotateLocked() REQUIRES(Lock);

  mutable vessor::TMutex Lock;
  platform::TAppendFile File GUARDED_BY(Lock);
  std::string Name GUARDED_BY(Lock);
  bool IsEnabled GUARDED_BY(Lock) = false;
  std::int32_t MaxFileSize GUARDED_BY(Lock) = 0;
  std::int32_t MaxFileCount GUARDED_BY(Lock) = 0;
  std::vector<std::string> Header GUARDED_BY(Lock);
  std::int32_t LogMode GUARDED_BY(Lock) = 0;
  std::function<vessor::platform::TLocalTime()> Clock GUARDED_BY(Lock);
  std::function<std::uint64_t()> ThreadId GUARDED_BY(Lock);
};

// The process-wide log, created on first use. It is never destroyed, so a link
// thread that outlives the service can still write; ReleaseLogFile closes it.
TLogFile& GetLogFile();
TLogFile& LogFileInstance();
void ReleaseLogFile();

}  // namespace quellmark
