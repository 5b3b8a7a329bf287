/*
 * Writes log lines to a file from a background thread, and rotates the file by size. TFileLogger
 * passes lines to the writer's queue, or to the console when it has no writer; Execute swaps the
 * whole queue out and writes it without holding the lock. Lock guards the queue, the header lines,
 * the drop counters and the wake-up flags, while the stream and its size are used by the writer
 * thread alone until it has been joined. On destruction the queue is drained before the file is
 * closed.
 */
#include "server/foundation/file_logger.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <tuple>

#include "server/foundation/json_utils.h"
#include "server/platform/fs_path.h"
#include "server/text/text_utils.h"

namespace vessor {
namespace fs = std::filesystem;

namespace {

bool AllDigits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Position of the extension's dot in the last path element, or npos.
std::size_t ExtensionDot(const std::string& path) {
  std::size_t sep = path.find_last_of("/\\");
  std::size_t dot = path.find_last_of('.');
  // A dot before the last separator belongs to a folder: "logs.d/server" has no extension, while
  // "logs.d/server.log" has one.
  if (dot == std::string::npos || (sep != std::string::npos && dot < sep)) return std::string::npos;
  if (dot == (sep == std::string::npos ? 0 : sep + 1)) return std::string::npos;  // ".log" alone
  return dot;
}

std::string WithoutExtension(const std::string& path) {
  std::size_t dot = ExtensionDot(path);
  return dot == std::string::npos ? path : path.substr(0, dot);
}

constexpr auto kBatchPause = std::chrono::milliseconds(10);

std::string FileNamePart(const std::string& path) {
  std::size_t sep = path.find_last_of("/\\");
  return sep == std::string::npos ? path : path.substr(sep + 1);
}

}  // namespace

std::string FormatTaggedLogLineAt(const std::string& Level, const std::string& Tag,
                                  const std::string& Message, const platform::TLocalTime& t) {
  char buf[40];
  std::snprintf(buf, sizeof(buf), "%02d.%02d.%04d %02d:%02d:%02d.%03d", t.Day, t.Month, t.Year,
                t.Hour, t.Minute, t.Second, t.Millisecond);
  return "[" + std::string(buf) + "] [" + Level + "] [" + Tag + "] " + Message;
}

std::string FormatTaggedLogLine(const std::string& Level, const std::string& Tag,
                                const std::string& Message) {
  return FormatTaggedLogLineAt(Level, Tag, Message, platform::LocalNow());
}

void EnsureLogFileCreatable(const std::string& FilePath) {
  fs::path path = platform::Utf8Path(FilePath);
  std::error_code dirError;
  // A failure here is only remembered, since opening the file below decides the outcome; its
  // message is then added to the reason thrown.
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), dirError);
  std::error_code ec;
  bool exists = fs::exists(path, ec);
  std::fstream f;
  // Opening for both input and output neither creates nor truncates, so an existing log keeps its
  // content. Output alone would empty it and is used only for a missing file, which is left behind
  // empty.
  if (exists)
    f.open(path, std::ios::in | std::ios::out | std::ios::binary);
  else
    f.open(path, std::ios::out | std::ios::binary);
  if (!f.is_open()) {
    std::string reason = "cannot open file";
    if (dirError) reason += " (" + dirError.message() + ")";
    throw std::runtime_error(reason);
  }
}

