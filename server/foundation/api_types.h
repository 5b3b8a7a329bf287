// The records of the JSON-RPC API and their JSON readers and writers: how a device is
// reached (TConnectionParams), the status of one device and its parts, registrations,
// command items and task requests. Records are plain values; writers return a new JSON
// object in the member order of the record; readers throw std::runtime_error with an
// English message (answered as kRpcInvalidParams) or EVessorException kRpcInvalidParams for
// malformed Base64 and run times. No state is kept: everything here may run on any thread.
#pragma once

#include <cstdint>
#include <string>

#include "server/foundation/date_time.h"
#include "server/foundation/json_utils.h"
#include "server/text/text_utils.h"

namespace vessor {

// ---- Connection parameters -----------------------------------------------------------------

inline constexpr std::int32_t kDefaultConnectionTimeoutMs = 15000;
inline constexpr std::int32_t kDefaultSerialBaudrate = 115200;

struct TConnectionParams {
  // After validation one of "com_port", "tcp", "serial", "btserial", "cdcacm", "ssl".
  std::string ConnectionType;
  // 0 ("v1") or 1 ("v2"); always present after validation.
  TOptional<std::int32_t> ProtocolType;
  TOptional<std::string> ComPort;
  TOptional<std::int32_t> Baudrate;
  std::int32_t ConnectionTimeoutMs = kDefaultConnectionTimeoutMs;
  TOptional<std::string> IpAddress;
  TOptional<std::int32_t> TcpPort;
  // Present for "tcp" after validation.
  TOptional<bool> PlainTransfer;
  // Reach the device through a remote server at PellitonUrl.
  bool UsePelliton = false;
  // Empty unless UsePelliton after validation.
  std::string PellitonUrl;

  bool operator==(const TConnectionParams&) const = default;
};

// "protocol_type": absent for a missing member or null; "v1"/"v2" in any letter case give
// 0/1 and other strings throw; any other value goes through JsonToInteger.
TOptional<std::int32_t> ReadProtocolType(const TJson* Obj);
// Reads every field and validates; throws "connection_params object expected" when Obj is
// not an object, and whatever validation throws.
TConnectionParams ConnectionParamsFromJson(const TJson* Obj);
// Checks and normalises in place; throws on the first rule that fails, leaving the
// record with the earlier rules applied.
void ValidateConnectionParams(TConnectionParams& Params);
// Every field as stored, the remote URL with its password: for the registration
// file and the server's own records.
TJson ConnectionParamsToJson(const TConnectionParams& Params);
// The same as a reply shows it to any session: the remote URL's user information
// masked as the log masks it (MaskSecretsForLog). Sent back, it still names the
// same device (SameConnectionTarget ignores user information).
TJson ShownConnectionParamsToJson(const TConnectionParams& Params);
// The mask in a remote URL (HoldsMaskedUserInfo) stands for "unchanged": when Stored,
// the registration a request rewrites, shows its URL exactly as Requested spells it,
// Requested gets the stored URL with its user information. A masked URL that names no
// such stored URL (a new registration, Stored null; another URL; a stored URL without
// user information) throws "pelliton_url holds masked user information ...", so no mask
// is ever stored. Any other URL stays as it is.
void KeepMaskedUserInfo(TConnectionParams& Requested, const TConnectionParams* Stored);
// scheme://path[?query]; throws "Unsupported connection type: <type>" and
// "Connection path is empty".
std::string ConnectionParamsToDriverUri(const TConnectionParams& Params);
// Whether A and B address the same device; may throw what ConnectionParamsToDriverUri
// throws for "btserial", "cdcacm", "ssl" and unknown types. Device addresses compare
// as the system dials them (platform::ReadHostAddress): an IPv4 literal by its
// address ("127.1" is 127.0.0.1), "localhost" in any letter case as 127.0.0.1, an
// IPv4-mapped IPv6 literal, bracketed or not, as its IPv4 address, any other IPv6
// literal, bracketed or not, by its address ("[0::1]" is ::1; a zone is no part of
// a literal); other names as text regardless of case (never looked up). A remote
// URL compares regardless of case and without its user information.
bool SameConnectionTarget(const TConnectionParams& A, const TConnectionParams& B);
// The one-line name of a device ("tcp|pelliton=0|ip=127.0.0.5|port=7778",
// "com|pelliton=0|port=COM3", "<type>|pelliton=...|uri=..."), built from a validated
// copy, the address as the client spelled it and a URL's user information masked
// (MaskSecretsForLog): keys are shown to every session. Throws what validation
// throws. Names devices only: compare with SameConnectionTarget.
std::string ConnectionParamsToConnectionKey(const TConnectionParams& Params);

// Trim, lower-case, "com" -> "com_port".
std::string NormalizeConnectionType(const std::string& Type);
// "com_port" or "serial" (after NormalizeConnectionType).
bool IsSerialType(const std::string& Type);
// "com_port", "serial", "btserial" or "cdcacm".
bool IsSerialLikeType(const std::string& Type);
// Trim, drop every trailing "/"; the letter case is kept (what validation stores).
std::string TrimUrl(const std::string& Url);
// TrimUrl, then lower-case: the form URLs are compared in.
std::string NormalizeUrl(const std::string& Url);
std::string OnOffText(bool Value);
// 1 -> "v2", anything else -> "v1".
std::string ProtocolTypeToText(std::int32_t Value);
bool IsUrlUnreserved(unsigned char Byte);
// Percent-encodes every byte except A-Z a-z 0-9 - . _ ~ (upper-case hex digits).
std::string UrlEncode(const std::string& Text);

// ---- Device status and its parts -----------------------------------------------------------

struct TKKTMetrics {
  std::string KktSerialNumber;
  std::string FirmwareVersion;
  std::string FirmwareDate;
  std::int32_t KktConnectionType = -1;
  std::string FnSerialNumber;
  std::string KktName;
  std::int32_t Mode = 0;
  std::int32_t AdvancedMode = 0;
  std::string License;
  std::string LicenseSignature;
  double BatteryVoltage = 0;
  std::int32_t PaperState = 0;
  std::int32_t LastResultCode = 0;
  std::string LastResultDescription;
  TDateTime LastCommandTime = 0;

