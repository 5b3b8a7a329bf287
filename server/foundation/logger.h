// The process-wide server log: five levels, two event writers and the small
// helpers every caller uses to build log texts. Entry points may be called from
// any thread; InitLogger/FinalizeLogger only while no other thread logs.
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

void LogPerf(const std::string& Message);
void LogDebug(const std::string& Message);
void LogInfo(const std::string& Message);
void LogWarn(const std::string& Message);
void LogError(const std::string& Message);
void LogDebugEvent(const std::string& Key, const std::string& Detail);
void LogPerfEvent(const std::string& Key, const std::string& Detail);
void LogMessage(const std::string& Level, const std::string& Message);

bool IsVerboseLogging();
bool IsLoggingEnabled();
// Full path of the open server log file; empty without a file logger.
std::string ServerLogPath();

std::string EscapeLogText(const std::string& S, std::int32_t MaxLen);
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
