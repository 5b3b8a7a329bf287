/*
 * Formats log lines and appends them to one file that opens on demand. The level methods funnel
 * into Write, which builds the line head, converts the line to the ANSI code page, opens the file
 * if needed, appends, and rotates once the size limit is passed. The methods ending in Locked
 * expect the caller to hold Lock, which guards the settings as well as the file. At the bottom,
 * one process-wide instance is handed out and can be closed without being destroyed.
 */
#include "pppservice/log_file.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "pppservice/never_destroyed.h"
#include "pppservice/platform/ansi_code_page.h"
#include "pppservice/platform/system_info.h"
#include "pppservice/version_info.h"
#include "server/platform/fs_path.h"
#include "server/platform/thread.h"

namespace quellmark {

namespace fs = std::filesystem;

TLogFile::~TLogFile() {
  Close();
}

void TLogFile::SetEnabled(bool Value) {
  vessor::TMutexLock lock(Lock);
  // Setting the same value again leaves an open file open.
  if (Value == IsEnabled) return;
  IsEnabled = Value;
  File.Close();
}

void TLogFile::SetFileName(const std::string& Value) {
  vessor::TMutexLock lock(Lock);
  if (Value == Name) return;
  File.Close();
  Name = Value;
}

bool TLogFile::Enabled() const {
  vessor::TMutexLock lock(Lock);
  return IsEnabled;
}

std::string TLogFile::FileName() const {
  vessor::TMutexLock lock(Lock);
  return Name;
}

void TLogFile::SetMaxFileSize(std::int32_t MiB) {
  vessor::TMutexLock lock(Lock);
  MaxFileSize = MiB;
}

void TLogFile::SetMaxFileCount(std::int32_t Count) {
  vessor::TMutexLock lock(Lock);
  MaxFileCount = Count;
}

void TLogFile::SetLogMode(std::int32_t Mode) {
  vessor::TMutexLock lock(Lock);
  LogMode = Mode;
}

// Trace, Info, Error and Debug are ordinary lines, dropped while LogMode is not 0; that includes
// Error.
void TLogFile::Trace(const std::string& Text) {
  Write(true, "[TRACE] ", Text);
}
void TLogFile::Info(const std::string& Text) {
  Write(true, "[ INFO] ", Text);
}
void TLogFile::Error(const std::string& Text) {
  Write(true, "[ERROR] ", Text);
}
void TLogFile::Debug(const std::string& Text) {
  Write(true, "[DEBUG] ", Text);
}
void TLogFile::Warning(const std::string& Text) {
  Write(false, "[ WARN] ", Text);
}
void TLogFile::Critical(const std::string& Text) {
  Write(false, "[ CRIT] ", Text);
}
// Carries the same tag as Debug, so the two look alike in the file; the difference is that LogMode
// does not drop this one.
void TLogFile::SpecialD(const std::string& Text) {
  Write(false, "[DEBUG] ", Text);
}
void TLogFile::SpecialE(const std::string& Text) {
  Write(false, "[ERROR] ", Text);
}

// CR LF, a lone CR and a lone LF each end one line. "a\r\n\r\nb" gives "a", "" and "b", while a
// break at the very end adds no empty line. The result is just stored; it shows up in the next
// header block written.
void TLogFile::SetHeader(const std::string& Text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < Text.size()) {
    std::size_t end = Text.find_first_of("\r\n", pos);
    if (end == std::string::npos) end = Text.size();
    lines.push_back(Text.substr(pos, end - pos));
    pos = end;
    if (pos < Text.size() && Text[pos] == '\r') ++pos;
    if (pos < Text.size() && Text[pos] == '\n') ++pos;
  }
  vessor::TMutexLock lock(Lock);
  Header = std::move(lines);
}

void TLogFile::WriteHeader() {
  vessor::TMutexLock lock(Lock);
  if (File.IsOpen()) WriteHeaderLocked();
}

void TLogFile::Close() {
  vessor::TMutexLock lock(Lock);
  File.Close();
}

std::string TLogFile::Open() {
  vessor::TMutexLock lock(Lock);
  // The empty text also comes back while logging is off, so it does not prove that the file is
  // open.
  if (!IsEnabled || File.IsOpen()) return std::string();
  return OpenLocked();
}

void TLogFile::SetSourcesForTesting(std::function<vessor::platform::TLocalTime()> NewClock,
                                    std::function<std::uint64_t()> NewThreadId) {
  vessor::TMutexLock lock(Lock);
  Clock = std::move(NewClock);
  ThreadId = std::move(NewThreadId);
}

