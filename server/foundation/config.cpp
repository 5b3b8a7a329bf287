/*
 * Builds the server configuration in layers: built-in defaults, the INI file, environment
 * variables, then the command line, each overwriting what came before. One table, Settings(),
 * drives this: a row ties a key and its options to a member pointer of TVessorConfig, and its kind
 * selects how text is parsed, stored and printed. A number that does not parse leaves the earlier
 * layer's value in place. NormalizeServerConfig runs last and replaces unusable results with
 * defaults. The same rows, reordered for each list, also produce the log texts.
 */
#include "server/foundation/config.h"

#include <charconv>
#include <filesystem>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "server/foundation/logger.h"
#include "server/foundation/path_utils.h"
#include "server/foundation/storage.h"
#include "server/platform/environment.h"
#include "server/platform/fs_path.h"
#include "server/platform/paths.h"
#include "server/text/ini_file.h"
#include "server/text/text_utils.h"

namespace vessor {

namespace {

// preferred_separator is a wide character on Windows; it is a plain ASCII slash or backslash, so
// the narrowing loses nothing.
constexpr char kPathDelimiter = static_cast<char>(std::filesystem::path::preferred_separator);

// Adds a delimiter only when Base does not end in one, so "D:\data" and "D:\data\" give the same
// result. An empty Base yields a name with a leading delimiter.
std::string JoinPath(const std::string& Base, const std::string& Name) {
  if (!Base.empty() && IsPathDelimiter(Base.back())) return Base + Name;
  return Base + kPathDelimiter + Name;
}

// Plain decimal with an optional sign, nothing around it, within T's range.
template <typename T>
std::optional<T> ParseInteger(const std::string& Text) {
  const char* first = Text.data();
  const char* last = Text.data() + Text.size();
  // from_chars accepts a minus but no plus, so the plus is skipped here. The check behind it keeps
  // "+-5" from being read as -5.
  if (first != last && *first == '+') {
    ++first;
    if (first != last && *first == '-') return std::nullopt;
  }
  T value{};
  auto [ptr, ec] = std::from_chars(first, last, value);
  // ptr != last rejects trailing characters, as in "80x"; a value too large for T sets ec. An
  // empty text and a lone "+" fail as well.
  if (ec != std::errc() || ptr != last || first == last) return std::nullopt;
  return value;
}

// Every source reads the port as a 32-bit integer; one outside 0..65535 is not
// a port and keeps what the previous layer set.
std::optional<std::uint16_t> ParsePort(const std::string& Text) {
  auto v = ParseInteger<std::int32_t>(Text);
  // The range test must come before the cast, which would turn 70000 into 4464.
  if (!v || *v < 0 || *v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*v);
}

// Has three outcomes: an unrecognised word gives nullopt, so that ReadIniSettings can keep the
// current value instead of switching the setting off.
std::optional<bool> ParseBoolText(const std::string& Text) {
  std::string t = AsciiLower(TrimText(Text));
  if (t == "1" || t == "true" || t == "yes" || t == "on" || t == "y") return true;
  if (t == "0" || t == "false" || t == "no" || t == "off" || t == "n") return false;
  return std::nullopt;
}

// Reads environment values. Unlike ParseBoolText it has no "unknown" outcome: a word outside the
// list, "maybe" as much as "off", is false.
bool IsTrueText(const std::string& Text) {
  std::string t = AsciiLower(Text);
  return t == "1" || t == "true" || t == "yes" || t == "on" || t == "y";
}

// Must yield a word that ParseBoolText recognises, because ReadIniSettings passes it as the
// default of a read and parses the result back.
const char* BoolToIniText(bool Value) {
  return Value ? "1" : "0";
}

// Decides which member pointer of a TSetting is in use: the two path kinds and Text share the
// string pointer, the other kinds have one each.
enum class EKind {
  Port,
  DefaultedPath,  // an empty value keeps the current one
  Path,           // an empty value empties the setting
  Bool,
  Int32,
  Int64,
  Text,
};

// What normalisation does with a number.
enum class EFallback {
  None,
  ZeroToDefault,
  // Lets zero through as a value of its own, which NotPositiveToDefault does not.
  NegativeToDefault,
  NotPositiveToDefault,
  OutsideRangeToDefault,
};

// The log lists a setting appears in: the two events of EConfigLog and the
// start's summary lines.
enum ELogList : unsigned { kStartDetail, kCreateDetail, kStartLines, kLogListCount };
// List numbers become bits: kStartDetail is 0 and gives 1, kCreateDetail is 1 and gives 2. The bit
// of kStartLines, 4, is set by TSetting::Line.
constexpr unsigned kStartDetailBit = 1u << kStartDetail;
constexpr unsigned kCreateDetailBit = 1u << kCreateDetail;

// One row of the settings table. Only the member pointer that fits Kind is set and the others stay
// null; using a null one is undefined behaviour, so code must look at Kind before it picks a
// pointer.
struct TSetting {
  const char* Key;
  EKind Kind;
  std::vector<const char*> ValueOptions;  // options that take the next argument
  std::vector<const char*> OnOptions;
  std::vector<const char*> OffOptions;
  EFallback Fallback = EFallback::None;
  std::uint16_t TVessorConfig::*Port = nullptr;
  bool TVessorConfig::*Bool = nullptr;
  std::int32_t TVessorConfig::*Int32 = nullptr;
  std::int64_t TVessorConfig::*Int64 = nullptr;
  std::string TVessorConfig::*Text = nullptr;
  // The full range by default, so that the check in ApplyNumberText passes whatever parsed. Int32
  // parsing and the OutsideRangeToDefault rule are what use these limits.
  std::int32_t Min = std::numeric_limits<std::int32_t>::min();
  std::int32_t Max = std::numeric_limits<std::int32_t>::max();
  // Where the log shows the setting: bits of ELogList. Each list follows the
  // table's order, except a row with an After for it: that row comes right after
  // the row of that key (the lists' older orders).
  unsigned LogLists = 0;
  const char* LogAfter[kLogListCount] = {};
  const char* LogName = nullptr;  // the detail lists' name; the key when none
  // The summary line: a row with a title begins a line ("Title: "), one without
  // continues the line above (", "); then "Label=" when there is a label, the
  // value and the unit.
  const char* LineTitle = nullptr;
  const char* LineLabel = nullptr;
  const char* LineUnit = "";

