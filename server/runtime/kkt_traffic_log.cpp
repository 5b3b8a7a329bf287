/*
 * Builds and writes the text log of exchanges with a device: a header describing the build,
 * system, device and runtime, then entries for each command and its result. Every line goes
 * through FormatTrafficLogLine, which escapes the text and adds the level, tag and time. The
 * header is returned as lines for the caller to write, while command entries go straight to the
 * sink. No state is kept between calls, so a request is matched to its result only by the CodeText
 * the caller passes to both.
 */
#include "server/runtime/kkt_traffic_log.h"

#include <cstdio>

#include "server/foundation/build_info.h"
#include "server/foundation/file_logger.h"
#include "server/foundation/logger.h"
#include "server/foundation/system_info.h"
#include "server/runtime/kkt_command_names.h"
#include "server/text/hex.h"

namespace vessor {
namespace {

const std::string kStars(77, '*');

// The search resumes after the inserted text, so a replacement that contains the pattern is not
// matched again. The pattern must not be empty: it would match at every position and the loop
// would not end.
std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
    s.replace(pos, from.size(), to);
  return s;
}

}  // namespace

// A null Clock falls back to the platform's local time. The time is read per call, so lines of one
// block can carry different times.
std::string FormatTrafficLogLine(const std::string& Level, const std::string& Text, IClock* Clock) {
  platform::TLocalTime when = Clock ? DecodeDateTime(Clock->Now()) : platform::LocalNow();
  // Device and client text may hold control characters: one line stays one line.
  return FormatTaggedLogLineAt(Level, kTrafficLogTag, EscapeLogControlCharacters(Text), when);
}

TKktTrafficLogHeaderLines BuildTrafficLogHeaderLines(const std::string& DeviceLine,
                                                     const std::string& MetricsJson,
                                                     const std::string& RuntimeJson,
                                                     IClock* Clock) {
  TKktTrafficLogHeaderLines lines;
  auto add = [&](const std::string& text) {
    lines.push_back(FormatTrafficLogLine("I", text, Clock));
  };
  add(kStars);
  add("SERVER: " + GetBuildInfoJson());
  add("SYSTEM: " + GetSystemInfoJson());
  // The registration or connection it shows may hold a URL with a password.
  add(MaskSecretsForLog(DeviceLine));
  // Blank metrics drop the whole line, so the header has six lines without them and seven with
  // them.
  if (!TrimText(MetricsJson).empty()) add("METRICS: " + MetricsJson);
  add("RUNTIME: " + RuntimeJson);
  add(kStars);
  return lines;
}

std::string FormatTrafficHexBytes(const TBytes& Bytes) {
  if (Bytes.empty()) return "<empty>";
  return BytesToSpacedHexText(Bytes);
}

std::string FormatTrafficConnectionText(const TConnectionParams& Params) {
  const std::string type = NormalizeConnectionType(Params.ConnectionType);
  const std::string port = Params.ComPort.GetValueOrDefault("");
  // Unset values still print: with neither address nor port, a tcp connection reads "TCP::0".
  const std::string ipAndPort = Params.IpAddress.GetValueOrDefault("") + ":" +
                                std::to_string(Params.TcpPort.GetValueOrDefault(0));
  if (type == "com_port" || type == "serial")
    return "COM:" + AsciiUpper(port) + ":" + std::to_string(Params.Baudrate.GetValueOrDefault(0));
  if (type == "tcp") return "TCP:" + ipAndPort;
  if (type == "btserial") return "BTSERIAL:" + port;
  if (type == "cdcacm") return "CDCACM:" + port;
  if (type == "ssl") return "SSL:" + ipAndPort;
  // Types without a case of their own show just the type name, with no address or port.
  return AsciiUpper(type);
}

std::string FormatTrafficProtocolText(const TConnectionParams& Params) {
  // Value 1 is shown as v2; an unset or different value is shown as v1.
  return Params.ProtocolType.HasValue && Params.ProtocolType.Value == 1 ? "v2" : "v1";
}

std::string FormatTrafficOneLine(const std::string& Text) {
  // The pair must go first so that it becomes one space: "a\r\nb" gives "a b", whereas replacing
  // "\r" and "\n" separately would give two spaces.
  std::string s = ReplaceAll(Text, "\r\n", " ");
  s = ReplaceAll(s, "\r", " ");
  s = ReplaceAll(s, "\n", " ");
  return TrimText(s);
}

void WriteTrafficLogLine(ILogLineSink* Logger, const std::string& Level, const std::string& Text,
                         IClock* Clock) {
  if (!Logger) return;
  Logger->WriteLine(FormatTrafficLogLine(Level, Text, Clock));
}

void LogTrafficCommand(ILogLineSink* Logger, const TConnectionParams& Params,
                       const std::string& CodeText, const TBytes& Request, std::int32_t TimeoutMs,
                       IClock* Clock) {
  // WriteTrafficLogLine also checks for null, but returning here avoids formatting the bytes and
  // names for nothing.
  if (!Logger) return;
  WriteTrafficLogLine(Logger, "D", kStars, Clock);
  WriteTrafficLogLine(Logger, "D",
                      "CMD: " + CodeText + " (" + GetKktCommandName(Request) + ") -> " +
                          FormatTrafficConnectionText(Params) + "; T:" + std::to_string(TimeoutMs) +
                          "; P:" + FormatTrafficProtocolText(Params),
                      Clock);
  WriteTrafficLogLine(Logger, "D", "-> " + FormatTrafficHexBytes(Request), Clock);
}

void LogTrafficCommandResult(ILogLineSink* Logger, const std::string& CodeText,
                             const TBytes& Response, std::int32_t ResultCode,
                             const std::string& Description, std::int64_t ElapsedMs,
                             IClock* Clock) {
  if (!Logger) return;
  WriteTrafficLogLine(Logger, "D", "<- " + FormatTrafficHexBytes(Response), Clock);
  std::string result = std::to_string(ResultCode);
  // Hex is added only for codes from zero up, as the unsigned cast would turn -1 into FFFFFFFF.
  // Code 5 gives "5 (0x05)" and 300 gives "300 (0x12C)".
  if (ResultCode >= 0) {
    char hex[16];
    std::snprintf(hex, sizeof(hex), "%02X", static_cast<unsigned>(ResultCode));
    result += std::string(" (0x") + hex + ")";
  }
  const std::string description = FormatTrafficOneLine(Description);
  if (!description.empty()) result += " " + description;
  // Any nonzero code, negative ones included, raises this line to "E"; the response bytes above
  // stay at "D".
  WriteTrafficLogLine(
      Logger, ResultCode != 0 ? "E" : "D",
      "CMD " + CodeText + " result: " + result + "; elapsed_ms: " + std::to_string(ElapsedMs),
      Clock);
}

}  // namespace vessor
