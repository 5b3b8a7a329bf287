/*
 * Turns connection parameters from JSON into a checked, normalized record and derives from it the
 * driver's URI, a key for the connection and the answer to whether two records mean the same
 * device. ConnectionParamsFromJson reads the members and lets ValidateConnectionParams fill in
 * defaults and throw on what is missing. The URI carries the remote server's URL as stored, while
 * the key is masked. Comparison works on reduced copies, so neither the spelling of an address nor
 * a masked password makes one device look like two.
 */
#include "server/foundation/api_types.h"

#include <stdexcept>

#include "server/foundation/errors.h"
#include "server/foundation/logger.h"
#include "server/platform/ip_literal.h"
#include "server/text/hex.h"
#include "server/text/text_utils.h"
#include "server/text/url_user_info.h"

namespace vessor {

// "com" is a short form of "com_port", so " COM " gives "com_port". Unknown text is only trimmed
// and lower-cased; refusing it is left to ValidateConnectionParams.
std::string NormalizeConnectionType(const std::string& Type) {
  std::string t = LowerTrim(Type);
  return t == "com" ? "com_port" : t;
}

// The two types that have a baud rate; "btserial" and "cdcacm" need a port name but no rate, so
// they are only in IsSerialLikeType.
bool IsSerialType(const std::string& Type) {
  std::string t = NormalizeConnectionType(Type);
  return t == "com_port" || t == "serial";
}

bool IsSerialLikeType(const std::string& Type) {
  std::string t = NormalizeConnectionType(Type);
  return t == "com_port" || t == "serial" || t == "btserial" || t == "cdcacm";
}

std::string TrimUrl(const std::string& Url) {
  std::string u = TrimText(Url);
  while (!u.empty() && u.back() == '/') u.pop_back();
  return u;
}

// For comparisons and keys only: lower-casing would spoil a password in the URL.
std::string NormalizeUrl(const std::string& Url) {
  return AsciiLower(TrimUrl(Url));
}

std::string OnOffText(bool Value) {
  return Value ? "on" : "off";
}

// Anything but 1, an invalid number included, is shown as "v1".
std::string ProtocolTypeToText(std::int32_t Value) {
  return Value == 1 ? "v2" : "v1";
}

bool IsUrlUnreserved(unsigned char B) {
  return (B >= 'A' && B <= 'Z') || (B >= 'a' && B <= 'z') || (B >= '0' && B <= '9') || B == '-' ||
         B == '.' || B == '_' || B == '~';
}

std::string UrlEncode(const std::string& Text) {
  std::string out;
  for (char ch : Text) {
    // A plain char may be signed, and a byte from 0x80 up would then be negative; as unsigned it
    // is written as its two hex digits. A space, byte 0x20, becomes "%20".
    auto b = static_cast<unsigned char>(ch);
    if (IsUrlUnreserved(b)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      AppendHexByte(out, b, EHexCase::Upper);
    }
  }
  return out;
}

// ---- Reading and validation ----------------------------------------------------------------

TOptional<std::int32_t> ReadProtocolType(const TJson* Obj) {
  // A missing key and a JSON null both mean "not given", which ValidateConnectionParams later
  // turns into 0.
  const TJson* m = FindJsonMember(Obj, "protocol_type");
  if (m == nullptr || m->is_null()) return TOptional<std::int32_t>::None();
  if (m->is_string()) {
    std::string t = AsciiLower(m->get<std::string>());
    if (t == "v1") return TOptional<std::int32_t>::Some(0);
    if (t == "v2") return TOptional<std::int32_t>::Some(1);
    throw std::runtime_error(R"(Invalid protocol_type. Expected 0, 1, "v1" or "v2")");
  }
  // The number's range is not checked here; ValidateConnectionParams refuses everything but 0 and
  // 1.
  return TOptional<std::int32_t>::Some(JsonToInteger(*m));
}

TConnectionParams ConnectionParamsFromJson(const TJson* Obj) {
  if (Obj == nullptr || !Obj->is_object())
    throw std::runtime_error("connection_params object expected");
  TConnectionParams p;
  p.ConnectionType = ReadTypedString(Obj, "connection_type", "");
  p.ProtocolType = ReadProtocolType(Obj);
  p.ComPort = ReadOptionalString(Obj, "com_port");
  p.Baudrate = ReadOptionalInteger(Obj, "baudrate");
  p.ConnectionTimeoutMs =
      ReadTypedInteger(Obj, "connection_timeout_ms", kDefaultConnectionTimeoutMs);
  p.IpAddress = ReadOptionalString(Obj, "ip_address");
  p.TcpPort = ReadOptionalInteger(Obj, "tcp_port");
  p.PlainTransfer = ReadOptionalBoolean(Obj, "plain_transfer");
  p.UsePelliton = ReadTypedBoolean(Obj, "use_pelliton", false);
  p.PellitonUrl = ReadTypedString(Obj, "pelliton_url", "");
  ValidateConnectionParams(p);
  return p;
}

// Changes P in place and throws at the first rule it breaks, so after an exception P may be partly
// normalized. The type comes first because the later rules depend on it.
void ValidateConnectionParams(TConnectionParams& P) {
  P.ConnectionType = NormalizeConnectionType(P.ConnectionType);
  // A reference to the member just normalized, not a copy: P.ConnectionType must not change again
  // below.
  const std::string& t = P.ConnectionType;
  if (t.empty()) throw std::runtime_error("connection_type is required");
  if (t != "com_port" && t != "tcp" && t != "serial" && t != "btserial" && t != "cdcacm" &&
      t != "ssl")
    throw std::runtime_error(
        R"(connection_type must be "com", "com_port", "tcp", "serial", "btserial", "cdcacm" or "ssl")");
  if (P.ConnectionTimeoutMs <= 0) P.ConnectionTimeoutMs = kDefaultConnectionTimeoutMs;
  // Kept in its letter case: the user information (a password) is the remote
  // server's to read. Only the comparisons lower-case it.
  P.PellitonUrl = TrimUrl(P.PellitonUrl);
  if (P.UsePelliton) {
    if (P.PellitonUrl.empty())
      throw std::runtime_error("pelliton_url is required when use_pelliton=true");
    std::string lower = AsciiLower(P.PellitonUrl);
    if (lower.rfind("http://", 0) != 0 && lower.rfind("https://", 0) != 0)
      throw std::runtime_error("pelliton_url must start with http:// or https://");
  } else {
    // A URL given without use_pelliton is dropped, so a password that is not in use is not kept.
    P.PellitonUrl.clear();
  }
  if (P.ProtocolType.HasValue) {
    if (P.ProtocolType.Value != 0 && P.ProtocolType.Value != 1)
      throw std::runtime_error("protocol_type must be 0/v1 or 1/v2");
  } else {
    P.ProtocolType.SetValue(0);
  }
  if (IsSerialLikeType(t) && !P.ComPort.HasValue)
    throw std::runtime_error("com_port is required for serial connection");
  if (IsSerialType(t) && !P.Baudrate.HasValue) P.Baudrate.SetValue(kDefaultSerialBaudrate);
  if (t == "tcp" || t == "ssl") {
    if (!P.IpAddress.HasValue)
      throw std::runtime_error("ip_address is required for tcp/ssl connection");
    if (!P.TcpPort.HasValue)
      throw std::runtime_error("tcp_port is required for tcp/ssl connection");
  }
  // Only "tcp" gets this default; an "ssl" connection keeps the member unset.
  if (t == "tcp" && !P.PlainTransfer.HasValue) P.PlainTransfer.SetValue(false);
}

// Lets a client send back the parameters it was shown. The masked URL is replaced by the stored
// one only if it equals the stored URL's masked form exactly, letter case included; a changed host
// therefore throws, and the stored password does not move to another server.
void KeepMaskedUserInfo(TConnectionParams& Requested, const TConnectionParams* Stored) {
  if (!Requested.UsePelliton || !HoldsMaskedUserInfo(Requested.PellitonUrl)) return;
  // The form every reply shows the stored URL in.
  if (Stored != nullptr && Stored->UsePelliton &&
      MaskSecretsForLog(Stored->PellitonUrl) == Requested.PellitonUrl) {
    Requested.PellitonUrl = Stored->PellitonUrl;
    return;
  }
  throw std::runtime_error(
      "pelliton_url holds masked user information (***) with no stored password to keep: "
      "send the password, or the URL as a reply shows this device's own");
}

namespace {

class TUriQuery {
 public:
  void AddText(const std::string& Name, const std::string& Value) {
    // A parameter without a value is left out altogether, so no "name=" appears in the query.
    if (Value.empty()) return;
    if (!Text.empty()) Text.push_back('&');
    Text += UrlEncode(Name) + "=" + UrlEncode(Value);
  }
  void AddInteger(const std::string& Name, std::int32_t Value) {
    // Zero and negative numbers count as not set, as with the fallback 0 for a missing baud rate.
    if (Value > 0) AddText(Name, std::to_string(Value));
  }
  std::string Text;
};

std::string NetworkPath(const TConnectionParams& P) {
  std::string path = TrimText(P.IpAddress.GetValueOrDefault(""));
  if (P.TcpPort.HasValue) path += ":" + std::to_string(P.TcpPort.Value);
  return path;
}

}  // namespace

std::string ConnectionParamsToDriverUri(const TConnectionParams& P) {
  const std::string type = NormalizeConnectionType(P.ConnectionType);
  TUriQuery q;
  if (P.UsePelliton) {
    q.AddText("use_pelliton", "on");
    q.AddText("pelliton_url", P.PellitonUrl);
  }
  std::string scheme, path;
  if (type == "tcp") {
    scheme = "tcp";
    path = NetworkPath(P);
    q.AddInteger("timeout", P.ConnectionTimeoutMs);
    q.AddText("plain_transfer", OnOffText(P.PlainTransfer.GetValueOrDefault(false)));
  } else if (type == "com_port" || type == "serial") {
    scheme = "serial";
    path = TrimText(P.ComPort.GetValueOrDefault(""));
    q.AddInteger("baudrate", P.Baudrate.GetValueOrDefault(0));
    q.AddInteger("timeout", P.ConnectionTimeoutMs);
  } else if (type == "btserial" || type == "cdcacm") {
    scheme = type;
    path = TrimText(P.ComPort.GetValueOrDefault(""));
    q.AddInteger("timeout", P.ConnectionTimeoutMs);
  } else if (type == "ssl") {
    scheme = "ssl";
    path = NetworkPath(P);
    q.AddInteger("timeout", P.ConnectionTimeoutMs);
  } else {
    throw std::runtime_error("Unsupported connection type: " + QuoteClientText(P.ConnectionType));
  }
  if (path.empty()) throw std::runtime_error("Connection path is empty");
  std::string uri = scheme + "://" + path;
  if (!q.Text.empty()) uri += "?" + q.Text;
  return uri;
}

namespace {

// A device address as targets compare it: the address that the driver dials for
// it (ReadHostAddress: "127.1", "0x7f000001", "LOCALHOST" and "::ffff:127.0.0.1"
// are 127.0.0.1; "[::1]", "0::1" and "0:0:0:0:0:0:0:1" are ::1) in its one text;
// any other name, a zoned IPv6 text too, as its lower-cased text, never looked up.
// No name's text is an address's: a text that reads as an address is read so.
std::string ComparedHost(const std::string& Host) {
  if (const auto address = platform::ReadHostAddress(Host))
    return platform::HostAddressToText(*address);
  return LowerTrim(Host);
}

// A remote server's URL as targets compare it: lower-cased and without its user
// information and the "@" after it (FindUrlUserInfo, the mask's reading), which
// a reply shows masked and a client may send back so.
std::string ComparedUrl(const std::string& Url) {
  const std::string u = NormalizeUrl(Url);
  std::string compared;
  std::size_t pos = 0;
  for (const TUserInfoSpan& span : FindUrlUserInfo(u, ETextEnd::Whole)) {
    compared.append(u, pos, span.Begin - pos);
    pos = span.End;
    // The sign may be plain, percent-encoded or a JSON escape; at most one is skipped for each
    // span.
    for (std::string_view at : {"@", "%40", "\\u0040"})
      if (u.compare(pos, at.size(), at) == 0) {
        pos += at.size();
        break;
      }
  }
  compared.append(u, pos, std::string::npos);
  return compared;
}

// The copy is for comparison only: its URL has lost the user information and must not be used to
// connect.
TConnectionParams ComparedTarget(const TConnectionParams& P) {
  TConnectionParams c = P;
  if (c.IpAddress.HasValue) c.IpAddress.Value = ComparedHost(c.IpAddress.Value);
  if (c.UsePelliton) c.PellitonUrl = ComparedUrl(c.PellitonUrl);
  return c;
}

}  // namespace

bool SameConnectionTarget(const TConnectionParams& A, const TConnectionParams& B) {
  if (A.UsePelliton != B.UsePelliton) return false;
  const TConnectionParams a = ComparedTarget(A);
  const TConnectionParams b = ComparedTarget(B);
  if (a.UsePelliton && a.PellitonUrl != b.PellitonUrl) return false;
  const std::string ta = NormalizeConnectionType(a.ConnectionType);
  const std::string tb = NormalizeConnectionType(b.ConnectionType);
  // Timeout and plain_transfer do not count: they change how the device is spoken to, not which
  // device it is.
  if (ta == "tcp" && tb == "tcp")
    return a.IpAddress.GetValueOrDefault("") == b.IpAddress.GetValueOrDefault("") &&
           a.TcpPort.GetValueOrDefault(0) == b.TcpPort.GetValueOrDefault(0);
  // "com_port" and "serial" are one kind here, so "COM3" and " com3 " match across the two types
  // and whatever the baud rates.
  if (IsSerialType(ta) && IsSerialType(tb))
    return EqualsNoCase(TrimTextView(a.ComPort.GetValueOrDefault("")),
                        TrimTextView(b.ComPort.GetValueOrDefault("")));
  if (ta != tb) return false;
  // The remaining types compare the whole URI, timeout included, and this call throws if a path is
  // empty.
  return EqualsNoCase(ConnectionParamsToDriverUri(a), ConnectionParamsToDriverUri(b));
}

std::string ConnectionParamsToConnectionKey(const TConnectionParams& Params) {
  TConnectionParams p = Params;
  ValidateConnectionParams(p);
  const std::string t = LowerTrim(p.ConnectionType);
  const std::string k =
      p.UsePelliton ? "|pelliton=1|url=" + NormalizeUrl(p.PellitonUrl) : "|pelliton=0";
  std::string key;
  if (t == "tcp")
    key = "tcp" + k + "|ip=" + LowerTrim(p.IpAddress.GetValueOrDefault("")) +
          "|port=" + std::to_string(p.TcpPort.GetValueOrDefault(0));
  else if (t == "com_port" || t == "serial")
    key = "com" + k + "|port=" + UpperTrim(p.ComPort.GetValueOrDefault(""));
  else
    key = t + k + "|uri=" + ConnectionParamsToDriverUri(p);
  // Keys reach replies and error data of every session: never with a password.
  return MaskSecretsForLog(std::move(key));
}

}  // namespace vessor
