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

bool IsLoggingEnabled();
// Full path of the open server log file; empty without a file logger.
std::string ServerLogPath();

// Outside text made safe for one log line: the user information of its URLs
// masked (MaskSecretsForLog); CR LF and lone CR or LF become "\n" and "\r", a
// tab "\t", every other control character (C0, DEL and C1) a "\xNN" or "\u00NN"
// escape, and the line and paragraph separators U+2028 and U+2029 "\u2028" and
// "\u2029", so no text can start a line of its own; then cut to MaxLen bytes
// (MaxLen <= 0: no cut) with "...<truncated len=N>". The mask comes before the
// cut: no cut leaves part of a password without the "@" that marks it.
std::string EscapeLogText(const std::string& S, std::int32_t MaxLen);
// The same escaping without a cut. Every server-log line passes through it, and
// so does client text quoted in an error message (a method or task name, an
// id): the client then reads what it sent, a NUL included, and cannot make the
// message name something else.
std::string EscapeLogControlCharacters(const std::string& S);

// A session id is the credential of its device locks: only its first eight
// characters go to a log, followed by "...".
std::string SessionIdForLog(const std::string& SessionId);
// A connection key, driver URI, registration, request or reply body or any
// other text that may carry a device URL, made safe to log: the user
// information ("user:password@") of every URL in it becomes "***", however the
// URL is spelled. The URL is read for what it means: through JSON escapes
// ("http:\/\/", "\u0040", every character escaped, a JSON text inside a JSON
// string) and percent-encoding ("%3A%2F%2Fuser%3Apassword%40" inside a query),
// in any mix, up to two layers of each; the mask replaces the user
// information as the text spells it ("http:\/\/***\u0040host"). Every log line
// passes it (LogMessage), and so does every cut of client text, before the cut.
std::string MaskSecretsForLog(const std::string& Text);
std::string MaskSecretsForLog(std::string&& Text);  // the same, without a copy of a clean text
// The same for a text its sender may have cut off (a body that does not parse,
// the token a parse error quotes): an authority that the end of the text
// breaks off is masked to the end, since the "@" that ends its user
// information, or another one, may be what was cut.
std::string MaskSecretsOfCutText(const std::string& Text);
// Whether a URL in Text has the mask itself ("***") for its user information, in
// either form: what a reply shows in place of a password.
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
