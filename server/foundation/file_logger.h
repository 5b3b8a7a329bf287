// A log file that never makes its caller wait for the disk.
//
// TFileLogger hands finished lines to its own TAsyncLogWriterThread, which
// appends them in batches, rotates the file by size, removes old rotated files,
// writes header lines at the top of every new file and falls back to standard
// output when the file cannot be written. Nothing here raises after
// construction; file failures are reported as single lines on standard output.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "server/foundation/clock.h"
#include "server/foundation/logger.h"
#include "server/platform/mutex.h"
#include "server/platform/thread.h"
#include "server/platform/thread_annotations.h"

namespace vessor {

inline constexpr std::size_t kLogQueueLimit = 2000;

// "[dd.mm.yyyy hh:nn:ss.zzz] [Level] [Tag] Message" at the given moment.
std::string FormatTaggedLogLineAt(const std::string& Level, const std::string& Tag,
                                  const std::string& Message, const platform::TLocalTime& When);
// The same at the local time now.
std::string FormatTaggedLogLine(const std::string& Level, const std::string& Tag,
                                const std::string& Message);

// Creates the missing folders and opens (or creates) the file once, so that it
// exists from now on; raises std::runtime_error when that fails.
void EnsureLogFileCreatable(const std::string& FilePath);

// Rotated names of a log file "dir/name.log" are "dir/name.yyyymmdd-hhnnss.log"
// and "dir/name.yyyymmdd-hhnnss-N.log". Parses such a file name (no folder) of the
// given stem; Stamp is "yyyymmddhhnnss", Number 0 for the name without "-N".
bool ParseRotatedLogFileName(const std::string& FileName, const std::string& Stem,
                             std::string& Stamp, std::uint64_t& Number);

class TAsyncLogWriterThread {
 public:
  // Starts the writer at once unless StartSuspended (tests fill the queue first,
  // then call Resume). Clock gives the time of rotated names and tagged notices;
  // none means the system clock. Raises when the thread cannot start.
  TAsyncLogWriterThread(const std::string& FileName, std::uint64_t MaxSizeBytes,
                        std::int32_t MaxFiles, std::int32_t MaxLineLength, const std::string& Tag,
                        bool RawUtf8, IClock* Clock = nullptr, bool StartSuspended = false);
  // Writes every line queued before it was called, then closes the file.
  ~TAsyncLogWriterThread();
  TAsyncLogWriterThread(const TAsyncLogWriterThread&) = delete;
  TAsyncLogWriterThread& operator=(const TAsyncLogWriterThread&) = delete;

  void Resume();

  // Producer side, any thread; never touches the disk and never waits for the writer.
  void Enqueue(const std::string& Line) EXCLUDES(Lock);
  void Enqueue(std::string&& Line) EXCLUDES(Lock);  // the line moves into the queue
  // Line is the head of a line WholeLength bytes long that was never built
  // whole: cut and marked as that line would be.
  void Enqueue(std::string&& Line, std::size_t WholeLength) EXCLUDES(Lock);
  void SetHeaderLines(const std::vector<std::string>& Lines) EXCLUDES(Lock);

  std::uint64_t DroppedCount() const EXCLUDES(Lock);

 private:
  void Execute(std::stop_token Stop) EXCLUDES(Lock);
  std::size_t TakePending(std::vector<std::string>& Batch) EXCLUDES(Lock);
  bool TakeHeaderPending() EXCLUDES(Lock);
  void WriteBatch(const std::vector<std::string>& Batch);
  void WriteLineWithRotation(const std::string& Line);
  void EnsureFileOpen();
  void WriteHeaderIfEmpty() EXCLUDES(Lock);
  void WriteRawLine(const std::string& Line);
  void CloseStream();
  void RotateFile();
  std::string MakeRotatedFileName() const;
  void CleanupRotatedFiles();
  std::string FormatDroppedNotice(std::uint64_t Count) const;
  std::string EncodeLine(const std::string& Line) const;
  platform::TLocalTime Now() const;

  const std::string FileName;
  std::ofstream Stream;
  bool StreamOpen = false;
  std::uint64_t StreamSize = 0;

  mutable TMutex Lock;
  std::vector<std::string> Queue GUARDED_BY(Lock);
  std::uint64_t Dropped GUARDED_BY(Lock) = 0;
  std::uint64_t DroppedReported GUARDED_BY(Lock) = 0;
  std::vector<std::string> HeaderLines GUARDED_BY(Lock);
  bool HeaderPending GUARDED_BY(Lock) = false;
  // The writer sleeps on Wake: without a time limit while it has nothing to do
  // (WriterIdle; the first line or a header notifies), briefly after a batch.
  std::condition_variable_any Wake;
  bool WriterIdle GUARDED_BY(Lock) = false;
  bool StopRequested GUARDED_BY(Lock) = false;

  const std::uint64_t MaxBytes;
  const std::int32_t MaxFiles;
  const std::int32_t MaxLineLength;
  const std::string Tag;
  const bool RawUtf8;
  IClock* const Clock;

  platform::TThread Thread;
};

class TFileLogger : public ILogLineSink {
 public:
  // Never raises. Inactive when disabled, when the name is blank or when the
  // file cannot be created (reported on standard output).
  TFileLogger(const std::string& FileName, bool Enabled, std::int32_t MaxSizeMb,
              std::int32_t MaxFiles, std::int32_t MaxLineLength, const std::string& Tag,
              bool RawUtf8, IClock* Clock = nullptr);
  // Every line queued before this returns is in the file.
  ~TFileLogger() override;
  TFileLogger(const TFileLogger&) = delete;
  TFileLogger& operator=(const TFileLogger&) = delete;

  bool IsActive() const override { return Active; }
  // Queues the line; without a writer, an enabled logger writes it to standard
  // output and a disabled one drops it. Any thread.
  void WriteLine(const std::string& Line) override;
  void WriteLine(std::string&& Line);
  // The head of a line WholeLength bytes long, which its writer built only as
  // far as this logger writes it (its maximum line length): written as that
  // line would be, cut with the marker that names WholeLength. Any thread.
  void WriteCutLine(std::string&& Head, std::size_t WholeLength);
  // Header lines for the top of the next new (empty) file. Any thread.
  void SetHeaderLines(const std::vector<std::string>& Lines);
  const std::string& GetFileName() const { return FileName; }

 private:
  std::unique_ptr<TAsyncLogWriterThread> Writer;
  std::string FileName;
  bool Enabled;
  bool Active = false;
};

}  // namespace vessor