bool ParseRotatedLogFileName(const std::string& FileName, const std::string& Stem,
                             std::string& Stamp, std::uint64_t& Number) {
  // stem "." yyyymmdd "-" hhnnss ["-" N] ".log"
  if (FileName.size() < Stem.size() + 1 + 15 + 4) return false;
  // The length check above makes the substr calls and indexes below valid. With stem "app",
  // "app.20240131-235959-12.log" gives middle "20240131-235959-12", Stamp "20240131235959" and
  // Number 12.
  if (!EqualsNoCase(FileName.substr(0, Stem.size()), Stem) || FileName[Stem.size()] != '.')
    return false;
  if (!EqualsNoCase(FileName.substr(FileName.size() - 4), ".log")) return false;
  std::string middle = FileName.substr(Stem.size() + 1, FileName.size() - Stem.size() - 5);
  if (middle.size() < 15 || middle[8] != '-') return false;
  std::string date = middle.substr(0, 8), time = middle.substr(9, 6);
  if (!AllDigits(date) || !AllDigits(time)) return false;
  Number = 0;
  if (middle.size() > 15) {
    std::string rest = middle.substr(15);
    // At most nine digits may follow the dash, so stoull cannot overflow.
    if (rest[0] != '-' || rest.size() > 10 || !AllDigits(rest.substr(1))) return false;
    Number = std::stoull(rest.substr(1));
    // Number 0 stands for a name without a suffix, so an explicit "-0" is refused.
    if (Number == 0) return false;
  }
  Stamp = date + time;
  return true;
}

// ---------------------------------------------------------------------------
// TAsyncLogWriterThread

TAsyncLogWriterThread::TAsyncLogWriterThread(const std::string& FileName,
                                             std::uint64_t MaxSizeBytes, std::int32_t MaxFiles,
                                             std::int32_t MaxLineLength, const std::string& Tag,
                                             bool RawUtf8, IClock* Clock, bool StartSuspended)
    : FileName(FileName),
      MaxBytes(MaxSizeBytes),
      MaxFiles(MaxFiles),
      MaxLineLength(MaxLineLength),
      Tag(Tag),
      RawUtf8(RawUtf8),
      Clock(Clock) {
  // The thread starts in the constructor's body, when all members are already initialized and
  // Execute may use them.
  if (!StartSuspended) Resume();
}

TAsyncLogWriterThread::~TAsyncLogWriterThread() {
  // A writer that never ran still owes its queue to the file.
  if (!Thread.Joinable()) {
    // An exception must not leave a destructor, so a thread that cannot start is passed over.
    try {
      Resume();
    } catch (...) {
    }
  }
  {
    // The flag is set under Lock so that the writer cannot miss it between testing its wait
    // condition and falling asleep. The stop token ends the main loop, this flag ends its waits.
    TMutexLock lock(Lock);
    StopRequested = true;
  }
  Thread.RequestStop();
  Wake.notify_one();
  // Execute writes what is still queued before it returns, so this can block for as long as the
  // disk needs. The stream may be touched here only after the join.
  Thread.Join();
  CloseStream();
}

void TAsyncLogWriterThread::Resume() {
  if (Thread.Joinable()) return;
  Thread.Start([this](std::stop_token Stop) { Execute(Stop); });
}

platform::TLocalTime TAsyncLogWriterThread::Now() const {
  return Clock ? DecodeDateTime(Clock->Now()) : platform::LocalNow();
}

std::string TAsyncLogWriterThread::EncodeLine(const std::string& Line) const {
  // Server text is UTF-8 already; raw lines carry device bytes, repaired so the
  // file stays valid UTF-8.
  return RawUtf8 ? NormalizeTextToUtf8(Line) : Line;
}

void TAsyncLogWriterThread::Enqueue(const std::string& Line) {
  Enqueue(std::string(Line));
}

void TAsyncLogWriterThread::Enqueue(std::string&& Line) {
  const std::size_t whole = Line.size();
  Enqueue(std::move(Line), whole);
}

