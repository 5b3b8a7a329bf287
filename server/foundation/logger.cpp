#include "server/foundation/logger.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "server/foundation/file_logger.h"
#include "server/platform/console_output.h"
#include "server/platform/fs_path.h"
#include "server/platform/mutex.h"
#include "server/platform/thread.h"
#include "server/text/text_utils.h"
#include "server/text/url_user_info.h"

namespace vessor {
namespace {

struct TLoggerState {
  std::atomic<bool> Enabled{true};
  std::atomic<bool> Verbose{false};
  // Guards FileLogger and Path: writers share it, InitLogger and
  // FinalizeLogger take it alone to replace them. A file logger is freed only
  // after it left the state, outside the lock (its destructor writes its queue).
  std::shared_mutex FileLock;
  std::int32_t MaxSizeMb = 0;
  std::int32_t MaxFiles = 0;
  std::unique_ptr<TFileLogger> FileLogger;
  std::string Path;

  // Takes the file logger and path out of the state; the caller frees the logger.
  std::unique_ptr<TFileLogger> Detach() {
    std::unique_lock<std::shared_mutex> lock(FileLock);
    Path.clear();
    return std::move(FileLogger);
  }

  // Process end frees a logger still open (its queue is written) without a line.
  ~TLoggerState() { Detach().reset(); }
};

// Lines written from several threads reach the console whole, one at a time.
struct TConsole {
  TMutex Mutex;
  void WriteLine(const std::string& Text) REQUIRES(Mutex) {
    platform::WriteStandardOutput(Text + "\n");
  }
};

TConsole& Console() {
  static TConsole console;
  return console;
}

TLoggerState& State() {
  // Built first so that it is destroyed last: the file logger's writer may still
  // write to the console while the state is torn down at process end.
  Console();
  static TLoggerState state;
  return state;
}

}  // namespace

void InitLogger(const std::string& LogDir, bool Enabled, bool Verbose, std::int32_t MaxSizeMb,
                std::int32_t MaxFiles) {
  auto& st = State();
  const std::int32_t maxSize = MaxSizeMb < 0 ? 0 : MaxSizeMb;
  const std::int32_t maxFiles = MaxFiles < 0 ? 0 : MaxFiles;
  st.Detach().reset();
  {
    std::unique_lock<std::shared_mutex> lock(st.FileLock);
    st.MaxSizeMb = maxSize;
    st.MaxFiles = maxFiles;
  }
  st.Enabled = Enabled;
  st.Verbose = Verbose;
  if (!Enabled) return;

  std::string dir = TrimSpaceChars(LogDir);
  if (dir.empty()) {
    WriteConsoleLine(FormatLogLine("WARN", "File logging disabled: log directory is empty"));
    return;
  }
  std::unique_ptr<TFileLogger> logger;
  std::string path;
  try {
    std::error_code ec;
    std::filesystem::create_directories(platform::Utf8Path(dir), ec);
    path = dir;
    if (path.back() != '/' && path.back() != '\\')
      path += static_cast<char>(std::filesystem::path::preferred_separator);
    path += "vessor.log";
    logger = std::make_unique<TFileLogger>(path, true, maxSize, maxFiles, kServerLogLineLength, "",
                                           false);
    if (!logger->IsActive()) {
      logger.reset();
      path.clear();
    }
  } catch (const std::exception& e) {
    logger.reset();
    path.clear();
    WriteConsoleLine(FormatLogLine(
        "WARN",
        std::string("File logger initialization failed; logging will continue to console only: ") +
            e.what() + "; dir=" + dir));
  }
  std::unique_ptr<TFileLogger> replaced;
  {
    std::unique_lock<std::shared_mutex> lock(st.FileLock);
    replaced = std::move(st.FileLogger);
    st.FileLogger = std::move(logger);
    st.Path = path;
  }
  replaced.reset();  // a concurrent InitLogger's file, if any
  if (!path.empty())
    LogMessage("INFO", "Async file logger initialized: " + path);
  else
    LogMessage("WARN", "File logger unavailable; console-only logging is active");
  if (maxSize > 0 || maxFiles > 0)
    LogMessage("INFO", "Server log rotation: max_size_mb=" + std::to_string(maxSize) +
                           ", max_files=" + std::to_string(maxFiles));
  if (Verbose) LogMessage("DEBUG", "Verbose logging enabled");
}

void FinalizeLogger() {
  auto& st = State();
  LogMessage("INFO", "Logger finalized");
  st.Detach().reset();
  {
    std::unique_lock<std::shared_mutex> lock(st.FileLock);
    st.MaxSizeMb = 0;
    st.MaxFiles = 0;
  }
  st.Enabled = true;
  st.Verbose = false;
}

namespace {

// The thread's id text, found once per thread (trivially destructible, so any
// thread may keep it to its end).
std::string_view ThreadIdText() {
  thread_local char text[24];
  thread_local std::size_t length = 0;
  if (length == 0) {
    const std::string id = CurrentThreadIdText();
    length = std::min(id.size(), sizeof text);
    std::copy_n(id.data(), length, text);
  }
  return std::string_view(text, length);
}

void AppendDigits(std::string& Out, int Value, int Width) {
  char digits[4];
  for (int i = Width - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + Value % 10);
    Value /= 10;
  }
  Out.append(digits, static_cast<std::size_t>(Width));
}

// FormatLocalTimeForLog appended, without a format call for the usual values.
void AppendLocalTime(std::string& Out, const platform::TLocalTime& t) {
  const bool plain = t.Year >= 0 && t.Year <= 9999 && t.Month >= 0 && t.Month <= 99 && t.Day >= 0 &&
                     t.Day <= 99 && t.Hour >= 0 && t.Hour <= 99 && t.Minute >= 0 &&
                     t.Minute <= 99 && t.Second >= 0 && t.Second <= 99 && t.Millisecond >= 0 &&
                     t.Millisecond <= 999;
  if (!plain) {
    Out += FormatLocalTimeForLog(t);
    return;
  }
  AppendDigits(Out, t.Year, 4);
  Out += '-';
  AppendDigits(Out, t.Month, 2);
  Out += '-';
  AppendDigits(Out, t.Day, 2);
  Out += ' ';
  AppendDigits(Out, t.Hour, 2);
  Out += ':';
  AppendDigits(Out, t.Minute, 2);
  Out += ':';
  AppendDigits(Out, t.Second, 2);
  Out += '.';
  AppendDigits(Out, t.Millisecond, 3);
}

void AppendEscapedLogText(std::string& Out, std::string_view S);

// The line's head: the date, level and thread.
std::string LogLineHead(const std::string& Level, std::size_t MessageBytes) {
  const std::string_view tid = ThreadIdText();
  std::string line;
  line.reserve(23 + 3 + Level.size() + 7 + tid.size() + 2 + MessageBytes + 16);
  AppendLocalTime(line, platform::LocalNow());
  line += " [";
  line += Level;
  line += "] [tid=";
  line += tid;
  line += "] ";
  return line;
}

// FormatLogLine(Level, Message) built in one string; Message escaped when Escape.
std::string BuildLogLine(const std::string& Level, std::string_view Message, bool Escape) {
  std::string line = LogLineHead(Level, Message.size());
  if (Escape)
    AppendEscapedLogText(line, Message);
  else
    line += Message;
  return line;
}

std::size_t EscapedLogTextLength(std::string_view S);
std::string MaskUserInfo(std::string&& Text, ETextEnd End);

// Where to cut S for a head of about Limit bytes: never inside a UTF-8
// character nor between CR and LF, so the head and the rest escape as the
// whole text does.
std::size_t HeadLength(std::string_view S, std::size_t Limit) {
  if (S.size() <= Limit) return S.size();
  std::size_t n = Limit;
  while (n > 0 && (static_cast<unsigned char>(S[n]) & 0xC0) == 0x80) --n;
  if (n > 0 && S[n - 1] == '\r' && S[n] == '\n') --n;
  return n;
}

// Message's first Length bytes masked as a cut text (Cut) or as a whole one.
std::string MaskedHead(std::string_view Message, std::size_t Length, bool Cut) {
  std::string head(Message.substr(0, Length));
  if (!MayHoldUrl(head)) return head;
  return MaskUserInfo(std::move(head), Cut ? ETextEnd::Cut : ETextEnd::Whole);
}

}  // namespace

