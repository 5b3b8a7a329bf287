#include "server/foundation/logger.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cstdio>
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
#include "server/text/hex.h"
#include "server/text/text_utils.h"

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
    logger = std::make_unique<TFileLogger>(path, true, maxSize, maxFiles, 2048, "", false);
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

void AppendEscapedLogText(std::string& Out, const std::string& S);

// FormatLogLine(Level, Message) built in one string; Message escaped when Escape.
std::string BuildLogLine(const std::string& Level, const std::string& Message, bool Escape) {
  const std::string_view tid = ThreadIdText();
  std::string line;
  line.reserve(23 + 3 + Level.size() + 7 + tid.size() + 2 + Message.size() + 16);
  AppendLocalTime(line, platform::LocalNow());
  line += " [";
  line += Level;
  line += "] [tid=";
  line += tid;
  line += "] ";
  if (Escape)
    AppendEscapedLogText(line, Message);
  else
    line += Message;
  return line;
}

// What every spelling of a URL holds: a scheme separator, or an escape or
// percent sign that may spell one; cheap enough for every line, which then
// needs no further look.
bool MayHoldUserInfo(const std::string& Text) {
  return Text.find("://") != std::string::npos || Text.find_first_of("\\%") != std::string::npos;
}

}  // namespace

void LogMessage(const std::string& Level, const std::string& Message) {
  auto& st = State();
  if (!st.Enabled) return;
  // One call writes one line, whatever outside text the message carries, and no
  // caller can leave a URL's password in it: the mask goes before the escaping,
  // which would split a user information at its first escaped byte.
  std::string line = MayHoldUserInfo(Message)
                         ? BuildLogLine(Level, MaskSecretsForLog(Message), true)
                         : BuildLogLine(Level, Message, true);
  {
    std::shared_lock<std::shared_mutex> lock(st.FileLock);
    if (st.FileLogger) {
      st.FileLogger->WriteLine(std::move(line));
      return;
    }
  }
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

void AppendHexEscape(std::string& Out, const char* Prefix, unsigned Value) {
  Out += Prefix;
  AppendHexByte(Out, static_cast<std::uint8_t>(Value), EHexCase::Upper);
}

}  // namespace