  // The setters work on temporaries and return the row by value, so they chain in one expression
  // behind a builder function. Bits are added, not replaced, so Logged and Line can be combined.
  TSetting Logged(unsigned Lists) && {
    LogLists |= Lists;
    return std::move(*this);
  }
  TSetting Named(const char* Name) && {
    LogName = Name;
    return std::move(*this);
  }
  // Sets only the position; the row must also be put in List through Logged or Line. OtherKey must
  // name a row that is itself shown in that list, otherwise LogRows does not reach this one and it
  // is left out.
  TSetting After(ELogList List, const char* OtherKey) && {
    LogAfter[List] = OtherKey;
    return std::move(*this);
  }
  // Also enters the row in the summary list, so that list needs no Logged call. A null Title
  // continues the line of the row before it in the list's final order, which can differ from the
  // table's.
  TSetting Line(const char* Title, const char* Label = nullptr, const char* Unit = "") && {
    LogLists |= 1u << kStartLines;
    LineTitle = Title;
    LineLabel = Label;
    LineUnit = Unit;
    return std::move(*this);
  }
  bool InLog(ELogList List) const { return (LogLists >> List) & 1u; }
};

TSetting PortSetting(const char* Key, std::uint16_t TVessorConfig::*M,
                     std::vector<const char*> Options) {
  // The builders fill Key, Kind, the three option lists and Fallback by position, so reordering
  // those fields of TSetting would change what is set here. Port 0 parses as valid and is replaced
  // later through ZeroToDefault.
  TSetting s{Key, EKind::Port, std::move(Options), {}, {}, EFallback::ZeroToDefault};
  s.Port = M;
  return s;
}

// The caller passes Kind because both path kinds are stored through the same string pointer and
// differ only in how a blank value is treated.
TSetting PathSetting(const char* Key, EKind Kind, std::string TVessorConfig::*M,
                     const char* Option) {
  TSetting s{Key, Kind, {Option}, {}, {}};
  s.Text = M;
  return s;
}

TSetting TextSetting(const char* Key, std::string TVessorConfig::*M, const char* Option) {
  TSetting s{Key, EKind::Text, {Option}, {}, {}};
  s.Text = M;
  return s;
}

// A boolean row has no ValueOptions, so the command line scan treats its options as flags and does
// not consume the argument that follows.
TSetting BoolSetting(const char* Key, bool TVessorConfig::*M, std::vector<const char*> On,
                     std::vector<const char*> Off) {
  TSetting s{Key, EKind::Bool, {}, std::move(On), std::move(Off)};
  s.Bool = M;
  return s;
}

// Leaves Min and Max at the full range; a row that needs limits sets them on the result.
TSetting Int32Setting(const char* Key, std::int32_t TVessorConfig::*M, const char* Option,
                      EFallback Fallback) {
  TSetting s{Key, EKind::Int32, {Option}, {}, {}, Fallback};
  s.Int32 = M;
  return s;
}

TSetting Int64Setting(const char* Key, std::int64_t TVessorConfig::*M, const char* Option,
                      EFallback Fallback) {
  TSetting s{Key, EKind::Int64, {Option}, {}, {}, Fallback};
  s.Int64 = M;
  return s;
}

// The settings in field order (ConfigFile is handled on its own), with where the
// log shows each.
const std::vector<TSetting>& Settings() {
  using C = TVessorConfig;
  using F = EFallback;
  // Constants passed by value, so the lambda below can use them without a capture.
  constexpr unsigned kStart = kStartDetailBit;
  constexpr unsigned kBoth = kStartDetailBit | kCreateDetailBit;
  // The lambda runs once, on the first call, even when several threads arrive together. The vector
  // does not change afterwards, so the row pointers that LogRows hands out stay valid.
  static const std::vector<TSetting> settings = [] {
    std::vector<TSetting> v;
    // The detail lists print this row as "port=" instead of its key. The environment lookup still
    // goes by the key, with VESSOR_PORT as a second name.
    v.push_back(PortSetting("json_rpc_port", &C::JsonRpcPort, {"--json-rpc-port", "--port"})
                    .Logged(kBoth)
                    .Named("port"));
    v.push_back(
        PathSetting("data_dir", EKind::DefaultedPath, &C::DataDir, "--data-dir").Logged(kBoth));
    v.push_back(PathSetting("log_dir", EKind::Path, &C::LogDir, "--log-dir").Logged(kStart));
    v.push_back(BoolSetting("server_log_enabled", &C::ServerLogEnabled,
                            {"--server-log-enabled", "--enable-server-log"},
                            {"--no-server-log", "--disable-server-log"})
                    .Logged(kStart));
    v.push_back(BoolSetting("server_log_verbose_enabled", &C::ServerLogVerboseEnabled,
                            {"--server-log-verbose", "--enable-server-verbose-log"},
                            {"--no-server-log-verbose", "--disable-server-verbose-log"})
                    .Logged(kStart));
    v.push_back(Int32Setting("server_log_max_size_mb", &C::ServerLogMaxSizeMb,
                             "--server-log-max-size-mb", F::NegativeToDefault)
                    .Logged(kStart));
    v.push_back(Int32Setting("server_log_max_files", &C::ServerLogMaxFiles,
                             "--server-log-max-files", F::NegativeToDefault)
                    .Logged(kStart));
    v.push_back(BoolSetting("bypass_kkt_log_enabled", &C::BypassKktLogEnabled,
                            {"--bypass-kkt-log-enabled"},
                            {"--no-bypass-kkt-log", "--disable-bypass-kkt-log"})
                    .Logged(kStart));
    // The summary chains its rows: this one follows the UDP interval, and bypass_shared_enabled
    // follows this one. Both have titles, so after the UDP line come "Registered KKT native driver
    // log: " and "Bypass shared mode: " as lines of their own, ahead of the bypass idle timeout.
    v.push_back(
        BoolSetting("registered_kkt_driver_log_enabled", &C::RegisteredKktDriverLogEnabled,
                    {"--registered-kkt-driver-log-enabled", "--enable-registered-kkt-driver-log"},
                    {"--no-registered-kkt-driver-log", "--disable-registered-kkt-driver-log"})
            .Logged(kBoth)
            .After(kCreateDetail, "firmware_cancel_timeout_sec")
            .Line("Registered KKT native driver log")
            .After(kStartLines, "udp_search_broadcast_interval_ms"));
    // Has a different neighbour in each list: the UDP interval in the create detail, the driver
    // log row in the summary. In the start detail it keeps its table position.
    v.push_back(BoolSetting("bypass_shared_enabled", &C::BypassSharedEnabled,
                            {"--bypass-shared-enabled", "--enable-bypass-shared"},
                            {"--no-bypass-shared", "--disable-bypass-shared"})
                    .Logged(kBoth)
                    .After(kCreateDetail, "udp_search_broadcast_interval_ms")
                    .Line("Bypass shared mode")
                    .After(kStartLines, "registered_kkt_driver_log_enabled"));
    v.push_back(
        BoolSetting("auto_register_by_connection_params", &C::AutoRegisterByConnectionParams,
                    {"--auto-register-by-connection-params", "--experimental-auto-register"},
                    {"--no-auto-register-by-connection-params"})
            .Logged(kBoth));
    v.push_back(Int64Setting("connection_tick_interval_ms", &C::ConnectionTickIntervalMs,
                             "--connection-tick-interval-ms", F::NotPositiveToDefault)
                    .Logged(kBoth)
                    .Line("Connection tick interval", nullptr, " ms"));
    v.push_back(Int64Setting("metrics_read_interval_ms", &C::MetricsReadIntervalMs,
                             "--metrics-read-interval-ms", F::NotPositiveToDefault)
                    .Logged(kBoth)
                    .Line("Metrics read interval", nullptr, " ms"));
    v.push_back(BoolSetting("udp_search_broadcast", &C::UdpSearchBroadcast,
                            {"--udp-search-broadcast", "--enable-udp-search-broadcast"},
                            {"--no-udp-search-broadcast", "--disable-udp-search-broadcast"})
                    .Logged(kBoth)
                    .Line("UDP search broadcast", "enabled"));
    // Without a title this extends the line that udp_search_broadcast begins, so no other summary
    // row may come between the two.
    v.push_back(Int64Setting("udp_search_broadcast_interval_ms", &C::UdpSearchBroadcastIntervalMs,
                             "--udp-search-broadcast-interval-ms", F::NotPositiveToDefault)
                    .Logged(kBoth)
                    .Line(nullptr, "interval_ms"));
    v.push_back(Int64Setting("bypass_idle_timeout_ms", &C::BypassIdleTimeoutMs,
                             "--bypass-idle-timeout-ms", F::NotPositiveToDefault)
                    .Logged(kBoth)
                    .Line("Bypass idle timeout", nullptr, " ms"));
    v.push_back(Int64Setting("bypass_cleanup_interval_ms", &C::BypassCleanupIntervalMs,
                             "--bypass-cleanup-interval-ms", F::NotPositiveToDefault)
                    .Logged(kBoth)
                    .Line("Bypass cleanup interval", nullptr, " ms"));
    // This row and the next two form one summary line; with values 100, 10 and 5 it reads "Bypass
    // limits: total=100, per_ip=10, per_session=5".
    v.push_back(Int32Setting("max_bypass_connections", &C::MaxBypassConnections,
                             "--max-bypass-connections", F::NegativeToDefault)
                    .Logged(kBoth)
                    .Line("Bypass limits", "total"));
    v.push_back(Int32Setting("max_bypass_connections_per_ip", &C::MaxBypassConnectionsPerIp,
                             "--max-bypass-connections-per-ip", F::NegativeToDefault)
                    .Logged(kBoth)
                    .Line(nullptr, "per_ip"));
    v.push_back(Int32Setting("max_bypass_connections_per_session",
                             &C::MaxBypassConnectionsPerSession,
                             "--max-bypass-connections-per-session", F::NegativeToDefault)
                    .Logged(kBoth)
                    .Line(nullptr, "per_session"));
    v.push_back(Int32Setting("max_http_body_bytes", &C::MaxHttpBodyBytes, "--max-http-body-bytes",
                             F::NegativeToDefault)
                    .Logged(kBoth)
                    .Line("HTTP limits", "max_body_bytes"));
    v.push_back(Int32Setting("max_http_requests_per_ip_per_minute",
                             &C::MaxHttpRequestsPerIpPerMinute,
                             "--max-http-requests-per-ip-per-minute", F::NegativeToDefault)
                    .Logged(kBoth)
                    .Line(nullptr, "max_requests_per_ip_per_minute"));
    v.push_back(Int64Setting("idempotency_ttl_ms", &C::IdempotencyTtlMs, "--idempotency-ttl-ms",
                             F::NotPositiveToDefault)
                    .Logged(kBoth)
                    .Line("Idempotency cache", "ttl_ms"));
    v.push_back(Int32Setting("idempotency_max_entries", &C::IdempotencyMaxEntries,
                             "--idempotency-max-entries", F::NegativeToDefault)
                    .Logged(kBoth)
                    .Line(nullptr, "max_entries"));
    v.push_back(BoolSetting("firmware_update_enabled", &C::FirmwareUpdateEnabled,
                            {"--firmware-update-enabled"}, {"--no-firmware-update"})
                    .Logged(kStart)
                    .Line("Firmware update monitor", "enabled"));
    v.push_back(PathSetting("firmware_update_dir", EKind::DefaultedPath, &C::FirmwareUpdateDir,
                            "--firmware-update-dir")
                    .Logged(kStart)
                    .Line(nullptr, "dir"));
    v.push_back(Int64Setting("firmware_update_check_interval_ms", &C::FirmwareUpdateCheckIntervalMs,
                             "--firmware-update-check-interval-ms", F::NotPositiveToDefault)
                    .Logged(kStart)
                    .Line(nullptr, "check_interval_ms"));
    // A delay of 0 survives normalisation, whereas the intervals and timeouts around it must be
    // positive.
    v.push_back(Int64Setting("firmware_update_after_close_shift_delay_sec",
                             &C::FirmwareUpdateAfterCloseShiftDelaySec,
                             "--firmware-update-after-close-shift-delay-sec", F::NegativeToDefault)
                    .Logged(kBoth)
                    .Line(nullptr, "after_close_shift_delay_sec"));
    v.push_back(Int64Setting("firmware_update_timeout_sec", &C::FirmwareUpdateTimeoutSec,
                             "--firmware-update-timeout-sec", F::NotPositiveToDefault)
                    .Logged(kBoth)
                    .Line(nullptr, "timeout_sec"));
    v.push_back(Int64Setting("firmware_cancel_timeout_sec", &C::FirmwareCancelTimeoutSec,
                             "--firmware-cancel-timeout-sec", F::NotPositiveToDefault)
                    .Logged(kBoth)
                    .Line(nullptr, "cancel_timeout_sec"));
    // Has no log list. As a plain Path it can be cleared: a blank value on the command line
    // removes a file set by an earlier layer.
    v.push_back(PathSetting("firmware_update_ca_file", EKind::Path, &C::FirmwareUpdateCaFile,
                            "--firmware-update-ca-file"));
    v.push_back(BoolSetting("driver_update_enabled", &C::DriverUpdateEnabled,
                            {"--driver-update-enabled"}, {"--no-driver-update"})
                    .Logged(kStart)
                    .Line("Driver update monitor", "enabled"));
    // Path and not DefaultedPath: unlike firmware_update_dir, an empty value is not replaced
    // during normalisation.
    v.push_back(
        PathSetting("driver_update_dir", EKind::Path, &C::DriverUpdateDir, "--driver-update-dir")
            .Logged(kStart)
            .Line(nullptr, "dir"));
    v.push_back(Int64Setting("driver_update_check_interval_ms", &C::DriverUpdateCheckIntervalMs,
                             "--driver-update-check-interval-ms", F::NotPositiveToDefault)
                    .Logged(kStart)
                    .Line(nullptr, "check_interval_ms"));
    v.push_back(TextSetting("driver_update_time_start", &C::DriverUpdateTimeStart,
                            "--driver-update-time-start")
                    .Logged(kStart)
                    .Line(nullptr, "time_start"));
    v.push_back(
        TextSetting("driver_update_time_end", &C::DriverUpdateTimeEnd, "--driver-update-time-end")
            .Logged(kStart)
            .Line(nullptr, "time_end"));
    // An empty name is replaced by kEmulatorKktDriver at the end of NormalizeServerConfig.
    v.push_back(TextSetting("kkt_driver", &C::KktDriver, "--kkt-driver"));
    // A secret of the device: in no log list.
    TSetting code = Int32Setting("kkt_access_code", &C::KktAccessCode, "--kkt-access-code",
                                 F::OutsideRangeToDefault);
    // A text of 100 is dropped while parsing and the previous layer's value stays. The fallback
    // rule covers a number that reached the field without being parsed.
    code.Min = 0;
    code.Max = 99;
    v.push_back(code);
    return v;
  }();
  return settings;
}

// The rows of one log list in its order: the table's, each row with an After
// for the list right behind the row it names.
void AppendLogRow(std::vector<const TSetting*>& Rows, const TSetting& Row, ELogList List) {
  Rows.push_back(&Row);
  // Depth first: a follower is appended together with its own followers before the next one, and
  // rows naming the same key keep table order. The string_view compares the characters, where ==
  // on two char pointers would compare addresses.
  for (const auto& s : Settings())
    if (s.InLog(List) && s.LogAfter[List] && std::string_view(s.LogAfter[List]) == Row.Key)
      AppendLogRow(Rows, s, List);
}

std::vector<const TSetting*> LogRows(ELogList List) {
  std::vector<const TSetting*> rows;
  // Begins with the rows that have no After for this list; the others are reached through the row
  // they name. Keys are unique and a row names at most one other per list, so no row appears twice
  // and the recursion ends.
  for (const auto& s : Settings())
    if (s.InLog(List) && !s.LogAfter[List]) AppendLogRow(rows, s, List);
  return rows;
}

constexpr const char* kConfigOption = "--config";

// Stores a parsed number text; a text that is no number of the field's width
// (or of its range) keeps the current value.
void ApplyNumberText(TVessorConfig& Config, const TSetting& S, const std::string& Text) {
  switch (S.Kind) {
    case EKind::Port:
      if (auto v = ParsePort(Text)) Config.*S.Port = *v;
      break;
    case EKind::Int32:
      // A number outside the row's limits is treated like a text that does not parse: nothing is
      // stored.
      if (auto v = ParseInteger<std::int32_t>(Text); v && *v >= S.Min && *v <= S.Max)
        Config.*S.Int32 = *v;
      break;
    case EKind::Int64:
      if (auto v = ParseInteger<std::int64_t>(Text)) Config.*S.Int64 = *v;
      break;
    default:
      break;
  }
}

// Gives a decimal text that ParseInteger can read back, as ReadIniSettings needs for the default
// of a read.
std::string NumberText(const TVessorConfig& Config, const TSetting& S) {
  switch (S.Kind) {
    case EKind::Port:
      return std::to_string(Config.*S.Port);
    case EKind::Int32:
      return std::to_string(Config.*S.Int32);
    case EKind::Int64:
      return std::to_string(Config.*S.Int64);
    default:
      return std::string();
  }
}

// Needs a case for each kind that is not a number; the default branch hands the rest to
// NumberText, which returns an empty text for kinds it does not know.
std::string LogValueText(const TVessorConfig& Config, const TSetting& S) {
  switch (S.Kind) {
    case EKind::Bool:
      return BoolToLogText(Config.*S.Bool);
    case EKind::DefaultedPath:
    case EKind::Path:
    case EKind::Text:
      return Config.*S.Text;
    default:
      return NumberText(Config, S);
  }
}

// The current value is passed as the default of each read, so a key that the file lacks leaves its
// setting as it was.
void ReadIniSettings(TVessorConfig& Config, const TIniFile& Ini) {
  for (const auto& s : Settings()) {
    switch (s.Kind) {
      case EKind::Bool: {
        std::string text = Ini.ReadString(kConfigSection, s.Key, BoolToIniText(Config.*s.Bool));
        // An unrecognised word such as "maybe" changes nothing.
        if (auto v = ParseBoolText(text)) Config.*s.Bool = *v;
        break;
      }
      case EKind::Port:
      case EKind::Int32:
      case EKind::Int64:
        ApplyNumberText(Config, s, Ini.ReadString(kConfigSection, s.Key, NumberText(Config, s)));
        break;
      case EKind::DefaultedPath:
        // A blank text falls back to the current directory setting, while the Path case below
        // stores the blank and so clears the setting.
        Config.*s.Text = FirstNonEmptyPath(Ini.ReadString(kConfigSection, s.Key, Config.*s.Text),
                                           Config.*s.Text);
        break;
      case EKind::Path:
        Config.*s.Text = NormalizePath(Ini.ReadString(kConfigSection, s.Key, Config.*s.Text));
        break;
      case EKind::Text:
        Config.*s.Text = TrimText(Ini.ReadString(kConfigSection, s.Key, Config.*s.Text));
        break;
    }
  }
}

// Visits the command line as the configuration reads it. OnValue gets an option
// that takes a value together with that value, OnFlag an option without one,
// OnPositional every other argument with its position (0-based).
template <typename TValueFn, typename TFlagFn, typename TPositionalFn>
void ScanCommandLine(const std::vector<std::string>& Args, TValueFn OnValue, TFlagFn OnFlag,
                     TPositionalFn OnPositional) {
  for (std::size_t i = 0; i < Args.size(); ++i) {
    // Options match in any letter case; values and positional arguments are handed over as typed.
    const std::string arg = AsciiLower(Args[i]);
    if (IsConfigValueOption(arg)) {
      // The next argument is taken whatever it looks like: in "--port --data-dir x" the text
      // "--data-dir" becomes the port's value, which does not parse, and x is left as a positional
      // argument. A value option at the very end has nothing to take and is skipped.
      if (i + 1 < Args.size()) {
        OnValue(arg, Args[i + 1]);
        ++i;
      }
      continue;
    }
    if (!OnFlag(arg)) OnPositional(i, Args[i]);
  }
}

// Compares exactly, so LowerArg must already be in lower case and the table's options must be
// written that way.
bool Contains(const std::vector<const char*>& List, const std::string& LowerArg) {
  for (const char* o : List)
    if (LowerArg == o) return true;
  return false;
}

// Expects Option in lower case, as ScanCommandLine delivers it. A "--config" seen here changes
// just the recorded name; LoadServerConfig has chosen its file before this runs and restores that
// name afterwards.
void ApplyOptionValue(TVessorConfig& Config, const std::string& Option, const std::string& Value) {
  if (Option == kConfigOption) {
    // A blank value would report a file other than the one that was read.
    std::string path = NormalizePath(Value);
    if (!path.empty()) Config.ConfigFile = path;
    return;
  }
  for (const auto& s : Settings()) {
    if (!Contains(s.ValueOptions, Option)) continue;
    switch (s.Kind) {
      case EKind::DefaultedPath:
      case EKind::Path:
        // A blank value is stored as empty even for a DefaultedPath; NormalizeServerConfig then
        // fills in the default directory, not the directory of an earlier layer.
        Config.*s.Text = NormalizePath(Value);
        break;
      case EKind::Text:
        Config.*s.Text = TrimText(Value);
        break;
      default:
        // Reached by the port and the integer kinds, since boolean rows have no options that take
        // a value.
        ApplyNumberText(Config, s, Value);
        break;
    }
    return;
  }
}

// Returns whether the argument was a known flag. On false, ScanCommandLine passes it on as a
// positional argument, which is how unknown options get there too.
bool ApplyFlag(TVessorConfig& Config, const std::string& LowerArg) {
  for (const auto& s : Settings()) {
    if (s.Kind != EKind::Bool) continue;
    if (Contains(s.OnOptions, LowerArg)) {
      Config.*s.Bool = true;
      return true;
    }
    if (Contains(s.OffOptions, LowerArg)) {
      Config.*s.Bool = false;
      return true;
    }
  }
  return false;
}

// compare shortens the range to the argument's length, so an empty or one-character argument is
// simply unequal. A single dash does not count as an option.
bool BeginsWithDashes(const std::string& Arg) {
  return Arg.compare(0, 2, "--") == 0;
}

// The file named by the last "--config" option that has a non-blank value.
std::string ConfigFileFromCommandLine(const std::vector<std::string>& Args) {
  // Uses the same scan as the later pass, so a "--config" that is itself the value of another
  // option is not mistaken for one. The flag callback claims the remaining arguments, and they are
  // ignored.
  std::string path;
  ScanCommandLine(
      Args,
      [&](const std::string& Option, const std::string& Value) {
        if (Option == kConfigOption && !NormalizePath(Value).empty()) path = NormalizePath(Value);
      },
      [](const std::string&) { return true; }, [](std::size_t, const std::string&) {});
  return path;
}

// Min and Max matter only to OutsideRangeToDefault. Under NotPositiveToDefault, 0 and -5 both
// become Default while 1 stays; under NegativeToDefault, 0 stays as well.
template <typename T>
void Fallback(T& Value, T Default, EFallback Rule, std::int32_t Min, std::int32_t Max) {
  switch (Rule) {
    case EFallback::ZeroToDefault:
      if (Value == 0) Value = Default;
      break;
    case EFallback::NegativeToDefault:
      if (Value < 0) Value = Default;
      break;
    case EFallback::NotPositiveToDefault:
      if (Value <= 0) Value = Default;
      break;
    case EFallback::OutsideRangeToDefault:
      if (Value < Min || Value > Max) Value = Default;
      break;
    case EFallback::None:
      break;
  }
}

}  // namespace

// Trims the text and then drops a single trailing delimiter: "D:\logs\" gives "D:\logs". A blank
// text gives an empty string, which the callers treat as "not set".
std::string NormalizePath(const std::string& Path) {
  std::string p = TrimText(Path);
  if (!p.empty() && IsPathDelimiter(p.back())) p.pop_back();
  return p;
}

// The emptiness test follows normalisation, so a First made of blanks gives way to Second. The
// result is empty when both are blank.
std::string FirstNonEmptyPath(const std::string& First, const std::string& Second) {
  std::string p = NormalizePath(First);
  return p.empty() ? NormalizePath(Second) : p;
}

// A non-empty VESSOR_CONFIG wins and is returned as it stands, without normalisation.
std::string GetDefaultConfigFilePath() {
  std::string fromEnv = platform::GetEnv("VESSOR_CONFIG");
  if (!fromEnv.empty()) return fromEnv;
  return JoinPath(GetDataDir(), "vessor.ini");
}

// Built on GetDataDir(), not on Config.DataDir, so the data_dir setting is not taken into account
// here.
std::string DefaultFirmwareUpdateDir() {
  return NormalizePath(JoinPath(GetDataDir(), "firmware"));
}

// Decides whether the scan consumes the following argument. It reads the same ValueOptions as
// ApplyOptionValue, so an option added to a row is known to both. Letter case does not matter.
bool IsConfigValueOption(const std::string& Arg) {
  std::string arg = vessor::AsciiLower(Arg);
  if (arg == kConfigOption) return true;
  for (const auto& s : Settings())
    if (Contains(s.ValueOptions, arg)) return true;
  return false;
}

// Holds just what the initialisers of TVessorConfig give. The directories that SetConfigDefaults
// computes at run time are not in it, so NormalizeServerConfig treats those separately.
const TVessorConfig& BuiltInConfigDefaults() {
  static const TVessorConfig defaults;
  return defaults;
}

void SetConfigDefaults(TVessorConfig& Config) {
  // Assigning a fresh object first discards whatever an earlier load left in Config; the paths
  // known only at run time follow.
  Config = TVessorConfig{};
  Config.DataDir = GetDataDir();
  Config.FirmwareUpdateDir = DefaultFirmwareUpdateDir();
  Config.ConfigFile = GetDefaultConfigFilePath();
}

void ApplyEnvironmentOverrides(TVessorConfig& Config) {
  for (const auto& s : Settings()) {
    // The variable is the key in upper case behind a prefix: metrics_read_interval_ms is read from
    // VESSOR_METRICS_READ_INTERVAL_MS. An empty variable counts as unset.
    std::string value = platform::GetEnv("VESSOR_" + vessor::AsciiUpper(s.Key));
    // VESSOR_PORT is consulted only when VESSOR_JSON_RPC_PORT is empty. If the latter holds a text
    // that is no port, VESSOR_PORT is still not read and the previous layer's port stays.
    if (s.Kind == EKind::Port && value.empty()) value = platform::GetEnv("VESSOR_PORT");
    if (value.empty()) continue;
    switch (s.Kind) {
      case EKind::Bool:
        Config.*s.Bool = IsTrueText(value);
        break;
      case EKind::DefaultedPath:
      case EKind::Path:
        Config.*s.Text = NormalizePath(value);
        break;
      case EKind::Text:
        Config.*s.Text = TrimText(value);
        break;
      default:
        ApplyNumberText(Config, s, value);
        break;
    }
  }
}

// Arguments are applied from left to right, so the last one for a setting wins: "--port 80 --port
// 81" gives 81.
void ApplyCommandLineOverrides(TVessorConfig& Config, const std::vector<std::string>& Args) {
  ScanCommandLine(
      Args,
      [&](const std::string& Option, const std::string& Value) {
        ApplyOptionValue(Config, Option, Value);
      },
      [&](const std::string& LowerArg) { return ApplyFlag(Config, LowerArg); },
      [&](std::size_t Index, const std::string& Arg) {
        // Unknown options are skipped without an error.
        if (BeginsWithDashes(Arg)) return;
        // Positions count options and their values too. "8080 D:\data" sets the port and the
        // directory, but in "--port 8080 D:\data" the directory has index 2 and is ignored.
        if (Index == 0) {
          if (auto v = ParsePort(Arg)) Config.JsonRpcPort = *v;
        } else if (Index == 1) {
          Config.DataDir = NormalizePath(Arg);
        }
      });
}

// Must run after the layers, since they may store a number that parses but is unusable. The
// replacement is the built-in default, not an earlier layer's value: with 8080 in the file and 0
// on the command line, the port becomes the built-in one.
void NormalizeServerConfig(TVessorConfig& Config) {
  const TVessorConfig& defaults = BuiltInConfigDefaults();
  for (const auto& s : Settings()) {
    switch (s.Kind) {
      case EKind::Port:
        // The two zeros are placeholders; ZeroToDefault does not look at the limits.
        Fallback(Config.*s.Port, defaults.*s.Port, s.Fallback, 0, 0);
        break;
      case EKind::Int32:
        Fallback(Config.*s.Int32, defaults.*s.Int32, s.Fallback, s.Min, s.Max);
        break;
      case EKind::Int64:
        Fallback(Config.*s.Int64, defaults.*s.Int64, s.Fallback, s.Min, s.Max);
        break;
      case EKind::Path:
        Config.*s.Text = NormalizePath(Config.*s.Text);
        break;
      case EKind::Text:
        Config.*s.Text = TrimText(Config.*s.Text);
        break;
      // Defaulted paths are completed below the loop, because their defaults are computed at run
      // time. A new row of this kind needs its own line there.
      case EKind::DefaultedPath:
      case EKind::Bool:
        break;
    }
  }
  Config.DataDir = FirstNonEmptyPath(Config.DataDir, GetDataDir());
  Config.FirmwareUpdateDir =
      FirstNonEmptyPath(Config.FirmwareUpdateDir, DefaultFirmwareUpdateDir());
  // Relies on the loop having trimmed the text, so that a name made of blanks counts as empty.
  if (Config.KktDriver.empty()) Config.KktDriver = kEmulatorKktDriver;
}

// Converts each path setting just to see whether the conversion throws, and rethrows the first
// failure with the key and the config file in the message. LoadServerConfig does not call it, so a
// caller that wants the check runs it on the loaded configuration.
void CheckConfigPaths(const TVessorConfig& Config) {
  for (const auto& s : Settings()) {
    if (s.Kind != EKind::Path && s.Kind != EKind::DefaultedPath) continue;
    try {
      (void)platform::Utf8Path(Config.*s.Text);
    } catch (const std::exception& e) {
      throw std::runtime_error(std::string("Setting \"") + s.Key + "\" (config file \"" +
                               Config.ConfigFile + "\") cannot be a path: " + e.what());
    }
  }
}

// The file is the ConfigPath argument, else the last non-blank "--config", else the default path.
// It has to be settled before the layers are applied, because the file ranks below the command
// line that may name it.
void LoadServerConfig(TVessorConfig& Config, const std::string& ConfigPath,
                      const std::vector<std::string>& Args) {
  SetConfigDefaults(Config);
  std::string iniPath = ConfigPath;
  if (iniPath.empty()) iniPath = ConfigFileFromCommandLine(Args);
  if (iniPath.empty()) iniPath = Config.ConfigFile;
  Config.ConfigFile = iniPath;
  std::error_code ec;
  // With an error code, exists reports a failed lookup as false instead of throwing. A missing
  // file is no error: the defaults and the other layers still apply.
  if (std::filesystem::exists(platform::Utf8Path(iniPath), ec))
    ReadIniSettings(Config, TIniFile::Load(iniPath));
  ApplyEnvironmentOverrides(Config);
  ApplyCommandLineOverrides(Config, Args);
  // The record reports the file that was read, whatever "--config" said later.
  Config.ConfigFile = iniPath;
  NormalizeServerConfig(Config);
}

// Gives one line of pairs such as "port=8080, data_dir=D:\data", in the order of LogRows. A value
// of List other than StartDetail selects the create list.
std::string ConfigLogDetail(const TVessorConfig& Config, EConfigLog List) {
  const ELogList list = List == EConfigLog::StartDetail ? kStartDetail : kCreateDetail;
  std::string text;
  for (const TSetting* s : LogRows(list)) {
    if (!text.empty()) text += ", ";
    text += std::string(s->LogName ? s->LogName : s->Key) + "=" + LogValueText(Config, *s);
  }
  return text;
}

std::vector<std::string> ConfigLogLines(const TVessorConfig& Config) {
  std::vector<std::string> lines;
  for (const TSetting* s : LogRows(kStartLines)) {
    // lines.empty() keeps lines.back() valid should the first row lack a title. In the present
    // table the first is connection_tick_interval_ms, which has one.
    if (s->LineTitle || lines.empty())
      lines.push_back(std::string(s->LineTitle ? s->LineTitle : "") + ": ");
    else
      lines.back() += ", ";
    if (s->LineLabel) lines.back() += std::string(s->LineLabel) + "=";
    // The unit brings its own leading space: a value of 60000 without a label gives "Metrics read
    // interval: 60000 ms".
    lines.back() += LogValueText(Config, *s) + s->LineUnit;
  }
  return lines;
}

// Only computes a path and creates nothing. A configured log_dir wins; otherwise a data directory
// of "D:\data" gives "D:\data\logs". The folder beside the executable is the last resort, for when
// both Config.DataDir and GetDataDir() are blank.
std::string ResolveLogDirectory(const TVessorConfig& Config) {
  std::string logDir = NormalizePath(Config.LogDir);
  if (!logDir.empty()) return logDir;
  std::string base = FirstNonEmptyPath(Config.DataDir, GetDataDir());
  if (!base.empty()) return JoinPath(base, "logs");
  return NormalizePath(JoinPath(platform::ExecutableDir(), "logs"));
}

}  // namespace vessor