namespace {

// Message, followed by NotBuilt bytes its writer never built (LogMessageHead).
void WriteMessage(const std::string& Level, const std::string& Message, std::size_t NotBuilt) {
  auto& st = State();
  if (!st.Enabled) return;
  // One call writes one line, whatever outside text the message carries, and no
  // caller can leave a URL's password in it: the mask goes before the escaping,
  // which would split a user information at its first escaped byte. The file
  // takes a line's first kServerLogLineLength bytes only: of a longer message
  // only that much and a margin is masked and escaped, and the rest counted.
  bool toFile = false;
  {
    std::shared_lock<std::shared_mutex> lock(st.FileLock);
    toFile = st.FileLogger != nullptr;
  }
  const std::size_t head = toFile ? HeadLength(Message, kLogMessageHeadBytes) : Message.size();
  std::string line = LogLineHead(Level, head);
  AppendEscapedLogText(line, MaskedHead(Message, head, head < Message.size() || NotBuilt > 0));
  const std::size_t whole =
      line.size() + EscapedLogTextLength(std::string_view(Message).substr(head)) + NotBuilt;
  {
    std::shared_lock<std::shared_mutex> lock(st.FileLock);
    if (st.FileLogger) {
      st.FileLogger->WriteCutLine(std::move(line), whole);
      return;
    }
  }
  // No file, or it went away meanwhile (the log is being replaced): a line cut
  // here says so.
  if (whole > line.size()) line += "...<truncated log line len=" + std::to_string(whole) + ">";
  WriteConsoleLine(line);
}

}  // namespace