void TAsyncLogWriterThread::Enqueue(std::string&& Line, std::size_t WholeLength) {
  std::string encoded;
  // A WholeLength below the real size is ignored. With MaxLineLength 100, a line of 150 bytes
  // keeps 100 and gets "len=150"; the marker comes on top of the limit.
  const std::size_t whole = std::max(WholeLength, Line.size());
  if (MaxLineLength > 0 && whole > static_cast<std::size_t>(MaxLineLength)) {
    // The min keeps resize from padding with zero bytes when the head is already shorter than the
    // limit, as with 80 bytes of a 500-byte line.
    Line.resize(std::min(Line.size(), static_cast<std::size_t>(MaxLineLength)));
    encoded = EncodeLine(Line + "...<truncated log line len=" + std::to_string(whole) + ">");
  } else if (whole > Line.size()) {
    // No cut of this logger's own: the head alone, marked as one.
    encoded = EncodeLine(Line + "...<truncated log line len=" + std::to_string(whole) + ">");
  } else if (RawUtf8) {
    encoded = EncodeLine(Line);
  } else {
    encoded = std::move(Line);  // server text goes in as it is (EncodeLine)
  }
  bool wake = false;
  {
    TMutexLock lock(Lock);
    // When the queue is full the new line is dropped and counted, so a slow disk neither blocks
    // the caller nor grows the queue without bound.
    if (Queue.size() >= kLogQueueLimit) {
      ++Dropped;
      return;
    }
    Queue.push_back(std::move(encoded));
    // Only a sleeping writer needs a wake-up. Clearing WriterIdle here means that of several lines
    // arriving before it wakes, just the first one notifies.
    wake = WriterIdle;
    WriterIdle = false;
  }
  if (wake) Wake.notify_one();
}

void TAsyncLogWriterThread::SetHeaderLines(const std::vector<std::string>& Lines) {
  std::vector<std::string> encoded;
  encoded.reserve(Lines.size());
  for (const auto& l : Lines) encoded.push_back(EncodeLine(l));
  bool wake = false;
  {
    TMutexLock lock(Lock);
    HeaderLines = std::move(encoded);
    // The flag makes the writer open the file even if no line ever comes; the header itself is
    // written only when that file is empty.
    HeaderPending = true;
    wake = WriterIdle;
    WriterIdle = false;
  }
  if (wake) Wake.notify_one();
}

std::uint64_t TAsyncLogWriterThread::DroppedCount() const {
  TMutexLock lock(Lock);
  return Dropped;
}

std::string TAsyncLogWriterThread::FormatDroppedNotice(std::uint64_t Count) const {
  std::string msg = "Async file logger dropped " + std::to_string(Count) +
                    " message(s) because queue limit=" + std::to_string(kLogQueueLimit) +
                    " was exceeded";
  if (!Tag.empty()) return FormatTaggedLogLineAt("E", Tag, msg, Now());
  return FormatLogLine("WARN", msg);
}

std::size_t TAsyncLogWriterThread::TakePending(std::vector<std::string>& Batch) {
  Batch.clear();
  std::uint64_t report = 0;
  {
    TMutexLock lock(Lock);
    // Dropped only grows, and the notice covers the difference: 7 in total with 5 already reported
    // gives a notice for 2.
    if (Dropped > DroppedReported) {
      report = Dropped - DroppedReported;
      DroppedReported = Dropped;
    }
    // Swapping with the emptied batch keeps the lock time short however many lines there are, and
    // leaves the queue empty.
    Batch.swap(Queue);
  }
  // The notice is formatted outside the lock and goes ahead of the lines that did fit. It makes
  // the batch non-empty even when no lines were queued.
  if (report > 0) Batch.insert(Batch.begin(), EncodeLine(FormatDroppedNotice(report)));
  return Batch.size();
}

bool TAsyncLogWriterThread::TakeHeaderPending() {
  TMutexLock lock(Lock);
  bool pending = HeaderPending;
  HeaderPending = false;
  return pending;
}