  bool operator==(const TKKTMetrics&) const = default;
};

struct TMetricsStatus {
  bool HasMetrics = false;
  std::string Source = "none";  // "none", "current" or "cache"
  TDateTime LastSuccessAt = 0;
  TDateTime LastAttemptAt = 0;
  bool LastAttemptSuccess = false;
  std::int32_t LastErrorCode = 0;
  std::string LastErrorDescription;

  bool operator==(const TMetricsStatus&) const = default;
};

struct TLockInfo {
  bool Locked = false;
  std::string LockedBy;
  std::string ClientIp;
  std::string Message;
  TDateTime ExpiresAt = 0;
  std::int64_t RemainingMs = 0;

  bool operator==(const TLockInfo&) const = default;
};

struct TTaskStatus {
  bool Active = false;
  std::string TaskId;
  std::string TaskName;
  std::int32_t Progress = 0;
  std::string Stage;
  bool CancelRequested = false;
  std::int32_t DriverStatus = -1;
  std::string DriverStatusMessage;
  std::int32_t ResultCode = 0;
  std::string ResultDescription;
  TDateTime StartedAt = 0;
  TDateTime FinishedAt = 0;

  bool operator==(const TTaskStatus&) const = default;
};

inline constexpr std::int32_t kDefaultPiotGrpcPort = 4042;

struct TPiotParams {
  bool Enabled = false;
  std::int32_t GrpcPort = kDefaultPiotGrpcPort;

  bool operator==(const TPiotParams&) const = default;
};

struct TLogParams {
  bool LogEnabled = false;

  bool operator==(const TLogParams&) const = default;
};

struct TManagedStatus {
  bool Managed = false;

  bool operator==(const TManagedStatus&) const = default;
};

struct TKKTStatus {
  std::string Id;
  std::string Name;
  bool Connected = false;
  std::string ConnectionScope;         // "registered" or "bypass"
  std::string RuntimeMode;             // "managed", "manual" or "bypass_shared"
  TConnectionParams ConnectionParams;  // not touched by InitKKTStatus
  TPiotParams PiotParams;
  TLogParams LogParams;
  TManagedStatus ManagedStatus;
  TKKTMetrics Metrics;
  TMetricsStatus MetricsStatus;
  TLockInfo LockStatus;
  TTaskStatus CurrentTask;
  bool Busy = false;
  std::string BusyReason;  // "firmware_quarantine" or "task" when busy
  std::int32_t LastResultCode = 0;
  std::string LastResultDescription;

