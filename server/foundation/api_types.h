// The records of the JSON-RPC API and their JSON readers and writers: how a device is
// reached (TConnectionParams), the status of one device and its parts, registrations,
// command items and task requests. Records are plain values; writers return a new JSON
// object in the member order of the record; readers throw std::runtime_error with an
// English message (answered as -32602) or EVessorException -32602 for malformed Base64
// and run times. No state is kept: everything here may run on any thread.
#pragma once

#include <cstdint>
#include <string>

#include "server/foundation/date_time.h"
#include "server/foundation/json_utils.h"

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
TJson ConnectionParamsToJson(const TConnectionParams& Params);
// scheme://path[?query]; throws "Unsupported connection type: <type>" and
// "Connection path is empty".
std::string ConnectionParamsToDriverUri(const TConnectionParams& Params);
// Whether A and B address the same device; may throw what ConnectionParamsToDriverUri
// throws for "btserial", "cdcacm", "ssl" and unknown types.
bool SameConnectionTarget(const TConnectionParams& A, const TConnectionParams& B);
// The one-line name of a device ("tcp|pelliton=0|ip=10.0.0.5|port=7778",
// "com|pelliton=0|port=COM3", "<type>|pelliton=...|uri=..."), built from a validated
// copy; throws what validation throws. Names devices only: compare with
// SameConnectionTarget.
std::string ConnectionParamsToConnectionKey(const TConnectionParams& Params);

// Text rules shared by the operations above. Trimming removes leading and trailing bytes
// up to and including the blank; case changes touch ASCII letters only.
std::string TrimText(const std::string& Text);
std::string LowerTrim(const std::string& Text);
std::string UpperTrim(const std::string& Text);
std::string AsciiLower(const std::string& Text);
std::string AsciiUpper(const std::string& Text);
// Trim, lower-case, "com" -> "com_port".
std::string NormalizeConnectionType(const std::string& Type);
// "com_port" or "serial" (after NormalizeConnectionType).
bool IsSerialType(const std::string& Type);
// "com_port", "serial", "btserial" or "cdcacm".
bool IsSerialLikeType(const std::string& Type);
// Trim, lower-case, drop every trailing "/".
std::string NormalizeUrl(const std::string& Url);
std::string OnOffText(bool Value);
// 1 -> "v2", anything else -> "v1".
std::string ProtocolTypeToText(std::int32_t Value);
bool IsUrlUnreserved(unsigned char Byte);
// Percent-encodes every byte except A-Z a-z 0-9 - . _ ~ (upper-case hex digits).
std::string UrlEncode(const std::string& Text);

}  // namespace vessor