void LogMessage(const std::string& Level, const std::string& Message) {
  WriteMessage(Level, Message, 0);
}

void LogMessageHead(const std::string& Level, const std::string& Head, std::size_t WholeLength) {
  WriteMessage(Level, Head, WholeLength > Head.size() ? WholeLength - Head.size() : 0);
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

void LogCaughtError(const std::string& Context) noexcept {
  try {
    try {
      throw;
    } catch (const std::exception& e) {
      LogError(Context + ": " + e.what());
    } catch (...) {
      LogError(Context);
    }
  } catch (...) {
    // Logging itself failed (no memory): nothing more can be said.
  }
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
  auto& st = State();
  std::shared_lock<std::shared_mutex> lock(st.FileLock);
  return st.Path;
}

namespace {

// Bytes that EscapeLogControlCharacters keeps as they are, whatever follows.
bool IsPlainLogByte(unsigned char c) {
  return c >= 0x20 && c != 0x7F && c != 0xC2 && c != 0xE2;
}

// Walks S as EscapeLogControlCharacters escapes it: Plain(Begin, End) for bytes
// kept, Escape(Text) for the escape written in place of others.
template <typename TPlain, typename TEscape>
void WalkEscapedLogText(std::string_view S, TPlain&& Plain, TEscape&& Escape) {
  auto escapeHex = [&](std::string_view Prefix, unsigned Value) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    char text[8];
    std::copy(Prefix.begin(), Prefix.end(), text);
    text[Prefix.size()] = kDigits[(Value >> 4) & 0xF];
    text[Prefix.size() + 1] = kDigits[Value & 0xF];
    Escape(std::string_view(text, Prefix.size() + 2));
  };
  for (std::size_t i = 0; i < S.size(); ++i) {
    // Plain runs go in whole.
    std::size_t run = i;
    while (run < S.size() && IsPlainLogByte(static_cast<unsigned char>(S[run]))) ++run;
    if (run > i) {
      Plain(i, run);
      i = run;
      if (i == S.size()) break;
    }
    const unsigned char c = static_cast<unsigned char>(S[i]);
    if (c == '\r' && i + 1 < S.size() && S[i + 1] == '\n') {
      Escape("\\n");
      ++i;
    } else if (c == '\r') {
      Escape("\\r");
    } else if (c == '\n') {
      Escape("\\n");
    } else if (c == '\t') {
      Escape("\\t");
    } else if (c < 0x20 || c == 0x7F) {
      escapeHex("\\x", c);
    } else if (c == 0xC2 && i + 1 < S.size() && static_cast<unsigned char>(S[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(S[i + 1]) <= 0x9F) {
      // C1 controls (U+0080..U+009F) in UTF-8; NEL among them ends lines too.
      escapeHex("\\u00", static_cast<unsigned char>(S[i + 1]));
      ++i;
    } else if (c == 0xE2 && i + 2 < S.size() && static_cast<unsigned char>(S[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(S[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(S[i + 2]) == 0xA9)) {
      // U+2028 LINE SEPARATOR and U+2029 PARAGRAPH SEPARATOR end lines in some readers.
      Escape(static_cast<unsigned char>(S[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
      i += 2;
    } else {
      Plain(i, i + 1);
    }
  }
}

void AppendEscapedLogText(std::string& Out, std::string_view S) {
  WalkEscapedLogText(
      S, [&](std::size_t B, std::size_t E) { Out.append(S.data() + B, E - B); },
      [&](std::string_view Escape) { Out += Escape; });
}

std::size_t EscapedLogTextLength(std::string_view S) {
  std::size_t length = 0;
  WalkEscapedLogText(
      S, [&](std::size_t B, std::size_t E) { length += E - B; },
      [&](std::string_view Escape) { length += Escape.size(); });
  return length;
}

}  // namespace

std::string EscapeLogControlCharacters(const std::string& S) {
  std::string out;
  out.reserve(S.size() + 8);
  AppendEscapedLogText(out, S);
  return out;
}

std::string EscapeLogText(const std::string& S, std::int32_t MaxLen, ETextEnd End) {
  return EscapeLogTextHead(S, S.size(), MaxLen, End);
}

std::string EscapeLogTextHead(const std::string& Head, std::size_t WholeLength, std::int32_t MaxLen,
                              ETextEnd End) {
  // Masked before the cut, which could part a user information from its "@";
  // of a longer text only what the cut keeps, and a margin, is read.
  const std::size_t head = MaxLen > 0
                               ? HeadLength(Head, static_cast<std::size_t>(MaxLen) + kLogMaskMargin)
                               : Head.size();
  const std::size_t notBuilt = WholeLength > Head.size() ? WholeLength - Head.size() : 0;
  const bool cut = head < Head.size() || notBuilt > 0;
  std::string out;
  AppendEscapedLogText(out, MaskedHead(Head, head, cut || End == ETextEnd::Cut));
  if (MaxLen <= 0 && !cut) return out;
  const std::size_t whole =
      out.size() + EscapedLogTextLength(std::string_view(Head).substr(head)) + notBuilt;
  if (cut || out.size() > static_cast<std::size_t>(MaxLen)) {
    if (MaxLen > 0) out.resize(std::min(out.size(), static_cast<std::size_t>(MaxLen)));
    out += "...<truncated len=" + std::to_string(whole) + ">";
  }
  return out;
}

std::string SessionIdForLog(const std::string& SessionId) {
  constexpr std::size_t kShown = 8;
  // Masked after the cut, as a cut text: an authority the cut leaves open is
  // masked to its end, so no part of a user information is shown.
  if (SessionId.size() <= kShown) return MaskSecretsForLog(SessionId);
  return MaskSecretsOfCutText(SessionId.substr(0, kShown)) + "...";
}

namespace {

std::string MaskUserInfo(std::string&& Text, ETextEnd End) {
  const std::vector<TUserInfoSpan> spans = FindUrlUserInfo(Text, End);
  if (spans.empty()) return std::move(Text);
  std::string out;
  out.reserve(Text.size());
  std::size_t pos = 0;
  for (const TUserInfoSpan& span : spans) {
    out.append(Text, pos, span.Begin - pos);
    out += "***";
    pos = span.End;
  }
  out.append(Text, pos, std::string::npos);
  return out;
}

}  // namespace

std::string MaskSecretsForLog(const std::string& Text) {
  if (!MayHoldUrl(Text)) return Text;
  return MaskUserInfo(std::string(Text), ETextEnd::Whole);
}

std::string MaskSecretsForLog(std::string&& Text) {
  return MaskUserInfo(std::move(Text), ETextEnd::Whole);
}

std::string MaskSecretsOfCutText(const std::string& Text) {
  if (!MayHoldUrl(Text)) return Text;
  return MaskUserInfo(std::string(Text), ETextEnd::Cut);
}

bool HoldsMaskedUserInfo(const std::string& Text) {
  for (const TUserInfoSpan& span : FindUrlUserInfo(Text, ETextEnd::Whole))
    if (span.HoldsMask) return true;
  return false;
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
  return BuildLogLine(Level, Message, false);
}

void WriteConsoleLine(const std::string& Text) {
  try {
    TConsole& console = Console();
    TMutexLock lock(console.Mutex);
    console.WriteLine(Text);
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
  std::string out = "[tid=";
  out += ThreadIdText();
  out += "] ";
  return out + Message;
}

}  // namespace vessor
