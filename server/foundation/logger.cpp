#include "server/foundation/logger.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "server/foundation/file_logger.h"
#include "server/platform/fs_path.h"
#include "server/platform/thread.h"

namespace vessor {
namespace {

struct TLoggerState {
  std::atomic<bool> Enabled{true};
  std::atomic<bool> Verbose{false};
  std::int32_t MaxSizeMb = 0;
  std::int32_t MaxFiles = 0;
  std::unique_ptr<TFileLogger> FileLogger;
  std::string Path;

  // Process end frees a logger still open (its queue is written) without a line.
  ~TLoggerState() { FileLogger.reset(); }
};

std::mutex& ConsoleMutex() {
  static std::mutex m;
  return m;
}

TLoggerState& State() {
  // Built first so that it is destroyed last: the file logger's writer may still
  // write to the console while the state is torn down at process end.
  ConsoleMutex();
  static TLoggerState state;
  return state;
}

std::string Trim(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return std::string();
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace

void InitLogger(const std::string& LogDir, bool Enabled, bool Verbose, std::int32_t MaxSizeMb,
                std::int32_t MaxFiles) {
  auto& st = State();
  st.Enabled = Enabled;
  st.Verbose = Verbose;
  st.MaxSizeMb = MaxSizeMb < 0 ? 0 : MaxSizeMb;
  st.MaxFiles = MaxFiles < 0 ? 0 : MaxFiles;
  st.FileLogger.reset();
  st.Path.clear();
  if (!Enabled) return;

  std::string dir = Trim(LogDir);
  if (dir.empty()) {
    WriteConsoleLine(FormatLogLine("WARN", "File logging disabled: log directory is empty"));
    return;
  }
  try {
    std::error_code ec;
    std::filesystem::create_directories(platform::Utf8Path(dir), ec);
    std::string path = dir;
    if (path.back() != '/' && path.back() != '\\')
      path += static_cast<char>(std::filesystem::path::preferred_separator);
    path += "vessor.log";
    st.Path = path;
    st.FileLogger =
        std::make_unique<TFileLogger>(path, true, st.MaxSizeMb, st.MaxFiles, 2048, "", false);
    if (!st.FileLogger->IsActive()) {
      st.FileLogger.reset();
      st.Path.clear();
    }
  } catch (const std::exception& e) {
    st.FileLogger.reset();
    st.Path.clear();
    WriteConsoleLine(FormatLogLine(
        "WARN",
        std::string("File logger initialization failed; logging will continue to console only: ") +
            e.what() + "; dir=" + dir));
  }
  if (!st.Path.empty())
    LogMessage("INFO", "Async file logger initialized: " + st.Path);
  else
    LogMessage("WARN", "File logger unavailable; console-only logging is active");
  if (st.MaxSizeMb > 0 || st.MaxFiles > 0)
    LogMessage("INFO", "Server log rotation: max_size_mb=" + std::to_string(st.MaxSizeMb) +
                           ", max_files=" + std::to_string(st.MaxFiles));
  if (Verbose) LogMessage("DEBUG", "Verbose logging enabled");
}

void FinalizeLogger() {
  auto& st = State();
  LogMessage("INFO", "Logger finalized");
  st.FileLogger.reset();
  st.Path.clear();
  st.Enabled = true;
  st.Verbose = false;
  st.MaxSizeMb = 0;
  st.MaxFiles = 0;
}

void LogMessage(const std::string& Level, const std::string& Message) {
  auto& st = State();
  if (!st.Enabled) return;
  std::string line = FormatLogLine(Level, Message);
  if (st.FileLogger)
    st.FileLogger->WriteLine(line);
  else
    WriteConsoleLine(line);
}

void LogPerf(const std::string& Message) {
  if (State().Enabled && State().Verbose) LogMessage("PERF", Message);
}
void LogDebug(const std::string& Message) {
  if (State().Enabled && State().Verbose) LogMessage("DEBUG", Message);
}
void LogInfo(const std::string& Message) {
  LogMessage("INFO", Message);
}
void LogWarn(const std::string& Message) {
  LogMessage("WARN", Message);
}
void LogError(const std::string& Message) {
  LogMessage("ERROR", Message);
}

static std::string EventText(const std::string& Key, const std::string& Detail) {
  return Detail.empty() ? Key : Key + ": " + Detail;
}
void LogDebugEvent(const std::string& Key, const std::string& Detail) {
  LogDebug(EventText(Key, Detail));
}
void LogPerfEvent(const std::string& Key, const std::string& Detail) {
  LogPerf(EventText(Key, Detail));
}

bool IsVerboseLogging() {
  return State().Verbose;
}
bool IsLoggingEnabled() {
  return State().Enabled;
}
std::string ServerLogPath() {
  return State().Path;
}

std::string EscapeLogText(const std::string& S, std::int32_t MaxLen) {
  std::string out;
  out.reserve(S.size() + 8);
  for (std::size_t i = 0; i < S.size(); ++i) {
    char c = S[i];
    if (c == '\r' && i + 1 < S.size() && S[i + 1] == '\n') {
      out += "\\n";
      ++i;
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  if (MaxLen > 0 && out.size() > static_cast<std::size_t>(MaxLen)) {
    std::string whole = std::to_string(out.size());
    out.resize(static_cast<std::size_t>(MaxLen));
    out += "...<truncated len=" + whole + ">";
  }
  return out;
}

std::string BoolToLogText(bool Value) {
  return Value ? "true" : "false";
}

std::uint64_t GetTickMs() {
  return platform::MonotonicMs();
}

std::uint64_t ElapsedMs(std::uint64_t StartMs) {
  std::uint64_t now = GetTickMs();
  return now >= StartMs ? now - StartMs : 0;
}

std::string FormatLocalTimeForLog(const platform::TLocalTime& t) {
  char buf[40];
  std::snprintf(buf, sizeof(buf), "%04d-%02d-%02d %02d:%02d:%02d.%03d", t.Year, t.Month, t.Day,
                t.Hour, t.Minute, t.Second, t.Millisecond);
  return buf;
}

std::string FormatLogLineAt(const std::string& Level, const std::string& Message,
                            const platform::TLocalTime& When, const std::string& ThreadIdText) {
  return FormatLocalTimeForLog(When) + " [" + Level + "] [tid=" + ThreadIdText + "] " + Message;
}

std::string FormatLogLine(const std::string& Level, const std::string& Message) {
  return FormatLocalTimeForLog(platform::LocalNow()) + " [" + Level + "] " + AddThreadTag(Message);
}

void WriteConsoleLine(const std::string& Text) {
  try {
    std::lock_guard<std::mutex> lock(ConsoleMutex());
    std::fwrite(Text.data(), 1, Text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  } catch (...) {
  }
}

std::string CurrentThreadIdText() {
  try {
    return std::to_string(platform::CurrentThreadId());
  } catch (...) {
    return "unknown";
  }
}

std::string AddThreadTag(const std::string& Message) {
  return "[tid=" + CurrentThreadIdText() + "] " + Message;
}

}  // namespace vessor