void TAsyncLogWriterThread::Execute(std::stop_token Stop) {
  std::vector<std::string> batch;
  while (!Stop.stop_requested()) {
    if (TakePending(batch) > 0) {
      WriteBatch(batch);
      // Lines that follow within the pause go out as one batch (one wake-up and
      // one flush per pause under a steady stream, as before).
      TMutexLock lock(Lock);
      // WriterIdle is false during this pause, so new lines do not notify; they wait for its end,
      // while a stop request cuts it short.
      Wake.wait_for(Lock, kBatchPause, [this] {
        Lock.AssertHeld();
        return StopRequested;
      });
      if (StopRequested) break;
    } else if (TakeHeaderPending()) {
      try {
        EnsureFileOpen();
      } catch (const std::exception& e) {
        WriteConsoleLine(
            FormatLogLine("WARN", std::string("Async file logger header write failed: ") +
                                      e.what() + "; file=" + FileName));
        CloseStream();
      }
    } else {
      TMutexLock lock(Lock);
      // Setting the flag and testing the queue happen under one lock, so a line queued since
      // TakePending is either seen by the condition or finds WriterIdle set and notifies.
      WriterIdle = true;
      Wake.wait(Lock, [this] {
        Lock.AssertHeld();
        return StopRequested || !Queue.empty() || HeaderPending;
      });
      WriterIdle = false;
      if (StopRequested) break;
    }
  }
  // A stop discards nothing: a header still pending opens the file first, then the loop below
  // writes batches until the queue is empty.
  if (TakeHeaderPending()) {
    try {
      EnsureFileOpen();
    } catch (const std::exception& e) {
      WriteConsoleLine(
          FormatLogLine("WARN", std::string("Async file logger final header write failed: ") +
                                    e.what() + "; file=" + FileName));
      CloseStream();
    }
  }
  while (TakePending(batch) > 0) WriteBatch(batch);
  CloseStream();
}

void TAsyncLogWriterThread::WriteBatch(const std::vector<std::string>& Batch) {
  try {
    for (const auto& line : Batch) WriteLineWithRotation(line);
    if (StreamOpen) {
      Stream.flush();
      // Writes are buffered, so some errors show only at the flush.
      if (!Stream) throw std::runtime_error("write to log file failed");
    }
  } catch (const std::exception& e) {
    WriteConsoleLine(FormatLogLine(
        "WARN",
        std::string("Async file logger write failed; falling back to console for this batch: ") +
            e.what() + "; file=" + FileName));
    // Closing makes the next batch open the file afresh, so logging returns to it once the cause
    // is gone. The whole batch goes to the console, so a line may appear in both places.
    CloseStream();
    for (const auto& line : Batch) WriteConsoleLine(line);
  }
}

void TAsyncLogWriterThread::WriteLineWithRotation(const std::string& Line) {
  // Opening first makes StreamSize the file's real size before it is compared with the limit.
  EnsureFileOpen();
  // The 2 is the line ending. With MaxBytes 1000 and 950 bytes written, a line of 48 still fits
  // and one of 49 rotates. An empty file is never rotated, and the line is not checked again after
  // a rotation, so one longer than the limit is written whole.
  if (MaxBytes > 0 && StreamOpen && StreamSize > 0 &&
      (StreamSize >= MaxBytes || StreamSize + Line.size() + 2 > MaxBytes)) {
    RotateFile();
    // If the rename failed, this reopens the same file and the line is appended there; the next
    // line tries the rotation again.
    EnsureFileOpen();
  }
  WriteRawLine(Line);
}

void TAsyncLogWriterThread::EnsureFileOpen() {
  if (StreamOpen) return;
  fs::path path = platform::Utf8Path(FileName);
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  Stream.clear();
  Stream.open(path, std::ios::out | std::ios::binary | std::ios::app);
  if (!Stream.is_open()) throw std::runtime_error("cannot open log file");
  StreamOpen = true;
  // The size of an existing file counts towards the limit, so rotation carries on across restarts.
  // An unreadable size is taken as 0.
  std::uintmax_t size = fs::file_size(path, ec);
  StreamSize = ec ? 0 : static_cast<std::uint64_t>(size);
  WriteHeaderIfEmpty();
}

void TAsyncLogWriterThread::WriteHeaderIfEmpty() {
  // Only an empty file gets the header, so a fresh file after a rotation starts with it and a
  // reopened one does not repeat it.
  if (!StreamOpen || StreamSize != 0) return;
  std::vector<std::string> header;
  {
    TMutexLock lock(Lock);
    header = HeaderLines;
  }
  for (const auto& line : header) WriteRawLine(line);
  if (!header.empty()) Stream.flush();
}