namespace {

// Bytes that EscapeLogControlCharacters keeps as they are, whatever follows.
bool IsPlainLogByte(unsigned char c) {
  return c >= 0x20 && c != 0x7F && c != 0xC2 && c != 0xE2;
}

void AppendEscapedLogText(std::string& Out, const std::string& S) {
  std::string& out = Out;
  for (std::size_t i = 0; i < S.size(); ++i) {
    // Plain runs go in whole.
    std::size_t run = i;
    while (run < S.size() && IsPlainLogByte(static_cast<unsigned char>(S[run]))) ++run;
    if (run > i) {
      out.append(S, i, run - i);
      i = run;
      if (i == S.size()) break;
    }
    const unsigned char c = static_cast<unsigned char>(S[i]);
    if (c == '\r' && i + 1 < S.size() && S[i + 1] == '\n') {
      out += "\\n";
      ++i;
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      AppendHexEscape(out, "\\x", c);
    } else if (c == 0xC2 && i + 1 < S.size() && static_cast<unsigned char>(S[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(S[i + 1]) <= 0x9F) {
      // C1 controls (U+0080..U+009F) in UTF-8; NEL among them ends lines too.
      AppendHexEscape(out, "\\u00", static_cast<unsigned char>(S[i + 1]));
      ++i;
    } else if (c == 0xE2 && i + 2 < S.size() && static_cast<unsigned char>(S[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(S[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(S[i + 2]) == 0xA9)) {
      // U+2028 LINE SEPARATOR and U+2029 PARAGRAPH SEPARATOR end lines in some readers.
      out += static_cast<unsigned char>(S[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
}

}  // namespace

std::string EscapeLogControlCharacters(const std::string& S) {
  std::string out;
  out.reserve(S.size() + 8);
  AppendEscapedLogText(out, S);
  return out;
}

std::string EscapeLogText(const std::string& S, std::int32_t MaxLen) {
  // Masked before the cut, which could part a user information from its "@".
  std::string out = EscapeLogControlCharacters(MaskSecretsForLog(S));
  if (MaxLen > 0 && out.size() > static_cast<std::size_t>(MaxLen)) {
    std::string whole = std::to_string(out.size());
    out.resize(static_cast<std::size_t>(MaxLen));
    out += "...<truncated len=" + whole + ">";
  }
  return out;
}

std::string SessionIdForLog(const std::string& SessionId) {
  constexpr std::size_t kShown = 8;
  if (SessionId.size() <= kShown) return SessionId;
  return SessionId.substr(0, kShown) + "...";
}

namespace {

// The mask reads what a text means, not how it is spelled: a URL may come with
// JSON escapes ("http:\/\/", "\u0040", every character escaped, a JSON text
// inside a JSON string) or percent-encoded (a driver URI's query, a careless
// client), in any mix. Each reading decodes the text through a stack of
// layers, JSON escapes first, then percent-encoding, and keeps for every
// character it yields the bytes of the text that spell it; what a reading
// finds is masked in the text as it was written.
struct TSpelledChar {
  unsigned char C = 0;  // what it means; 0x80 stands for every non-ASCII character
  bool Escaped = false;  // decoded by the outermost JSON layer: content, never a quote
  bool Encoded = false;  // decoded by the outermost percent layer
  std::size_t Begin = 0, End = 0;  // its spelling in the text
};

class TCharReading {
 public:
  virtual ~TCharReading() = default;
  virtual bool Next(TSpelledChar& Out) = 0;
};

class TTextChars final : public TCharReading {
 public:
  explicit TTextChars(std::string_view Text) : Text(Text) {}
  bool Next(TSpelledChar& Out) override {
    if (Pos >= Text.size()) return false;
    Out = TSpelledChar{static_cast<unsigned char>(Text[Pos]), false, false, Pos, Pos + 1};
    ++Pos;
    return true;
  }

 private:
  std::string_view Text;
  std::size_t Pos = 0;
};

// One decoding layer over another reading, with the few characters of look-ahead
// an escape needs.
class TDecodingLayer : public TCharReading {
 public:
  explicit TDecodingLayer(TCharReading& Inner) : Inner(Inner) {}

 protected:
  // At least N characters ahead, unless the text ends first; how many there are.
  std::size_t Fill(std::size_t N) {
    while (Count < N && Inner.Next(Ahead[Count])) ++Count;
    return Count;
  }
  void Consume(std::size_t N) {
    for (std::size_t i = N; i < Count; ++i) Ahead[i - N] = Ahead[i];
    Count -= N;
  }
  TSpelledChar Spanning(unsigned char C, std::size_t Last) const {
    return TSpelledChar{C, false, false, Ahead[0].Begin, Ahead[Last].End};
  }
  static unsigned char Meaning(unsigned Value) {
    return Value < 0x80 ? static_cast<unsigned char>(Value) : 0x80;
  }

  TCharReading& Inner;
  TSpelledChar Ahead[6];
  std::size_t Count = 0;
};

class TJsonUnescaping final : public TDecodingLayer {
 public:
  using TDecodingLayer::TDecodingLayer;
  bool Next(TSpelledChar& Out) override {
    if (Fill(1) == 0) return false;
    if (Ahead[0].C == '\\' && Fill(2) >= 2) {
      if (const char* simple = std::strchr("\"\\/bfnrt", Ahead[1].C);
          simple != nullptr && Ahead[1].C != 0) {
        static const char kMeant[] = "\"\\/\b\f\n\r\t";
        Out = Spanning(static_cast<unsigned char>(kMeant[simple - "\"\\/bfnrt"]), 1);
        Out.Escaped = true;
        Consume(2);
        return true;
      }
      if (Ahead[1].C == 'u' && Fill(6) >= 6) {
        unsigned value = 0;
        bool hex = true;
        for (std::size_t i = 2; i < 6 && hex; ++i) {
          const int digit = HexDigitValue(static_cast<char>(Ahead[i].C));
          hex = digit >= 0;
          value = value * 16 + static_cast<unsigned>(digit < 0 ? 0 : digit);
        }
        if (hex) {
          Out = Spanning(Meaning(value), 5);
          Out.Escaped = true;
          Consume(6);
          return true;
        }
      }
    }
    Out = Ahead[0];
    Out.Escaped = false;
    Consume(1);
    return true;
  }
};

class TPercentDecoding final : public TDecodingLayer {
 public:
  using TDecodingLayer::TDecodingLayer;
  bool Next(TSpelledChar& Out) override {
    if (Fill(1) == 0) return false;
    if (Ahead[0].C == '%' && Fill(3) >= 3) {
      const int high = HexDigitValue(static_cast<char>(Ahead[1].C));
      const int low = HexDigitValue(static_cast<char>(Ahead[2].C));
      if (high >= 0 && low >= 0) {
        Out = Spanning(Meaning(static_cast<unsigned>(high * 16 + low)), 2);
        Out.Escaped = true;  // "%22" is content, no JSON quote
        Out.Encoded = true;
        Consume(3);
        return true;
      }
    }
    Out = Ahead[0];
    Out.Encoded = false;
    Consume(1);
    return true;
  }
};

struct TMaskSpan {
  std::size_t Begin, End;
};

// What ends a URL's authority. Not "," or "|": a password that holds one must
// still be masked whole. A quote or backslash ends it only as the JSON text's
// own; "&" only in a percent-encoded reading, where it ends a query parameter.
bool EndsAuthority(const TSpelledChar& C, bool PercentReading) {
  switch (C.C) {
    case '/': case '?': case '#': case ' ': case '\t': case '\r': case '\n':
    case '<': case '>': case '{': case '}': case '[': case ']':
      return true;
    case '"': case '\\':
      return !C.Escaped;
    case '&':
      return PercentReading && !C.Encoded;
    default:
      return false;
  }
}

// What one reading of the text finds: the user information of every URL, from
// after "://" to its authority's last "@" (a password may hold an "@" too), as
// spans of the text. With CutEnd, an authority that the text's end breaks off
// is masked to the end: the "@" that ends its user information may be cut.
// Says whether the reading yielded a backslash or a percent sign, which a
// further layer could decode.
struct TReadingResult {
  bool SawBackslash = false, SawPercent = false;
};

TReadingResult FindUserInfo(TCharReading& Reading, bool PercentReading, bool CutEnd,
                            std::vector<TMaskSpan>& Spans) {
  TReadingResult seen;
  unsigned char before1 = 0, before2 = 0;  // the two characters before this one
  bool inAuthority = false;
  bool authorityEmpty = true;
  std::size_t authorityBegin = 0, at = 0, lastEnd = 0;
  bool hasAt = false;
  TSpelledChar c;
  while (Reading.Next(c)) {
    seen.SawBackslash |= c.C == '\\';
    seen.SawPercent |= c.C == '%';
    if (inAuthority) {
      if (authorityEmpty) {
        authorityBegin = c.Begin;
        authorityEmpty = false;
      }
      if (EndsAuthority(c, PercentReading)) {
        if (hasAt) Spans.push_back({authorityBegin, at});
        inAuthority = false;
      } else if (c.C == '@') {
        hasAt = true;
        at = c.Begin;
      }
    } else if (c.C == '/' && before1 == '/' && before2 == ':') {
      inAuthority = true;
      authorityEmpty = true;
      hasAt = false;
    }
    before2 = before1;
    before1 = c.C;
    lastEnd = c.End;
  }
  if (inAuthority && !authorityEmpty) {
    if (CutEnd)
      Spans.push_back({authorityBegin, lastEnd});
    else if (hasAt)
      Spans.push_back({authorityBegin, at});
  }
  return seen;
}

// Every reading that can mean something else than the text itself: up to two
// JSON layers (a JSON text inside a JSON string), each with up to two percent
// layers, a layer only when the one below it left something for it to decode.
std::vector<TMaskSpan> UserInfoSpans(std::string_view Text, bool CutEnd) {
  constexpr int kMaxLayers = 2;
  std::vector<TMaskSpan> spans;
  for (int json = 0; json <= kMaxLayers; ++json) {
    bool backslash = false;
    for (int percent = 0; percent <= kMaxLayers; ++percent) {
      TTextChars text(Text);
      std::vector<std::unique_ptr<TCharReading>> layers;
      TCharReading* top = &text;
      for (int i = 0; i < json; ++i) {
        layers.push_back(std::make_unique<TJsonUnescaping>(*top));
        top = layers.back().get();
      }
      for (int i = 0; i < percent; ++i) {
        layers.push_back(std::make_unique<TPercentDecoding>(*top));
        top = layers.back().get();
      }
      const TReadingResult seen = FindUserInfo(*top, percent > 0, CutEnd, spans);
      if (percent == 0) backslash = seen.SawBackslash;
      if (!seen.SawPercent) break;
    }
    if (!backslash) break;
  }
  return spans;
}

std::string MaskUserInfo(std::string&& Text, bool CutEnd) {
  // A text without a separator, escape or percent sign holds no URL to read.
  if (Text.find("://") == std::string::npos && Text.find_first_of("\\%") == std::string::npos)
    return std::move(Text);
  std::vector<TMaskSpan> spans = UserInfoSpans(Text, CutEnd);
  if (spans.empty()) return std::move(Text);
  std::sort(spans.begin(), spans.end(),
            [](const TMaskSpan& A, const TMaskSpan& B) { return A.Begin < B.Begin; });
  std::string out;
  out.reserve(Text.size());
  std::size_t pos = 0;
  for (std::size_t i = 0; i < spans.size();) {
    // Spans the readings found over one another mask once.
    const std::size_t begin = spans[i].Begin;
    std::size_t end = spans[i].End;
    for (++i; i < spans.size() && spans[i].Begin <= end; ++i) end = std::max(end, spans[i].End);
    out.append(Text, pos, begin - pos);
    out += "***";
    pos = end;
  }
  out.append(Text, pos, std::string::npos);
  return out;
}

}  // namespace

std::string MaskSecretsForLog(const std::string& Text) {
  return MaskUserInfo(std::string(Text), false);
}

std::string MaskSecretsForLog(std::string&& Text) {
  return MaskUserInfo(std::move(Text), false);
}

std::string MaskSecretsOfCutText(const std::string& Text) {
  return MaskUserInfo(std::string(Text), true);
}

bool HoldsMaskedUserInfo(const std::string& Text) {
  if (Text.find("://***@") != std::string::npos) return true;
  // The mask writes "%40" as it found it; the separator before it may be "%3a%2f%2f".
  return Text.find("***%40") != std::string::npos &&
         AsciiUpper(Text).find("%3A%2F%2F***%40") != std::string::npos;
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