// Numbers are zero-padded, so day 3, month 2 and thread 1234 give "03.02." and "[00001234]". An
// unset Clock or ThreadId falls back to the system's.
std::string TLogFile::LineHeaderLocked() const {
  const vessor::platform::TLocalTime t = Clock ? Clock() : vessor::platform::LocalNow();
  const std::uint64_t tid = ThreadId ? ThreadId() : vessor::platform::CurrentThreadId();
  char buffer[96];
  std::snprintf(buffer, sizeof(buffer), "[%.2d.%.2d.%.4d %.2d:%.2d:%.2d.%.3d] [%.8llu] ", t.Day,
                t.Month, t.Year, t.Hour, t.Minute, t.Second, t.Millisecond,
                static_cast<unsigned long long>(tid));
  return buffer;
}

// Takes the lock twice, so that the conversion runs outside it. Another thread may write in
// between, hence lines can land slightly out of time order.
void TLogFile::Write(bool Ordinary, const char* Tag, const std::string& Text) {
  std::string head;
  {
    vessor::TMutexLock lock(Lock);
    if (Ordinary && LogMode != 0) return;
    head = LineHeaderLocked();
  }
  const std::string line = platform::Utf8ToAnsi(head + Tag + Text + "\r\n");
  vessor::TMutexLock lock(Lock);
  if (!IsEnabled) return;
  if (!File.IsOpen()) OpenLocked();
  if (!File.IsOpen()) return;
  File.Write(line);
  // The line that crosses the limit stays in the old file. Widening to 64 bits keeps the product
  // from overflowing, and an unknown size of -1 never exceeds it.
  if (MaxFileSize > 0 && File.Size() > static_cast<std::int64_t>(MaxFileSize) * 1048576)
    RotateLocked();
}

std::string TLogFile::OpenLocked() {
  if (Name.empty()) return "no file name";
  bool existed = false;
  try {
    const fs::path path = vessor::platform::Utf8Path(Name);
    std::error_code ec;
    // One level only: a missing parent makes the open fail below.
    if (path.has_parent_path() && !fs::exists(path.parent_path(), ec))
      fs::create_directory(path.parent_path(), ec);
    // Must be asked before File.Open, which creates a missing file; the answer decides whether a
    // header is due.
    existed = fs::exists(path, ec);
  } catch (const std::exception& e) {
    return e.what();  // a name that is no path on this system: nothing is written
  }
  if (!File.Open(Name)) return File.OpenError();
  if (!existed) WriteHeaderLocked();
  return std::string();
}

void TLogFile::WriteHeaderLocked() {
  // One head serves the whole block, so its lines share a time stamp.
  const std::string head = LineHeaderLocked();
  std::vector<std::string> lines = {
      kLogRule,
      "Тандрел Кельван. Версия файла: " + VersionToString(GetModuleVersion()) + " " +
          GetBitnessText(),
      "OS info: ", platform::OsDescription(), platform::OsArchitecture()};
  if (IsNativeArm64()) lines.push_back("ARM64: True");
  lines.push_back(kLogRule);
  if (!Header.empty()) {
    lines.insert(lines.end(), Header.begin(), Header.end());
    lines.push_back(kLogRule);
  }
  std::string text;
  for (const std::string& l : lines) text += head + l + "\r\n";
  File.Write(platform::Utf8ToAnsi(text));
}

// With a count of 2, ".2.log" is removed, ".1.log" becomes ".2.log" and the live file becomes
// ".1.log". With a count of 0 or less the file simply keeps growing.
void TLogFile::RotateLocked() {
  if (MaxFileCount <= 0) return;
  std::error_code ec;
  // Name is read here, under the lock: the lambda is a function of its own to the analysis.
  const std::string base = Name;
  auto rotated = [&base](std::int32_t n) {
    return vessor::platform::Utf8Path(base + "." + std::to_string(n) + ".log");
  };
  try {
    fs::remove(rotated(MaxFileCount), ec);
    // Runs from the highest number down, so that no file is renamed onto one that has yet to move.
    for (std::int32_t n = MaxFileCount - 1; n >= 1; --n)
      if (fs::exists(rotated(n), ec)) fs::rename(rotated(n), rotated(n + 1), ec);
    // Windows refuses to rename the file while it is open, since it is not shared for deletion.
    File.Close();
    fs::rename(vessor::platform::Utf8Path(Name), rotated(1), ec);
  } catch (const std::exception&) {
    return;  // not rotated; a closed file is opened again by the next line
  }
  // Normally creates a fresh file with a header. If the rename failed, the old file is reopened
  // and appended to, and the next line tries the rotation again.
  OpenLocked();
}

namespace {
// Never destroyed: threads left running at process end may still log.
TNeverDestroyed<TLogFile> g_Log;
}  // namespace

TLogFile& GetLogFile() {
  return g_Log.Get();
}

TLogFile& LogFileInstance() {
  return GetLogFile();
}

// Logging stays switched on, so a later line opens the file again.
void ReleaseLogFile() {
  GetLogFile().Close();
}

}  // namespace quellmark
