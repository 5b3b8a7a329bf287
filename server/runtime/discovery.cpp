/*
 * Runs one device search in a child process and brings its result back as a single JSON line on
 * standard output. In the child, the command line gives the time-out, a driver made from the
 * inherited configuration searches, and the envelope is written before that driver is freed. In
 * the parent, the first caller registers a flight, starts the child without holding the lock and
 * publishes the outcome, while callers arriving meanwhile wait on the same flight. Parsing takes
 * the envelope back apart and accepts plain members as well as Base64 ones.
 */
#include "server/runtime/discovery.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <memory>

#include "server/foundation/api_types.h"
#include "server/foundation/config.h"
#include "server/foundation/json_utils.h"
#include "server/foundation/logger.h"
#include "server/platform/environment.h"
#include "server/platform/mutex.h"
#include "server/platform/paths.h"
#include "server/platform/process.h"
#include "server/runtime/kkt_driver.h"
#include "server/text/text_utils.h"

namespace vessor {

namespace {

// A 32-bit decimal integer with an optional sign, nothing else.
bool TryParseInt32(const std::string& Text, std::int32_t& Value) {
  // Skips one leading sign. Empty text and a lone sign both leave i at the end, which the next
  // line refuses.
  std::size_t i = (!Text.empty() && (Text[0] == '-' || Text[0] == '+')) ? 1 : 0;
  if (i == Text.size()) return false;
  std::int64_t v = 0;
  for (; i < Text.size(); ++i) {
    if (Text[i] < '0' || Text[i] > '9') return false;
    v = v * 10 + (Text[i] - '0');
    // Checked at each digit, so a long run of digits cannot overflow v. The bound is one above
    // INT32_MAX to let "-2147483648" through; a positive 2147483648 is refused by the range check
    // after the sign is applied.
    if (v > static_cast<std::int64_t>(INT32_MAX) + 1) return false;
  }
  if (Text[0] == '-') v = -v;
  if (v < INT32_MIN || v > INT32_MAX) return false;
  Value = static_cast<std::int32_t>(v);
  return true;
}

// The padding sign "=" is left out on purpose: DecodeBase64Text keeps only what passes here and
// decodes without padding.
bool IsBase64Char(char C) {
  return (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || (C >= '0' && C <= '9') || C == '+' ||
         C == '/';
}

}  // namespace

// ---- Time-outs ---------------------------------------------------------------------------

std::int32_t ClampDiscoveryTimeoutMs(std::int64_t TimeoutMs) {
  if (TimeoutMs <= 0) return kDiscoveryDefaultTimeoutMs;
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(TimeoutMs, kDiscoveryMinTimeoutMs, kDiscoveryMaxTimeoutMs));
}

std::int32_t DiscoveryWaitTimeoutMs(std::int32_t TimeoutMs, std::int32_t WaitTimeoutMs) {
  std::int64_t wait = WaitTimeoutMs;
  // Added in 64 bits, since a time-out near INT32_MAX plus the margin would overflow 32 bits; the
  // clamp below brings the sum back into range. For example 15000 gives 17000, and INT32_MAX stays
  // INT32_MAX.
  if (wait <= 0) wait = static_cast<std::int64_t>(TimeoutMs) + kDiscoveryWaitMarginMs;
  wait = std::clamp<std::int64_t>(wait, kDiscoveryMinWaitMs, INT32_MAX);
  return static_cast<std::int32_t>(wait);
}

// ---- Child side --------------------------------------------------------------------------

bool HasCommandLineSwitch(const std::vector<std::string>& Args, const std::string& Name) {
  return std::any_of(Args.begin(), Args.end(),
                     [&](const std::string& Arg) { return EqualsNoCase(Arg, Name); });
}

std::int32_t GetCommandLineIntValue(const std::vector<std::string>& Args, const std::string& Name,
                                    std::int32_t Default) {
  // Stops one short of the end, so a name in last place is never matched and Args[i + 1] always
  // exists.
  for (std::size_t i = 0; i + 1 < Args.size(); ++i) {
    if (!EqualsNoCase(Args[i], Name)) continue;
    std::int32_t value = 0;
    return TryParseInt32(Args[i + 1], value) ? value : Default;
  }
  return Default;
}

std::optional<int> HandleDiscoveryHelperMode(const std::vector<std::string>& Args) {
  if (!HasCommandLineSwitch(Args, kDiscoverHelperSwitch)) return std::nullopt;
  return RunDiscoveryHelperMode(Args);
}

std::int32_t RunDiscoveryHelperMode(const std::vector<std::string>& Args) {
  const std::int32_t timeoutMs = ClampDiscoveryTimeoutMs(
      GetCommandLineIntValue(Args, kDiscoverTimeoutOption, kDiscoveryDefaultTimeoutMs));
  // Standard output carries the envelope and nothing else.
  InitLogger("", false, false, 0, 0);
  // Stays -1 until the driver returns a code, so a failure in configuration or driver creation is
  // reported as -1 with its message.
  std::int32_t resultCode = -1;
  std::string json;
  std::string errorMessage;
  // Freed only after the envelope is out: a driver that hangs or fails while it is
  // freed must not cost the parent its answer.
  std::unique_ptr<TKktDriver> driver;
  try {
    // The same driver the server uses: its configuration as this process inherits it
    // (ini file and environment; the helper's own arguments are not settings).
    TVessorConfig config;
    LoadServerConfig(config, "", {});
    // Starts from the present defaults and replaces two fields, so the other settings stay as they
    // were. They must be set before CreateKktDriver, which is given no settings of its own.
    TKktDriverSettings settings = DefaultKktDriverSettings();
    settings.DriverClass = config.KktDriver;
    settings.AccessCode = config.KktAccessCode;
    SetDefaultKktDriverSettings(settings);
    driver = CreateKktDriver();
    // A code other than 0 is no exception: it goes into the envelope with whatever JSON the driver
    // left and an empty error message.
    resultCode = driver->DiscoverDevices(timeoutMs, json);
  } catch (const std::exception& e) {
    resultCode = -1;
    errorMessage = e.what();
  } catch (...) {
    resultCode = -1;
    errorMessage = "Unknown error";
  }
  try {
    WriteDiscoveryEnvelope(resultCode, json, errorMessage);
  } catch (...) {
    // Nothing is left to tell: the parent sees an empty output.
  }
  try {
    driver.reset();
  } catch (...) {
  }
  FinalizeLogger();
  // The exit code is 0 even after a failed search; the parent learns of the failure from the
  // envelope.
  return 0;
}

std::string BuildDiscoveryEnvelope(std::int32_t ResultCode, const std::string& Json,
                                   const std::string& ErrorMessage) {
  TJson envelope = TJson::object();
  envelope["result_code"] = ResultCode;
  // Base64 keeps quotes, line ends and odd bytes of the driver's text from breaking the one-line
  // envelope. The JSON is repaired to UTF-8 first, while the error message below is encoded byte
  // for byte.
  envelope["json_output_utf8_base64"] = EncodeUtf8Base64(Json);
  envelope["error_message_base64"] = EncodeBase64Text(ErrorMessage);
  return DumpJson(envelope);
}

void WriteDiscoveryEnvelope(std::int32_t ResultCode, const std::string& Json,
                            const std::string& ErrorMessage) {
  // The whole line is built before anything is written, so an exception while building leaves the
  // output empty rather than cut short.
  const std::string line = BuildDiscoveryEnvelope(ResultCode, Json, ErrorMessage) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// ---- Parent side -------------------------------------------------------------------------

namespace {

// What one helper run gave. Ok says that an envelope was read, not that the search succeeded: a
// device's refusal is Ok with a ResultCode other than 0. The defaults describe a failure.
struct TDiscoveryOutcome {
  bool Ok = false;
  std::int32_t ResultCode = -1;
  std::string Json;
  std::string ErrorMessage;
};

// Starts the child, waits for it and turns each way it can end into an outcome. A start that
// raises and a time-out become messages with Ok false. TimeoutMs is passed on to the child; WaitMs
// bounds the parent's wait.
TDiscoveryOutcome RunOneHelper(std::int32_t TimeoutMs, std::int32_t WaitMs,
                               const std::string& Executable) {
  TDiscoveryOutcome out;
  const std::vector<std::string> arguments = {kDiscoverHelperSwitch, kDiscoverTimeoutOption,
                                              std::to_string(TimeoutMs)};
  platform::TChildRunResult run;
  try {
    run = platform::RunChildProcess(Executable, arguments, static_cast<std::uint32_t>(WaitMs));
  } catch (const std::exception& e) {
    out.ErrorMessage = std::string("Failed to start discovery helper: ") + e.what();
    return out;
  }
  // Tested before the output is parsed, so whatever a child wrote before its deadline is not taken
  // for an answer.
  if (run.TimedOut) {
    out.ErrorMessage = "Discovery helper timeout after " + std::to_string(WaitMs) + " ms";
    return out;
  }
  out.Ok = ParseDiscoveryEnvelope(run.Output, out.ResultCode, out.Json, out.ErrorMessage);
  return out;
}

// One helper child at a time for the whole process: a call that finds one
// running waits for it, within its own wait, and takes its outcome, so that
// clients cannot start a child each. A call that comes after it ended starts
// the next one.
TMutex g_FlightMutex;

// One run shared by the call that started it and the calls that joined it. Each holds it by
// shared_ptr, so it outlives g_Flight being cleared.
struct TDiscoveryFlight {
  bool Finished GUARDED_BY(g_FlightMutex) = false;
  // Written once before Finished is set, read after it was seen set.
  TDiscoveryOutcome Outcome;
};

// The _any kind, because it waits on a TMutex directly and std::condition_variable takes only a
// std::unique_lock of std::mutex.
std::condition_variable_any g_FlightDone;
std::shared_ptr<TDiscoveryFlight> g_Flight GUARDED_BY(g_FlightMutex);  // the running one, or none
// Calls inside wait_for below; the owner of the flight is not counted.
std::size_t g_Waiting GUARDED_BY(g_FlightMutex) = 0;

}  // namespace

bool RunDiscoveryInHelperProcess(std::int32_t TimeoutMs, std::int32_t WaitTimeoutMs,
                                 std::int32_t& ResultCode, std::string& Json,
                                 std::string& ErrorMessage, const std::string& HelperExecutable) {
  // The results are set to failure first, so the early return on a time-out needs to fill in only
  // the message.
  ResultCode = -1;
  Json.clear();
  ErrorMessage.clear();
  const std::int32_t timeoutMs = ClampDiscoveryTimeoutMs(TimeoutMs);
  const std::int32_t waitMs = DiscoveryWaitTimeoutMs(timeoutMs, WaitTimeoutMs);
  // Worked out before a flight is registered: an exception here then leaves no flight behind that
  // nobody would finish.
  const std::string executable =
      HelperExecutable.empty() ? platform::ExecutablePath() : HelperExecutable;

  std::shared_ptr<TDiscoveryFlight> flight;
  bool own = false;
  {
    TMutexLock lock(g_FlightMutex);
    if (g_Flight) {
      // A joining call uses only its own wait. The search itself runs with the time-out of the
      // call that started the child. The local copy keeps the flight alive after the owner clears
      // g_Flight.
      flight = g_Flight;
      ++g_Waiting;
      const bool finished =
          g_FlightDone.wait_for(g_FlightMutex, std::chrono::milliseconds(waitMs), [&] {
            // Tells the lock analysis that the predicate runs with the mutex held, which it cannot
            // see through the lambda.
            g_FlightMutex.AssertHeld();
            return flight->Finished;
          });
      --g_Waiting;
      if (!finished) {
        // Only this call gives up; the child goes on for its owner and the other waiters.
        ErrorMessage = "Discovery helper timeout after " + std::to_string(waitMs) + " ms";
        return false;
      }
    } else {
      flight = std::make_shared<TDiscoveryFlight>();
      g_Flight = flight;
      own = true;
    }
  }
  if (own) {
    TDiscoveryOutcome outcome;
    try {
      // Runs without the lock, which would otherwise keep other calls from joining, or from timing
      // out, until the child ended.
      outcome = RunOneHelper(timeoutMs, waitMs, executable);
    } catch (const std::exception& e) {
      outcome = TDiscoveryOutcome{};
      outcome.ErrorMessage = std::string("Failed to run discovery helper: ") + e.what();
    }
    // The outcome, Finished and the clearing of g_Flight change under one lock. A later call
    // therefore finds either a flight it can still join or none, and then starts its own child.
    TMutexLock lock(g_FlightMutex);
    flight->Outcome = std::move(outcome);
    flight->Finished = true;
    g_Flight.reset();
    // Every waiter shares this outcome, so all must be woken.
    g_FlightDone.notify_all();
  }
  // Finished is never reset, so the outcome is read without the lock.
  ResultCode = flight->Outcome.Ok ? flight->Outcome.ResultCode : -1;
  Json = flight->Outcome.Ok ? flight->Outcome.Json : std::string();
  ErrorMessage = flight->Outcome.ErrorMessage;
  return flight->Outcome.Ok;
}

std::size_t DiscoveryCallsWaiting() {
  TMutexLock lock(g_FlightMutex);
  return g_Waiting;
}

bool ParseDiscoveryEnvelope(const std::string& Output, std::int32_t& ResultCode, std::string& Json,
                            std::string& ErrorMessage) {
  ResultCode = -1;
  Json.clear();
  ErrorMessage.clear();
  // Drops what the child printed around the envelope. Text without a proper pair of braces comes
  // back trimmed and is left to the parser to refuse.
  const std::string text = ExtractJsonObjectText(Output);
  if (text.empty()) {
    ErrorMessage = "Discovery helper returned empty output";
    return false;
  }
  try {
    const TJson envelope = ParseJson(NormalizeJsonText(text));
    if (!envelope.is_object()) {
      ErrorMessage = "Discovery helper returned non-object JSON";
      return false;
    }
    // Decoded into locals and handed over only at the end, so a member that fails to convert
    // leaves no half-filled result.
    std::int32_t resultCode = -1;
    std::string json;
    std::string errorMessage;
    // A missing code is no error and stays -1: "{}" parses with code -1 and empty texts.
    if (const TJson* code = FindJsonMember(&envelope, "result_code"))
      resultCode = JsonToInteger(*code);
    // The Base64 member wins over its plain counterpart when both are present; the JSON text below
    // follows the same order.
    if (const TJson* m = FindJsonMember(&envelope, "error_message_base64"))
      errorMessage = DecodeBase64Text(JsonToText(*m));
    else if (const TJson* m = FindJsonMember(&envelope, "error_message"))
      errorMessage = JsonToText(*m);
    if (const TJson* m = FindJsonMember(&envelope, "json_output_utf8_base64"))
      json = DecodeBase64Text(JsonToText(*m));
    else if (const TJson* m = FindJsonMember(&envelope, "json_output"))
      json = DumpJson(*m);
    else if (const TJson* m = FindJsonMember(&envelope, "json_output_text"))
      json = JsonToText(*m);
    ResultCode = resultCode;
    Json = std::move(json);
    ErrorMessage = std::move(errorMessage);
    return true;
  } catch (const std::exception& e) {
    ResultCode = -1;
    Json.clear();
    ErrorMessage = std::string("Discovery helper returned invalid JSON envelope: ") + e.what();
    return false;
  }
}

// The name must match the variable that LoadServerConfig reads in the child for this setting.
bool PublishKktDriverForDiscoveryHelper(const std::string& KktDriver) {
  return platform::SetEnv("VESSOR_KKT_DRIVER", KktDriver);
}

// ---- Text helpers ------------------------------------------------------------------------

std::string ExtractJsonObjectText(const std::string& Text) {
  const std::string trimmed = TrimText(Text);
  const std::size_t first = trimmed.find('{');
  const std::size_t last = trimmed.rfind('}');
  // Covers a missing brace and a pair in the wrong order: "} {" is returned as it is.
  if (first == std::string::npos || last == std::string::npos || first > last) return trimmed;
  return trimmed.substr(first, last - first + 1);
}

std::string EncodeUtf8Base64(const std::string& Text) {
  return BytesToBase64(NormalizeJsonTextToUtf8(Text));
}

std::string EncodeBase64Text(const std::string& Text) {
  return BytesToBase64(Text);
}

std::string DecodeBase64Text(const std::string& Text) {
  // Keeping only alphabet digits also drops line ends and padding: "Zm 9v" becomes "Zm9v" and
  // decodes to "foo". Of the five digits in "Zm9vZ" the last is dropped, again giving "foo".
  std::string digits;
  digits.reserve(Text.size());
  for (char c : Text)
    if (IsBase64Char(c)) digits.push_back(c);
  // A lone digit after the last full group carries no whole byte.
  if (digits.size() % 4 == 1) digits.pop_back();
  const TBytes bytes = Base64ToBytes(digits);
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace vessor
