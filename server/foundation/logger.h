// The process-wide server log: five levels, two event writers and the small
// helpers every caller uses to build log texts. Entry points may be called from
// any thread, also while InitLogger or FinalizeLogger runs (a stop signal can
// arrive while the log is set up): the file object is read and replaced under
// the logger's own lock, and a line written meanwhile goes to the old file, the
// new one or the console, never to a freed one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "server/platform/clock.h"
#include "server/text/url_user_info.h"

namespace vessor {

// Where finished server-log lines go when the log has a file. The file logger
// implements it; WriteLine queues and returns at once, from any thread.
class ILogLineSink {
 public:
  virtual ~ILogLineSink() = default;
  virtual bool IsActive() const = 0;
  virtual void WriteLine(const std::string& Line) = 0;
};

void InitLogger(const std::string& LogDir, bool Enabled, bool Verbose, std::int32_t MaxSizeMb,
                std::int32_t MaxFiles);
void FinalizeLogger();

bool IsVerboseLogging();
void LogPerf(const std::string& Message);
void LogDebug(const std::string& Message);
void LogInfo(const std::string& Message);
void LogWarn(const std::string& Message);
void LogError(const std::string& Message);
// Inside a catch block only: an ERROR line "<Context>: <what>" for the caught
// std::exception, "<Context>" alone for anything else. Never throws.
void LogCaughtError(const std::string& Context) noexcept;
void LogDebugEvent(const std::string& Key, const std::string& Detail);
void LogPerfEvent(const std::string& Key, const std::string& Detail);
// A debug event whose detail text (Detail()) is built only when verbose logging is on.
template <typename TDetail>
void LogVerboseEvent(const char* Key, TDetail&& Detail) {
  if (IsVerboseLogging()) LogDebugEvent(Key, Detail());
}
void LogMessage(const std::string& Level, const std::string& Message);
// A line of the server-log file is cut at kServerLogLineLength bytes. Of a
// longer message the log reads only its first kLogMessageHeadBytes (the mask
// reads them as a cut text), and counts the rest for the cut's marker; a
// writer of a large text (a request body) need build no more than that.
inline constexpr std::int32_t kServerLogLineLength = 2048;
inline constexpr std::size_t kLogMaskMargin = 1024;
inline constexpr std::size_t kLogMessageHeadBytes = kServerLogLineLength + kLogMaskMargin;
// LogMessage of a message of which only Head was built: WholeLength bytes in
// all, the bytes not built counted as they are (a text written as JSON needs
// no escape of the log's). Head is masked as a cut text when it is shorter
// than the whole.
void LogMessageHead(const std::string& Level, const std::string& Head, std::size_t WholeLength);

bool IsLoggingEnabled();
// Full path of the open server log file; empty without a file logger.
std::string ServerLogPath();

// Outside text made safe for one log line: the user information of its URLs
// masked (MaskSecretsForLog); CR LF and lone CR or LF become "\n" and "\r", a
// tab "\t", every other control character (C0, DEL and C1) a "\xNN" or "\u00NN"
// escape, and the line and paragraph separators U+2028 and U+2029 "\u2028" and
// "\u2029", so no text can start a line of its own; then cut to MaxLen bytes
// (MaxLen <= 0: no cut) with "...<truncated len=N>". The mask comes before the
// cut: no cut leaves part of a password without the "@" that marks it. Of a
// text longer than MaxLen and a margin only that much is read: the mask reads
// it as a cut text (MaskSecretsOfCutText), and N counts the rest as it is
// escaped, not masked. End Cut: S itself may be cut off by its sender (a body
// that does not parse).
std::string EscapeLogText(const std::string& S, std::int32_t MaxLen,
                          ETextEnd End = ETextEnd::Whole);
// EscapeLogText of a text of which only Head was built: WholeLength bytes in
// all. Head is masked as a cut text when it is shorter, and the cut's marker
// counts the rest as it is.
std::string EscapeLogTextHead(const std::string& Head, std::size_t WholeLength, std::int32_t MaxLen,
                              ETextEnd End = ETextEnd::Whole);
// The same escaping without a cut. Every server-log line passes through it, and
// so does client text quoted in an error message (a method or task name, an
// id): the client then reads what it sent, a NUL included, and cannot make the
// message name something else.
std::string EscapeLogControlCharacters(const std::string& S);

// A session id is the credential of its device locks: only its first eight
// characters go to a log, followed by "...".
std::string SessionIdForLog(const std::string& SessionId);
// A connection key, driver URI, registration, request or reply body or any
// other text that may carry a device URL, made safe to log or to show: the
// user information ("user:password@") of every URL in it becomes "***",
// however the URL is spelled, where a URL parser ends it (FindUrlUserInfo:
// the authority runs to the first "/", "?" or "#" or to the end of the value
// it sits in, the user information to its last "@"). The mask replaces the
// user information as the text spells it ("http:\/\/***\u0040host"). Every
// log line passes it (LogMessage), and so does every cut of client text,
// before the cut.
std::string MaskSecretsForLog(const std::string& Text);
std::string MaskSecretsForLog(std::string&& Text);  // the same, without a copy of a clean text
// The same for a text its sender may have cut off (a body that does not parse,
// the token a parse error quotes): an authority that the end of the text
// breaks off, or an escape it cuts in two, goes on past it: all of the
// authority that is there is masked, since the "@" that ends its user
// information, or another one, may be what was cut.
std::string MaskSecretsOfCutText(const std::string& Text);
// Whether the user information of a URL in Text holds the mask ("***")
// anywhere ("http://***@h", "http://op:***@h", "http://***:pw@h"), in any
// spelling: what a reply shows in place of a password, sent back.
bool HoldsMaskedUserInfo(const std::string& Text);
std::string BoolToLogText(bool Value);

std::uint64_t GetTickMs();
std::uint64_t ElapsedMs(std::uint64_t StartMs);

std::string FormatLogLine(const std::string& Level, const std::string& Message);
// The same line for a given moment and thread id text.
std::string FormatLogLineAt(const std::string& Level, const std::string& Message,
                            const platform::TLocalTime& When, const std::string& ThreadIdText);
std::string FormatLocalTimeForLog(const platform::TLocalTime& When);
void WriteConsoleLine(const std::string& Text);
std::string CurrentThreadIdText();
std::string AddThreadTag(const std::string& Message);

}  // namespace vessor