void TAsyncLogWriterThread::WriteRawLine(const std::string& Line) {
  if (!StreamOpen) return;
  Stream.write(Line.data(), static_cast<std::streamsize>(Line.size()));
  Stream.write("\r\n", 2);
  if (!Stream) throw std::runtime_error("write to log file failed");
  // Counting here includes bytes still in the buffer, which the file system's size would miss.
  StreamSize += Line.size() + 2;
}

void TAsyncLogWriterThread::CloseStream() {
  if (Stream.is_open()) Stream.close();
  // Clearing the error state lets the same stream object be opened again after a failed write.
  Stream.clear();
  StreamOpen = false;
  StreamSize = 0;
}

std::string TAsyncLogWriterThread::MakeRotatedFileName() const {
  platform::TLocalTime t = Now();
  char stamp[32];
  std::snprintf(stamp, sizeof(stamp), "%04d%02d%02d-%02d%02d%02d", t.Year, t.Month, t.Day, t.Hour,
                t.Minute, t.Second);
  const std::string base = WithoutExtension(FileName) + "." + stamp;
  // Within one second the number goes past the highest one present, not into a
  // gap the cleanup left: otherwise a newer file would sort as older.
  const std::string wantStamp = std::string(stamp, 8) + std::string(stamp + 9, 6);
  const std::string stem = FileNamePart(WithoutExtension(FileName));
  fs::path folder = platform::Utf8Path(FileName).parent_path();
  if (folder.empty()) folder = ".";
  bool any = false;
  std::uint64_t highest = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string foundStamp;
    std::uint64_t number = 0;
    if (!ParseRotatedLogFileName(platform::PathToUtf8(it->path().filename()), stem, foundStamp,
                                 number) ||
        foundStamp != wantStamp)
      continue;
    any = true;
    highest = std::max(highest, number);
  }
  // With only the unnumbered file present, highest is 0 and the name gets "-1"; with "-1" and "-2"
  // present it gets "-3".
  std::string name = any ? base + "-" + std::to_string(highest + 1) + ".log" : base + ".log";
  // Guards against names the scan did not report, for instance when listing the folder failed. It
  // starts one past the number just tried.
  for (std::uint64_t n = any ? highest + 2 : 1; fs::exists(platform::Utf8Path(name), ec); ++n)
    name = base + "-" + std::to_string(n) + ".log";
  return name;
}

void TAsyncLogWriterThread::RotateFile() {
  // The file must be closed before the rename, which Windows refuses for a file opened this way.
  CloseStream();
  try {
    std::error_code ec;
    if (FileName.empty() || !fs::exists(platform::Utf8Path(FileName), ec)) return;
    std::string newName = MakeRotatedFileName();
    fs::rename(platform::Utf8Path(FileName), platform::Utf8Path(newName), ec);
    if (ec) {
      WriteConsoleLine(FormatLogLine(
          "WARN", "File log rotation failed: cannot rename file=" + FileName + " to=" + newName));
      // Without a rename there is no new rotated file, so the cleanup is skipped too.
      return;
    }
    WriteConsoleLine(FormatLogLine("INFO", "File log rotated: " + FileName + " -> " + newName));
    CleanupRotatedFiles();
  } catch (const std::exception& e) {
    WriteConsoleLine(FormatLogLine(
        "WARN", std::string("File log rotation failed: ") + e.what() + "; file=" + FileName));
  }
}