  bool operator==(const TKKTStatus&) const = default;
};

void InitKKTMetrics(TKKTMetrics& Metrics);
void InitMetricsStatus(TMetricsStatus& Status);
void InitLockInfo(TLockInfo& Info);
void InitTaskStatus(TTaskStatus& Task);
// Every field but ConnectionParams, which each producer sets.
void InitKKTStatus(TKKTStatus& Status);
TPiotParams DefaultPiotParams();
TLogParams DefaultLogParams();
TManagedStatus MakeManagedStatus(bool Managed);

// Readers of stored or requested parts; a missing object gives the empty/default value.
TKKTMetrics KKTMetricsFromJson(const TJson* Obj);
TPiotParams PiotParamsFromJson(const TJson* Obj);
TLogParams LogParamsFromJson(const TJson* Obj);
TManagedStatus ManagedStatusFromJson(const TJson* Obj);

TJson KKTMetricsToJson(const TKKTMetrics& Metrics);
TJson MetricsStatusToJson(const TMetricsStatus& Status);
TJson LockInfoToJson(const TLockInfo& Info);
TJson TaskStatusToJson(const TTaskStatus& Task);
TJson PiotParamsToJson(const TPiotParams& Params);
TJson LogParamsToJson(const TLogParams& Params);
TJson ManagedStatusToJson(const TManagedStatus& Status);
TJson KKTStatusToJson(const TKKTStatus& Status);
// The bytes of DumpJson(KKTStatusToJson(Status)) appended to Out, written from the
// record with no document built: a list of many devices is written once.
void AppendKKTStatusJsonText(std::string& Out, const TKKTStatus& Status);
// What ScanJsonTextShape finds in the text of every status: its own object and the
// objects inside it, the widest of them its own.
inline constexpr TJsonTextShape kKKTStatusJsonTextShape{.Depth = 2, .MaxObjectMembers = 17};

// ---- Registration --------------------------------------------------------------------------

struct TKKTRegister {
  std::string Name;
  TConnectionParams ConnectionParams;
  TPiotParams PiotParams;
  TLogParams LogParams;

  bool operator==(const TKKTRegister&) const = default;
};

struct TKKTRegistrationInfo {
  std::string Id;
  std::string Name;
  std::string ConnectionScope;
  std::string RuntimeMode;
  TConnectionParams ConnectionParams;
  TPiotParams PiotParams;
  TLogParams LogParams;
  TManagedStatus ManagedStatus;

  bool operator==(const TKKTRegistrationInfo&) const = default;
};

struct TKKTRegisterResponse {
  std::string Id;
  TKKTRegistrationInfo Registration;

  bool operator==(const TKKTRegisterResponse&) const = default;
};

TKKTRegister KKTRegisterFromJson(const TJson* Obj);
TJson KKTRegisterToJson(const TKKTRegister& Register);
// Scope "registered"; mode "managed" or "manual" after the flag.
TKKTRegistrationInfo MakeRegistrationInfo(const std::string& Id, const TKKTRegister& Register,
                                          bool Managed);
TJson KKTRegistrationInfoToJson(const TKKTRegistrationInfo& Info);
TJson KKTRegisterResponseToJson(const TKKTRegisterResponse& Response);

// ---- Commands and tasks --------------------------------------------------------------------

struct TKktSendCommand {
  TBytes Request;
  TOptional<std::int32_t> ConnectionTimeoutMs;
  TOptional<std::int32_t> ResponseTimeout;

  bool operator==(const TKktSendCommand&) const = default;
};

struct TKktSendResponse {
  TBytes CmdResponse;
  std::int32_t ResultCode = 0;
  std::string ResultDescription;

  bool operator==(const TKktSendResponse&) const = default;
};

// No range checks or defaults: the handler applies them.
TKktSendCommand KktSendCommandFromJson(const TJson* Obj);
TJson KktSendResponseToJson(const TKktSendResponse& Response);

struct TKktScheduleTaskRequest {
  TOptional<std::string> KktId;
  TOptional<TConnectionParams> ConnectionParams;
  std::string TaskName;
  // Present with 0 for an empty "run_at".
  TOptional<TDateTime> RunAt;
  TOptional<std::string> FileName;
  TOptional<std::int32_t> UpdateType;

  bool operator==(const TKktScheduleTaskRequest&) const = default;
};

// A non-empty "run_at" that is no readable date-time throws EVessorException kRpcInvalidParams
// "run_at must be an ISO 8601 date-time" instead of meaning "now". A "file_name" that
// holds the mask of a reply (HoldsMaskedUserInfo) throws the same code naming file_name:
// a new task has no password for it to keep.
TKktScheduleTaskRequest KktScheduleTaskRequestFromJson(const TJson* Obj);

}  // namespace vessor