void TAsyncLogWriterThread::CleanupRotatedFiles() {
  if (MaxFiles <= 0) return;
  // The live file counts as one of MaxFiles: 5 keeps four rotated files, 1 keeps none, and 0 has
  // already returned with everything kept.
  const std::size_t keep = static_cast<std::size_t>(MaxFiles - 1);
  fs::path folder = platform::Utf8Path(FileName).parent_path();
  if (folder.empty()) folder = ".";
  const std::string stem = FileNamePart(WithoutExtension(FileName));

  // Only our own rotated names, oldest first by their time stamp and number: a
  // plain name sort would put "-1" before the unnumbered file of the same second
  // and "-10" before "-2", and a wildcard would take other people's files.
  struct TEntry {
    std::string Stamp;
    std::uint64_t Number;
    fs::path Path;
  };
  std::vector<TEntry> entries;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeError;
    if (it->is_directory(typeError)) continue;
    TEntry entry;
    if (!ParseRotatedLogFileName(platform::PathToUtf8(it->path().filename()), stem, entry.Stamp,
                                 entry.Number))
      continue;
    entry.Path = it->path();
    entries.push_back(std::move(entry));
  }
  std::sort(entries.begin(), entries.end(), [](const TEntry& a, const TEntry& b) {
    // Stamps are fixed-width digits from year to second, so comparing them as text is comparing
    // them in time.
    return std::tie(a.Stamp, a.Number) < std::tie(b.Stamp, b.Number);
  });
  // Removes from the oldest end: six entries with keep 4 lose the first two. A file that cannot be
  // removed still counts, so no newer one is deleted in its place.
  for (std::size_t i = 0; entries.size() - i > keep; ++i) {
    std::error_code removeError;
    fs::remove(entries[i].Path, removeError);
    if (removeError)
      WriteConsoleLine(
          FormatLogLine("WARN", "File log rotation cleanup failed: " + removeError.message() +
                                    "; file=" + platform::PathToUtf8(entries[i].Path)));
  }
}

// ---------------------------------------------------------------------------
// TFileLogger

TFileLogger::TFileLogger(const std::string& FileName, bool Enabled, std::int32_t MaxSizeMb,
                         std::int32_t MaxFiles, std::int32_t MaxLineLength, const std::string& Tag,
                         bool RawUtf8, IClock* Clock)
    : FileName(TrimSpaceChars(FileName)), Enabled(Enabled) {
  // A blank file name leaves Enabled true without a writer, so lines go to the console; a disabled
  // logger drops them.
  if (!Enabled || this->FileName.empty()) return;
  if (MaxSizeMb < 0) MaxSizeMb = 0;
  if (MaxFiles < 0) MaxFiles = 0;
  try {
    // Trying the file here reports a bad path once, at construction, and falls back to the console
    // instead of failing on every batch.
    EnsureLogFileCreatable(this->FileName);
    // The cast comes before the multiplication because 4096 MB is already 4294967296 bytes, too
    // many for 32 bits.
    std::uint64_t maxBytes = MaxSizeMb > 0 ? static_cast<std::uint64_t>(MaxSizeMb) * 1048576u : 0;
    Writer = std::make_unique<TAsyncLogWriterThread>(this->FileName, maxBytes, MaxFiles,
                                                     MaxLineLength, Tag, RawUtf8, Clock);
    Active = true;
  } catch (const std::exception& e) {
    Active = false;
    Writer.reset();
    WriteConsoleLine(FormatLogLine("WARN", std::string("File logger initialization failed: ") +
                                               e.what() + "; file=" + this->FileName));
  }
}

TFileLogger::~TFileLogger() {
  // Destroying the writer waits until its queued lines are written.
  Writer.reset();
}

void TFileLogger::WriteLine(const std::string& Line) {
  if (!Enabled) return;
  if (Writer)
    Writer->Enqueue(Line);
  else
    WriteConsoleLine(Line);
}

void TFileLogger::WriteLine(std::string&& Line) {
  if (!Enabled) return;
  if (Writer)
    Writer->Enqueue(std::move(Line));
  else
    WriteConsoleLine(Line);
}

void TFileLogger::WriteCutLine(std::string&& Head, std::size_t WholeLength) {
  if (!Enabled) return;
  if (Writer) {
    Writer->Enqueue(std::move(Head), WholeLength);
  } else {
    // The console path adds the same marker as the writer but applies no line limit of its own.
    if (WholeLength > Head.size())
      Head += "...<truncated log line len=" + std::to_string(WholeLength) + ">";
    WriteConsoleLine(Head);
  }
}

void TFileLogger::SetHeaderLines(const std::vector<std::string>& Lines) {
  // Without a writer the header lines are discarded, not sent to the console.
  if (Writer) Writer->SetHeaderLines(Lines);
}

}  // namespace vessor
