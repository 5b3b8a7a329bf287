#include "server/foundation/api_types.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include "server/foundation/errors.h"

namespace vessor {
namespace {

// Runs Fn and returns its text, or "!" and the message of what it throws.
template <typename F>
std::string Outcome(F&& Fn) {
  try {
    return Fn();
  } catch (const std::exception& e) {
    return std::string("!") + e.what();
  }
}

TConnectionParams Params(const std::string& Json) {
  TJson j = ParseJson(Json);
  return ConnectionParamsFromJson(&j);
}

std::string ReadAndWrite(const std::string& Json) {
  return Outcome([&] { return DumpJson(ConnectionParamsToJson(Params(Json))); });
}

// ---- Connection parameters: reading, validation order, writing -----------------------------

struct TParamsCase {
  const char* In;
  const char* Want;  // written JSON, or "!" and the message
};

void RunParamsTable(const TParamsCase* Cases, std::size_t Count) {
  for (std::size_t i = 0; i < Count; ++i) {
    const auto& c = Cases[i];
    std::string got = ReadAndWrite(c.In);
    EXPECT_EQ(got, c.Want) << c.In;
    if (!got.empty() && got[0] != '!') {
      // What is written reads back as the same record.
      EXPECT_EQ(Params(got), Params(c.In)) << c.In;
      EXPECT_EQ(ReadAndWrite(got), got) << c.In;
    }
  }
}

const char* const kTypeList =
    R"(!connection_type must be "com", "com_port", "tcp", "serial", "btserial", "cdcacm" or "ssl")";
const char* const kBadProtocolText = R"(!Invalid protocol_type. Expected 0, 1, "v1" or "v2")";
const char* const kBadProtocol = "!protocol_type must be 0/v1 or 1/v2";
const char* const kRange = "!JSON number is out of the 32-bit integer range";

TEST(ConnectionParamsTest, ConnectionTypeAndValidationOrder) {
  const TParamsCase cases[] = {
      {R"({"connection_type":" COM ","com_port":"COM3"})",
       R"({"connection_type":"com_port","protocol_type":"v1","com_port":"COM3","baudrate":115200,"connection_timeout_ms":15000,"use_pelliton":false})"},
      {R"({"connection_type":"TCP","ip_address":"127.0.0.5","tcp_port":7778})",
       R"({"connection_type":"tcp","protocol_type":"v1","connection_timeout_ms":15000,"ip_address":"127.0.0.5","tcp_port":7778,"plain_transfer":false,"use_pelliton":false})"},
      {R"({})", "!connection_type is required"},
      {R"({"connection_type":5})", "!connection_type is required"},
      {R"({"connection_type":null})", "!connection_type is required"},
      {R"({"connection_type":" \t "})", "!connection_type is required"},
      {R"({"connection_type":"usb"})", kTypeList},
      {R"({"connection_type":"comport"})", kTypeList},
      // First failure wins: type, then remote server, then protocol, then port, then address.
      {R"({"connection_type":"usb","use_pelliton":true,"protocol_type":7})", kTypeList},
      {R"({"connection_type":"tcp","use_pelliton":true,"protocol_type":7})",
       "!pelliton_url is required when use_pelliton=true"},
      {R"({"connection_type":"serial","protocol_type":7})", kBadProtocol},
      {R"({"connection_type":"serial"})", "!com_port is required for serial connection"},
      {R"({"connection_type":"btserial","com_port":null})",
       "!com_port is required for serial connection"},
      {R"({"connection_type":"cdcacm"})", "!com_port is required for serial connection"},
      {R"({"connection_type":"tcp"})", "!ip_address is required for tcp/ssl connection"},
      {R"({"connection_type":"ssl","ip_address":"h"})",
       "!tcp_port is required for tcp/ssl connection"},
      // Only presence is checked; blanks stay.
      {R"({"connection_type":"com","com_port":""})",
       R"({"connection_type":"com_port","protocol_type":"v1","com_port":"","baudrate":115200,"connection_timeout_ms":15000,"use_pelliton":false})"},
      {R"({"connection_type":"tcp","ip_address":" Host ","tcp_port":70000})",
       R"({"connection_type":"tcp","protocol_type":"v1","connection_timeout_ms":15000,"ip_address":" Host ","tcp_port":70000,"plain_transfer":false,"use_pelliton":false})"},
  };
  RunParamsTable(cases, std::size(cases));
  TJson arr = TJson::array();
  EXPECT_EQ(
      Outcome([] { return ConnectionParamsToJson(ConnectionParamsFromJson(nullptr)).dump(); }),
      "!connection_params object expected");
  EXPECT_EQ(Outcome([&] { return ConnectionParamsToJson(ConnectionParamsFromJson(&arr)).dump(); }),
            "!connection_params object expected");
}

TEST(ConnectionParamsTest, ProtocolTypeTimeoutAndOptionalFields) {
  const std::string serial = R"({"connection_type":"serial","com_port":"COM1")";
  auto w = [](const char* Proto,
              const char* Rest = R"("baudrate":115200,"connection_timeout_ms":15000)") {
    return std::string(R"({"connection_type":"serial","protocol_type":")") + Proto +
           R"(","com_port":"COM1",)" + Rest + R"(,"use_pelliton":false})";
  };
  const std::string v1 = w("v1"), v2 = w("v2");
  const std::string cases[][2] = {
      {serial + R"(,"protocol_type":"V2"})", v2},
      {serial + R"(,"protocol_type":"v1"})", v1},
      {serial + R"(,"protocol_type":null})", v1},
      {serial + "}", v1},
      {serial + R"(,"protocol_type":"1"})", kBadProtocolText},
      {serial + R"(,"protocol_type":" v2"})", kBadProtocolText},
      {serial + R"(,"protocol_type":2})", kBadProtocol},
      {serial + R"(,"protocol_type":-1})", kBadProtocol},
      {serial + R"(,"protocol_type":true})", v2},
      {serial + R"(,"protocol_type":1})", v2},
      {serial + R"(,"protocol_type":0.6})", v2},
      {serial + R"(,"protocol_type":[]})", "!Cannot convert JSON array to integer"},
      // Would wrap to 1 in 32 bits.
      {serial + R"(,"protocol_type":4294967297})", kRange},
      {serial + R"(,"connection_timeout_ms":"5000"})", v1},
      {serial + R"(,"connection_timeout_ms":0})", v1},
      {serial + R"(,"connection_timeout_ms":-5})", v1},
      {serial + R"(,"connection_timeout_ms":2500.4})",
       w("v1", R"("baudrate":115200,"connection_timeout_ms":2500)")},
      {serial + R"(,"connection_timeout_ms":1e10})", kRange},
      {serial + R"(,"baudrate":"9600"})",
       w("v1", R"("baudrate":9600,"connection_timeout_ms":15000)")},
      {serial + R"(,"baudrate":"fast"})", "!Cannot convert JSON string to integer"},
      {serial + R"(,"baudrate":null})", v1},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadAndWrite(c[0]), c[1]) << c[0];

  const TParamsCase more[] = {
      {R"({"connection_type":"btserial","com_port":"AA"})",
       R"({"connection_type":"btserial","protocol_type":"v1","com_port":"AA","connection_timeout_ms":15000,"use_pelliton":false})"},
      {R"({"connection_type":"cdcacm","com_port":"ACM0","baudrate":9600})",
       R"({"connection_type":"cdcacm","protocol_type":"v1","com_port":"ACM0","baudrate":9600,"connection_timeout_ms":15000,"use_pelliton":false})"},
      {R"({"connection_type":"ssl","ip_address":"h","tcp_port":"443"})",
       R"({"connection_type":"ssl","protocol_type":"v1","connection_timeout_ms":15000,"ip_address":"h","tcp_port":443,"use_pelliton":false})"},
      {R"({"connection_type":"tcp","ip_address":"h","tcp_port":1,"plain_transfer":true})",
       R"({"connection_type":"tcp","protocol_type":"v1","connection_timeout_ms":15000,"ip_address":"h","tcp_port":1,"plain_transfer":true,"use_pelliton":false})"},
      {R"({"connection_type":"tcp","ip_address":"h","tcp_port":1,"plain_transfer":"yes"})",
       "!Cannot convert JSON string to Boolean"},
      {R"({"connection_type":"tcp","ip_address":"h","tcp_port":1e12})", kRange},
      {R"({"connection_type":"tcp","ip_address":5,"tcp_port":1})",
       R"({"connection_type":"tcp","protocol_type":"v1","connection_timeout_ms":15000,"ip_address":"5","tcp_port":1,"plain_transfer":false,"use_pelliton":false})"},
  };
  RunParamsTable(more, std::size(more));
}

TEST(ConnectionParamsTest, RemoteServerUrl) {
  const std::string tcp = R"({"connection_type":"tcp","ip_address":"h","tcp_port":1)";
  const std::string direct =
      R"({"connection_type":"tcp","protocol_type":"v1","connection_timeout_ms":15000,"ip_address":"h","tcp_port":1,"plain_transfer":false,"use_pelliton":false})";
  const std::string cases[][2] = {
      {tcp + R"(,"use_pelliton":false,"pelliton_url":"https://x"})", direct},
      {tcp + R"(,"use_pelliton":"true","pelliton_url":"https://x"})", direct},
      // Trimmed and without its trailing "/", but in its own letter case: a password
      // with capitals must reach the remote server as it is.
      {tcp + R"(,"use_pelliton":true,"pelliton_url":" HTTPS://Remote.Example/Api// "})",
       R"({"connection_type":"tcp","protocol_type":"v1","connection_timeout_ms":15000,"ip_address":"h","tcp_port":1,"plain_transfer":false,"use_pelliton":true,"pelliton_url":"HTTPS://Remote.Example/Api"})"},
      {tcp + R"(,"use_pelliton":true,"pelliton_url":"http://Till:Pw0rdZq7Secret@R.example/"})",
       R"({"connection_type":"tcp","protocol_type":"v1","connection_timeout_ms":15000,"ip_address":"h","tcp_port":1,"plain_transfer":false,"use_pelliton":true,"pelliton_url":"http://Till:Pw0rdZq7Secret@R.example"})"},
      {tcp + R"(,"use_pelliton":true,"pelliton_url":"http://a"})",
       R"({"connection_type":"tcp","protocol_type":"v1","connection_timeout_ms":15000,"ip_address":"h","tcp_port":1,"plain_transfer":false,"use_pelliton":true,"pelliton_url":"http://a"})"},
      {tcp + R"(,"use_pelliton":true,"pelliton_url":"remote.example"})",
       "!pelliton_url must start with http:// or https://"},
      {tcp + R"(,"use_pelliton":true,"pelliton_url":"ftp://remote"})",
       "!pelliton_url must start with http:// or https://"},
      {tcp + R"(,"use_pelliton":true,"pelliton_url":"  "})",
       "!pelliton_url is required when use_pelliton=true"},
      {tcp + R"(,"use_pelliton":true,"pelliton_url":"///"})",
       "!pelliton_url is required when use_pelliton=true"},
      {tcp + R"(,"use_pelliton":true,"pelliton_url":5})",
       "!pelliton_url is required when use_pelliton=true"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadAndWrite(c[0]), c[1]) << c[0];
}

TEST(ConnectionParamsTest, FailedValidationKeepsEarlierSteps) {
  TConnectionParams p;
  p.ConnectionType = " TCP ";
  p.ConnectionTimeoutMs = -1;
  p.PellitonUrl = "https://x/";
  EXPECT_EQ(Outcome([&] {
              ValidateConnectionParams(p);
              return std::string();
            }),
            "!ip_address is required for tcp/ssl connection");
  EXPECT_EQ(p.ConnectionType, "tcp");
  EXPECT_EQ(p.ConnectionTimeoutMs, 15000);
  EXPECT_EQ(p.PellitonUrl, "");
  EXPECT_EQ(p.ProtocolType, TOptional<std::int32_t>::Some(0));
  EXPECT_FALSE(p.PlainTransfer.HasValue);
  // A record that was never validated still writes every always-present key.
  EXPECT_EQ(
      DumpJson(ConnectionParamsToJson(TConnectionParams{})),
      R"({"connection_type":"","protocol_type":"v1","connection_timeout_ms":15000,"use_pelliton":false})");
}

// ---- Connection URI, same target, connection key -------------------------------------------

TEST(ConnectionParamsTest, DriverUriTable) {
  const std::string pell = R"(,"use_pelliton":true,"pelliton_url":"https://Remote.example/api/"})";
  const std::string cases[][2] = {
      {R"({"connection_type":"tcp","ip_address":"127.0.0.5","tcp_port":7778})",
       "tcp://127.0.0.5:7778?timeout=15000&plain_transfer=off"},
      {R"({"connection_type":"tcp","ip_address":" 127.0.0.5 ","tcp_port":7778,"plain_transfer":true,"connection_timeout_ms":3000})",
       "tcp://127.0.0.5:7778?timeout=3000&plain_transfer=on"},
      {R"({"connection_type":"tcp","ip_address":"127.0.0.5","tcp_port":7778)" + pell,
       "tcp://127.0.0.5:7778?use_pelliton=on&pelliton_url=https%3A%2F%2FRemote.example%2Fapi&"
       "timeout=15000&plain_transfer=off"},
      {R"({"connection_type":"serial","com_port":"COM3"})",
       "serial://COM3?baudrate=115200&timeout=15000"},
      {R"({"connection_type":"com","com_port":" COM3 ","baudrate":9600,"connection_timeout_ms":3000})",
       "serial://COM3?baudrate=9600&timeout=3000"},
      {R"({"connection_type":"com","com_port":"COM3","baudrate":-1})",
       "serial://COM3?timeout=15000"},
      {R"({"connection_type":"btserial","com_port":"AA:BB","baudrate":9600})",
       "btserial://AA:BB?timeout=15000"},
      {R"({"connection_type":"cdcacm","com_port":"/dev/ttyACM0"})",
       "cdcacm:///dev/ttyACM0?timeout=15000"},
      {R"({"connection_type":"ssl","ip_address":"host","tcp_port":443,"plain_transfer":true})",
       "ssl://host:443?timeout=15000"},
      {R"({"connection_type":"com","com_port":""})", "!Connection path is empty"},
      {R"({"connection_type":"btserial","com_port":"  "})", "!Connection path is empty"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Outcome([&] { return ConnectionParamsToDriverUri(Params(c[0])); }), c[1]) << c[0];

  // Records that were never validated.
  auto uri = [](const std::string& Type, auto Fill) {
    TConnectionParams p;
    p.ConnectionType = Type;
    Fill(p);
    return Outcome([&] { return ConnectionParamsToDriverUri(p); });
  };
  EXPECT_EQ(uri("USB ", [](auto&) {}), "!Unsupported connection type: USB ");
  EXPECT_EQ(uri(" Tcp ", [](auto& p) { p.IpAddress.SetValue("h"); }),
            "tcp://h?timeout=15000&plain_transfer=off");
  EXPECT_EQ(uri("tcp", [](auto& p) { p.TcpPort.SetValue(5); }),
            "tcp://:5?timeout=15000&plain_transfer=off");
  EXPECT_EQ(uri("tcp", [](auto&) {}), "!Connection path is empty");
  EXPECT_EQ(uri("COM",
                [](auto& p) {
                  p.ComPort.SetValue("COM1");
                  p.ConnectionTimeoutMs = 0;
                }),
            "serial://COM1");
  EXPECT_EQ(uri("ssl",
                [](auto& p) {
                  p.IpAddress.SetValue("h");
                  p.TcpPort.SetValue(1);
                  p.UsePelliton = true;
                }),
            "ssl://h:1?use_pelliton=on&timeout=15000");
  EXPECT_EQ(UrlEncode("\xD0\x90 a-._~/?&="), "%D0%90%20a-._~%2F%3F%26%3D");
}

TEST(ConnectionParamsTest, SameTargetPairs) {
  const struct {
    const char* A;
    const char* B;
    const char* Want;  // "true", "false" or "!" and a message
  } cases[] = {
      {R"({"connection_type":"com_port","com_port":"COM3"})",
       R"({"connection_type":"serial","com_port":"com3","baudrate":9600})", "true"},
      {R"({"connection_type":"com","com_port":"COM3"})",
       R"({"connection_type":"com_port","com_port":" com3 "})", "true"},
      {R"({"connection_type":"com_port","com_port":"COM3"})",
       R"({"connection_type":"com_port","com_port":"COM4"})", "false"},
      {R"({"connection_type":"com_port","com_port":"COM3"})",
       R"({"connection_type":"btserial","com_port":"COM3"})", "false"},
      {R"({"connection_type":"tcp","ip_address":"127.0.0.5","tcp_port":7778})",
       R"({"connection_type":"tcp","ip_address":"127.0.0.5","tcp_port":7778,"connection_timeout_ms":3000,"plain_transfer":true})",
       "true"},
      {R"({"connection_type":"tcp","ip_address":"HOST","tcp_port":1})",
       R"({"connection_type":"tcp","ip_address":" host ","tcp_port":1})", "true"},
      {R"({"connection_type":"tcp","ip_address":"h","tcp_port":1})",
       R"({"connection_type":"tcp","ip_address":"h","tcp_port":2})", "false"},
      {R"({"connection_type":"tcp","ip_address":"h","tcp_port":1})",
       R"({"connection_type":"ssl","ip_address":"h","tcp_port":1})", "false"},
      {R"({"connection_type":"ssl","ip_address":"h","tcp_port":1})",
       R"({"connection_type":"ssl","ip_address":"H","tcp_port":1})", "true"},
      {R"({"connection_type":"ssl","ip_address":"h","tcp_port":1})",
       R"({"connection_type":"ssl","ip_address":"h","tcp_port":1,"connection_timeout_ms":3000})",
       "false"},
      {R"({"connection_type":"btserial","com_port":"aa"})",
       R"({"connection_type":"btserial","com_port":" AA"})", "true"},
      {R"({"connection_type":"cdcacm","com_port":"ACM0"})",
       R"({"connection_type":"cdcacm","com_port":"ACM1"})", "false"},
      {R"({"connection_type":"tcp","ip_address":"h","tcp_port":1})",
       R"({"connection_type":"tcp","ip_address":"h","tcp_port":1,"use_pelliton":true,"pelliton_url":"http://r"})",
       "false"},
      {R"({"connection_type":"tcp","ip_address":"h","tcp_port":1,"use_pelliton":true,"pelliton_url":"http://r"})",
       R"({"connection_type":"tcp","ip_address":"h","tcp_port":1,"use_pelliton":true,"pelliton_url":"http://q"})",
       "false"},
      {R"({"connection_type":"tcp","ip_address":"h","tcp_port":1,"use_pelliton":true,"pelliton_url":"http://r"})",
       R"({"connection_type":"tcp","ip_address":"h","tcp_port":1,"use_pelliton":true,"pelliton_url":"HTTP://R/"})",
       "true"},
      {R"({"connection_type":"btserial","com_port":""})",
       R"({"connection_type":"btserial","com_port":"AA"})", "!Connection path is empty"},
  };
  for (const auto& c : cases) {
    auto run = [](const char* X, const char* Y) {
      return Outcome([&] {
        return std::string(SameConnectionTarget(Params(X), Params(Y)) ? "true" : "false");
      });
    };
    EXPECT_EQ(run(c.A, c.B), c.Want) << c.A << " / " << c.B;
    if (c.Want[0] != '!') {
      EXPECT_EQ(run(c.B, c.A), c.Want) << c.B << " / " << c.A;
    }
  }
}

// Every spelling that the system's address parser dials as 127.0.0.1 (or ::1)
// is that one device, for "tcp" and "ssl" alike, IPv4-mapped IPv6 in the system's
// IPv6 form too; names other than localhost are text, and so is a zoned address.
TEST(ConnectionParamsTest, OneDeviceUnderEverySpellingOfItsAddress) {
  const struct {
    const char* Spelling;
    bool Same;  // the same device as Home
    const char* Home = "127.0.0.1";
  } cases[] = {
      {"127.0.0.1", true},
      {"127.1", true},
      {"127.0.1", true},
      {"0x7f000001", true},
      {"0X7F000001", true},
      {"2130706433", true},
      {"017700000001", true},
      {"127.0.0.01", true},
      {"0177.0.0.1", true},
      {"0x7f.1", true},
      {" 127.1 ", true},
      {"localhost", true},
      {"LocalHost", true},
      {" LOCALHOST ", true},
      {"127.0.0.2", false},
      {"127.0.0.010", false},
      {"127.0.0.08", false},
      {"127.0.0.1.", false},
      {"127.0.0.1x", false},
      {"1.127.0.0.1", false},
      {"localhost.", false},
      {"localhost6", false},
      {"::1", false},
      {"0x7f000002", false},
      {"127.256", false},
      {"kkt.local", false},
      {"::ffff:127.0.0.1", true},
      {"[::ffff:127.0.0.1]", true},
      {"0:0:0:0:0:ffff:7f00:1", true},
      {"::ffff:7f00:1", true},
      {" [::FFFF:7F00:1] ", true},
      {"::ffff:127.0.0.2", false},
      {"::ffff:127.1", false},
      {"::127.0.0.1", false},
      {"[::1]", false},
      {"::ffff:127.0.0.1%lo", false},
      // The loopback address of IPv6.
      {"::1", true, "::1"},
      {"[::1]", true, "::1"},
      {"0:0:0:0:0:0:0:1", true, "::1"},
      {"::0:1", true, "::1"},
      {"0::1", true, "::1"},
      {"0000:0000:0000:0000:0000:0000:0000:0001", true, "::1"},
      {"::0001", true, "::1"},
      {" [0::0:1] ", true, "::1"},
      {"::0.0.0.1", true, "::1"},
      {"::1%lo", false, "::1"},
      {"[::1%lo]", false, "::1"},
      {"::1%1", false, "::1"},
      {"::2", false, "::1"},
      {"::ffff:0.0.0.1", false, "::1"},
      {"127.0.0.1", false, "::1"},
      {"localhost", false, "::1"},
      {"::", false, "::1"},
      {"1::", false, "::1"},
  };
  auto params = [](const char* Type, const std::string& Ip) {
    TJson j = TJson::object();
    j["connection_type"] = Type;
    j["ip_address"] = Ip;
    j["tcp_port"] = 7778;
    return ConnectionParamsFromJson(&j);
  };
  for (const char* type : {"tcp", "ssl"}) {
    for (const auto& c : cases) {
      EXPECT_EQ(SameConnectionTarget(params(type, c.Home), params(type, c.Spelling)), c.Same)
          << type << " " << c.Spelling << " / " << c.Home;
      EXPECT_EQ(SameConnectionTarget(params(type, c.Spelling), params(type, c.Home)), c.Same)
          << type << " " << c.Spelling << " / " << c.Home;
    }
  }
  // Two spellings of one other address, and names that differ only in case.
  EXPECT_TRUE(SameConnectionTarget(params("tcp", "10.1"), params("tcp", "012.0.0.1")));
  EXPECT_TRUE(SameConnectionTarget(params("tcp", "KKT.local"), params("tcp", "kkt.local")));
  EXPECT_TRUE(SameConnectionTarget(params("tcp", "2001:DB8::1"), params("tcp", "[2001:db8:0::1]")));
  EXPECT_TRUE(SameConnectionTarget(params("tcp", "::1%LO"), params("tcp", "::1%lo")));
  EXPECT_FALSE(SameConnectionTarget(params("tcp", "127.1"), params("ssl", "127.0.0.1")));
  // What is stored and shown keeps the client's spelling.
  EXPECT_EQ(params("tcp", "0x7f.1").IpAddress.Value, "0x7f.1");
  EXPECT_EQ(params("tcp", "[0::1]").IpAddress.Value, "[0::1]");
  EXPECT_EQ(ConnectionParamsToConnectionKey(params("tcp", "LocalHost")),
            "tcp|pelliton=0|ip=localhost|port=7778");
}

// The mask of a reply, sent back, stands for the stored user information, and only
// where the rest of the URL is the stored one as a reply shows it.
TEST(ConnectionParamsTest, AMaskedUrlKeepsTheStoredUserInformationOrIsRefused) {
  auto via = [](const std::string& Url) {
    TConnectionParams p;
    p.ConnectionType = "tcp";
    p.IpAddress.SetValue("127.0.0.1");
    p.TcpPort.SetValue(7778);
    p.UsePelliton = !Url.empty();
    p.PellitonUrl = Url;
    ValidateConnectionParams(p);
    return p;
  };
  const std::string stored = "http://Till:Pw0rd@Srv:9/Api";
  const struct {
    std::string Stored;  // empty: a new registration
    std::string Sent;
    std::string Kept;  // empty: refused
  } cases[] = {
      {stored, "http://***@Srv:9/Api", stored},
      {stored, " http://***@Srv:9/Api/ ", stored},
      {"http://u:p@h/a?next=http://v:q@i", "http://***@h/a?next=http://***@i",
       "http://u:p@h/a?next=http://v:q@i"},
      // Nothing to keep: another host, path or letter case; no stored password; no device.
      {stored, "http://***@Srv:10/Api", ""},
      {stored, "http://***@Srv:9/api", ""},
      {stored, "https://***@Srv:9/Api", ""},
      {"http://Srv:9/Api", "http://***@Srv:9/Api", ""},
      {"", "http://***@Srv:9/Api", ""},
      {stored, "http://h?x=http%3A%2F%2F***%40i", ""},
      // A mask in part is a mask: it would send "***" as a password.
      {stored, "http://Till:***@Srv:9/Api", ""},
      {stored, "http://***:Pw0rd@Srv:9/Api", ""},
      {stored, "http://***:***@Srv:9/Api", ""},
      // No mask: taken as sent.
      {stored, "http://Srv:9/Api", "http://Srv:9/Api"},
      {stored, "http://u:**@Srv:9/Api", "http://u:**@Srv:9/Api"},
      {"", "http://New:Pw@Srv:9/Api", "http://New:Pw@Srv:9/Api"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Stored + " <- " + c.Sent);
    TConnectionParams sent = via(c.Sent);
    const TConnectionParams kept = c.Stored.empty() ? TConnectionParams() : via(c.Stored);
    const TConnectionParams* storedParams = c.Stored.empty() ? nullptr : &kept;
    if (c.Kept.empty()) {
      try {
        KeepMaskedUserInfo(sent, storedParams);
        ADD_FAILURE() << "accepted as " << sent.PellitonUrl;
      } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("pelliton_url"), std::string::npos);
      }
    } else {
      KeepMaskedUserInfo(sent, storedParams);
      EXPECT_EQ(sent.PellitonUrl, c.Kept);
    }
  }
  // A device reached directly has no URL for a mask to be in.
  TConnectionParams direct = via("");
  KeepMaskedUserInfo(direct, nullptr);
  EXPECT_EQ(direct.PellitonUrl, "");
}

// A remote URL is one server whatever its letter case and user information, so a
// reply's parameters, whose password is masked, name the device they came from.
TEST(ConnectionParamsTest, RemoteUrlComparedWithoutItsUserInformation) {
  auto via = [](const char* Type, const std::string& Url) {
    TJson j = TJson::object();
    j["connection_type"] = Type;
    j["ip_address"] = "127.0.0.5";
    j["tcp_port"] = 7778;
    j["com_port"] = "AA";
    j["use_pelliton"] = true;
    j["pelliton_url"] = Url;
    return ConnectionParamsFromJson(&j);
  };
  const std::string given = "https://Till:Pw0rdZq7Secret@Remote.example/api/";
  const struct {
    std::string Url;
    bool Same;
  } cases[] = {
      {given, true},
      {"https://till:pw0rdzq7secret@remote.example/api", true},  // as earlier builds stored it
      {"https://***@Remote.example/api", true},                  // as a reply shows it
      {"https://Remote.example/api", true},
      {"https://other:Secret2@remote.example/api", true},
      {"https://Till:Pw0rdZq7Secret@other.example/api", false},
      {"https://Remote.example/api2", false},
      {"http://Remote.example/api", false},
  };
  for (const char* type : {"tcp", "ssl", "btserial"})
    for (const auto& c : cases)
      EXPECT_EQ(SameConnectionTarget(via(type, given), via(type, c.Url)), c.Same)
          << type << " " << c.Url;
  // The driver gets the URL as given, the password in its letter case.
  EXPECT_EQ(via("tcp", given).PellitonUrl, "https://Till:Pw0rdZq7Secret@Remote.example/api");
  EXPECT_NE(ConnectionParamsToDriverUri(via("tcp", given)).find("Pw0rdZq7Secret"),
            std::string::npos);
  // Keys are shown to every session: never the password.
  EXPECT_EQ(ConnectionParamsToConnectionKey(via("tcp", given)),
            "tcp|pelliton=1|url=https://***@remote.example/api|ip=127.0.0.5|port=7778");
  EXPECT_EQ(ConnectionParamsToConnectionKey(via("ssl", given)),
            "ssl|pelliton=1|url=https://***@remote.example/api|uri=ssl://127.0.0.5:7778?"
            "use_pelliton=on&pelliton_url=https%3A%2F%2F***%40Remote.example%2Fapi&timeout=15000");
}

TEST(ConnectionParamsTest, ConnectionKeys) {
  const std::string cases[][2] = {
      {R"({"connection_type":"tcp","ip_address":"192.168.1.5","tcp_port":7778})",
       "tcp|pelliton=0|ip=192.168.1.5|port=7778"},
      {R"({"connection_type":"tcp","ip_address":" HOST.local ","tcp_port":7778,"connection_timeout_ms":1})",
       "tcp|pelliton=0|ip=host.local|port=7778"},
      {R"({"connection_type":"com","com_port":"com3"})", "com|pelliton=0|port=COM3"},
      {R"({"connection_type":"serial","com_port":" com3 "})", "com|pelliton=0|port=COM3"},
      {R"({"connection_type":"tcp","ip_address":"h","tcp_port":1,"use_pelliton":true,"pelliton_url":"HTTPS://R.example/"})",
       "tcp|pelliton=1|url=https://r.example|ip=h|port=1"},
      {R"({"connection_type":"ssl","ip_address":"192.168.1.5","tcp_port":7778})",
       "ssl|pelliton=0|uri=ssl://192.168.1.5:7778?timeout=15000"},
      {R"({"connection_type":"btserial","com_port":"AA"})",
       "btserial|pelliton=0|uri=btserial://AA?timeout=15000"},
      {R"({"connection_type":"cdcacm","com_port":""})", "!Connection path is empty"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Outcome([&] { return ConnectionParamsToConnectionKey(Params(c[0])); }), c[1]) << c[0];
  // The key validates a copy: an unvalidated record gets the normalised key or the error.
  TConnectionParams raw;
  raw.ConnectionType = " COM ";
  raw.ComPort.SetValue("com7");
  EXPECT_EQ(ConnectionParamsToConnectionKey(raw), "com|pelliton=0|port=COM7");
  EXPECT_EQ(raw.ConnectionType, " COM ");
  raw.ConnectionType = "tcp";
  EXPECT_EQ(Outcome([&] { return ConnectionParamsToConnectionKey(raw); }),
            "!ip_address is required for tcp/ssl connection");
}

// ---- Records --------------------------------------------------------------------------------

const char* const kTcpParamsJson =
    R"({"connection_type":"tcp","protocol_type":"v1","connection_timeout_ms":15000,"ip_address":"127.0.0.5","tcp_port":7778,"plain_transfer":false,"use_pelliton":false})";

TEST(ApiRecordsTest, InitialStatusGoldenText) {
  TKKTStatus s;
  s.Name = "stale";
  s.Busy = true;
  s.Metrics.Mode = 4;
  s.ConnectionParams = Params(kTcpParamsJson);
  InitKKTStatus(s);
  EXPECT_EQ(
      DumpJson(KKTStatusToJson(s)),
      std::string(
          R"({"id":"","name":"","connected":false,"connection_scope":"","runtime_mode":"","connection_params":)") +
          kTcpParamsJson +
          R"(,"piot_params":{"enabled":false,"grpc_port":4042},"log_params":{"log_enabled":false},"managed_status":{"managed":false},)"
          R"("metrics":{"kkt_serial_number":"","firmware_version":"","firmware_date":"","kkt_connection_type":-1,"fn_serial_number":"","kkt_name":"","mode":0,"advanced_mode":0,"license":"","license_signature":"","battery_voltage":0.0,"paper_state":0,"last_result_code":0,"last_result_description":"","last_command_time":""},)"
          R"("metrics_status":{"has_metrics":false,"source":"none","last_success_at":"","last_attempt_at":"","last_attempt_success":false,"last_error_code":0,"last_error_description":""},)"
          R"("lock_status":{"locked":false,"locked_by":"","client_ip":"","message":"","expires_at":"","remaining_ms":0},)"
          R"("current_task":{"active":false,"task_id":"","task_name":"","progress":0,"stage":"","cancel_requested":false,"driver_status":-1,"driver_status_message":"","result_code":0,"result_description":"","started_at":"","finished_at":""},)"
          R"("busy":false,"busy_reason":"","last_result_code":0,"last_result_description":""})");
  // The Init* operations reset parts on their own too.
  TKKTMetrics m;
  m.KktName = "x";
  InitKKTMetrics(m);
  EXPECT_EQ(m, TKKTMetrics{});
  TMetricsStatus ms;
  ms.Source = "cache";
  InitMetricsStatus(ms);
  EXPECT_EQ(ms.Source, "none");
  TLockInfo li;
  li.RemainingMs = 5;
  InitLockInfo(li);
  EXPECT_EQ(li, TLockInfo{});
  TTaskStatus ts;
  ts.DriverStatus = 3;
  InitTaskStatus(ts);
  EXPECT_EQ(ts.DriverStatus, -1);
}

TEST(ApiRecordsTest, FullStatusGoldenText) {
  const TDateTime t1 = EncodeDateTime(2026, 8, 14, 6, 13, 12, 45);
  const TDateTime t2 = EncodeDateTime(2026, 8, 14, 6, 20, 0, 0);
  TKKTStatus s;
  InitKKTStatus(s);
  s.Id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  s.Name = "\xD0\x9A\xD0\x9A\xD0\xA2 1";
  s.Connected = true;
  s.ConnectionScope = "registered";
  s.RuntimeMode = "managed";
  s.ConnectionParams = Params(
      R"({"connection_type":"com","com_port":"COM3","protocol_type":"v2","use_pelliton":true,"pelliton_url":"https://r.example"})");
  s.PiotParams = {true, 5000};
  s.LogParams.LogEnabled = true;
  s.ManagedStatus = MakeManagedStatus(true);
  s.Metrics = {"0001", "3.0", "2025-01-01", 2, "9999", "Model", 4, 1,
               "lic",  "sig", 12.5,         1, -3,     "E",     t1};
  s.MetricsStatus = {true, "current", t1, t2, false, 7, "lost"};
  s.LockStatus = {true, "session-a", "127.0.0.1", "busy", t2, 5000000000LL};
  s.CurrentTask = {true,      "t-1", "update_firmware", 40, "flash", true, 1,
                   "running", 2,     "partial",         t1, t2};
  s.Busy = true;
  s.BusyReason = "task";
  s.LastResultCode = -1;
  s.LastResultDescription = "No connection";
  EXPECT_EQ(
      DumpJson(KKTStatusToJson(s)),
      "{\"id\":\"0f8fad5b-d9cb-469f-a165-70867728950e\",\"name\":\"\xD0\x9A\xD0\x9A\xD0\xA2 1\","
      R"("connected":true,"connection_scope":"registered","runtime_mode":"managed",)"
      R"("connection_params":{"connection_type":"com_port","protocol_type":"v2","com_port":"COM3","baudrate":115200,"connection_timeout_ms":15000,"use_pelliton":true,"pelliton_url":"https://r.example"},)"
      R"("piot_params":{"enabled":true,"grpc_port":5000},"log_params":{"log_enabled":true},"managed_status":{"managed":true},)"
      R"("metrics":{"kkt_serial_number":"0001","firmware_version":"3.0","firmware_date":"2025-01-01","kkt_connection_type":2,"fn_serial_number":"9999","kkt_name":"Model","mode":4,"advanced_mode":1,"license":"lic","license_signature":"sig","battery_voltage":12.5,"paper_state":1,"last_result_code":-3,"last_result_description":"E","last_command_time":"2026-08-14T06:13:12.045"},)"
      R"("metrics_status":{"has_metrics":true,"source":"current","last_success_at":"2026-08-14T06:13:12.045","last_attempt_at":"2026-08-14T06:20:00.000","last_attempt_success":false,"last_error_code":7,"last_error_description":"lost"},)"
      R"("lock_status":{"locked":true,"locked_by":"session-a","client_ip":"127.0.0.1","message":"busy","expires_at":"2026-08-14T06:20:00.000","remaining_ms":5000000000},)"
      R"("current_task":{"active":true,"task_id":"t-1","task_name":"update_firmware","progress":40,"stage":"flash","cancel_requested":true,"driver_status":1,"driver_status_message":"running","result_code":2,"result_description":"partial","started_at":"2026-08-14T06:13:12.045","finished_at":"2026-08-14T06:20:00.000"},)"
      R"("busy":true,"busy_reason":"task","last_result_code":-1,"last_result_description":"No connection"})");

  // Stored metrics read back as written.
  TJson mj = KKTMetricsToJson(s.Metrics);
  EXPECT_EQ(KKTMetricsFromJson(&mj), s.Metrics);
}

// Replies go to every session: a remote URL's password shows masked there, as in
// the log, and only the registration file keeps it. What a reply shows, sent back,
// names the same device.
TEST(ApiRecordsTest, RepliesMaskTheRemoteUrlPasswordTheFileKeepsIt) {
  const std::string secret = "Pw0rdZq7Secret";
  TKKTRegister r;
  r.Name = "till";
  r.ConnectionParams = Params(
      R"({"connection_type":"tcp","ip_address":"127.0.0.5","tcp_port":7778,"use_pelliton":true,"pelliton_url":"http://till:)" +
      secret + R"(@127.0.0.9:8080/"})");
  TKKTStatus status;
  InitKKTStatus(status);
  status.ConnectionParams = r.ConnectionParams;
  std::string statusText;
  AppendKKTStatusJsonText(statusText, status);
  const std::string replies[] = {
      DumpJson(ShownConnectionParamsToJson(r.ConnectionParams)),
      DumpJson(KKTStatusToJson(status)),
      statusText,
      DumpJson(KKTRegisterResponseToJson({"id-1", MakeRegistrationInfo("id-1", r, true)})),
  };
  for (const std::string& reply : replies) {
    EXPECT_EQ(reply.find(secret), std::string::npos) << reply;
    EXPECT_NE(reply.find(R"("pelliton_url":"http://***@127.0.0.9:8080")"), std::string::npos)
        << reply;
  }
  EXPECT_EQ(statusText, replies[1]);
  const TJson shown = ShownConnectionParamsToJson(r.ConnectionParams);
  EXPECT_TRUE(SameConnectionTarget(ConnectionParamsFromJson(&shown), r.ConnectionParams));
  // The file and the server's own records keep the password as given.
  EXPECT_NE(DumpJson(KKTRegisterToJson(r)).find(secret), std::string::npos);
  EXPECT_NE(DumpJson(ConnectionParamsToJson(r.ConnectionParams)).find(secret), std::string::npos);
}

// The status text written without a document is the dump of KKTStatusToJson's
// document, byte for byte, and its shape is the one the device list reports.
TEST(ApiRecordsTest, StatusTextIsTheDumpOfTheStatusDocument) {
  const double ms = 1.0 / 86400000.0;
  const TDateTime now = EncodeDateTime(2026, 8, 14, 6, 13, 12, 45);
  const std::string cyrillic =
      "\xD0\x9A\xD0\x9A\xD0\xA2 \xD0\x90\xD1\x82\xD0\xBE\xD0\xBB \xE2\x84\x96"
      "5";
  const std::string control = std::string("a\0b", 3) + "\b\t\n\f\r\x01\x1F\x7F\"\\/";
  const std::string invalid = "\xCA\xCA\xD2 \x80\xFF \xE2\x82 \xED\xA0\x80 \xF4\x90\x80\x80 \xD0";
  const std::string cut = "serial \xE2\x82";  // a sequence cut by the end
  auto full = [&](TKKTStatus& s) {
    s.Id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    s.Name = cyrillic;
    s.Connected = true;
    s.ConnectionScope = "registered";
    s.RuntimeMode = "managed";
    s.ConnectionParams = Params(
        R"({"connection_type":"tcp","ip_address":"127.0.0.1","tcp_port":7778,"plain_transfer":true})");
    s.PiotParams = {true, 5000};
    s.LogParams.LogEnabled = true;
    s.ManagedStatus = MakeManagedStatus(true);
    s.Metrics = {"0001", "3.0", "2025-01-01", 2, "9999", "Model", 4,  1,
                 "lic",  "sig", 12.5,         1, -3,     "E",     now};
    s.MetricsStatus = {true, "current", now, now + 1, false, 7, "lost"};
    s.LockStatus = {true, "session-a", "127.0.0.1", "busy", now + 2, 5000000000LL};
    s.CurrentTask = {true,      "t-1", "update_firmware", 40,  "flash", true, 1,
                     "running", 2,     "partial",         now, now + 3};
    s.Busy = true;
    s.BusyReason = "task";
    s.LastResultCode = -1;
    s.LastResultDescription = "No connection";
  };
  auto strings = [](TKKTStatus& s, const std::string& v) {
    s.Id = s.Name = s.ConnectionScope = s.RuntimeMode = v;
    s.ConnectionParams.ConnectionType = v;
    s.ConnectionParams.ComPort.SetValue(v);
    s.ConnectionParams.IpAddress.SetValue(v);
    s.ConnectionParams.UsePelliton = true;
    s.ConnectionParams.PellitonUrl = v;
    TKKTMetrics& m = s.Metrics;
    m.KktSerialNumber = m.FirmwareVersion = m.FirmwareDate = m.FnSerialNumber = m.KktName = v;
    m.License = m.LicenseSignature = m.LastResultDescription = v;
    s.MetricsStatus.Source = s.MetricsStatus.LastErrorDescription = v;
    s.LockStatus.LockedBy = s.LockStatus.ClientIp = s.LockStatus.Message = v;
    TTaskStatus& t = s.CurrentTask;
    t.TaskId = t.TaskName = t.Stage = t.DriverStatusMessage = t.ResultDescription = v;
    s.BusyReason = s.LastResultDescription = v;
  };
  auto integers = [](TKKTStatus& s, std::int32_t v, std::int64_t wide) {
    s.ConnectionParams.Baudrate.SetValue(v);
    s.ConnectionParams.ConnectionTimeoutMs = v;
    s.ConnectionParams.TcpPort.SetValue(v);
    s.ConnectionParams.ProtocolType.SetValue(v);
    s.PiotParams.GrpcPort = v;
    TKKTMetrics& m = s.Metrics;
    m.KktConnectionType = m.Mode = m.AdvancedMode = m.PaperState = m.LastResultCode = v;
    s.MetricsStatus.LastErrorCode = v;
    s.LockStatus.RemainingMs = wide;
    TTaskStatus& t = s.CurrentTask;
    t.Progress = t.DriverStatus = t.ResultCode = v;
    s.LastResultCode = v;
  };
  auto dates = [](TKKTStatus& s, TDateTime v) {
    s.Metrics.LastCommandTime = s.MetricsStatus.LastSuccessAt = s.MetricsStatus.LastAttemptAt = v;
    s.LockStatus.ExpiresAt = s.CurrentTask.StartedAt = s.CurrentTask.FinishedAt = v;
  };
  auto params = [](const char* Json) {
    return [Json](TKKTStatus& s) { s.ConnectionParams = Params(Json); };
  };
  struct TCase {
    const char* What;
    std::function<void(TKKTStatus&)> Set;
  } cases[] = {
      {"initial", [](TKKTStatus&) {}},
      {"full", full},
      {"Cyrillic everywhere", [&](TKKTStatus& s) { strings(s, cyrillic); }},
      {"control characters everywhere", [&](TKKTStatus& s) { strings(s, control); }},
      {"invalid UTF-8 everywhere", [&](TKKTStatus& s) { strings(s, invalid); }},
      {"cut sequence everywhere", [&](TKKTStatus& s) { strings(s, cut); }},
      {"long text", [&](TKKTStatus& s) { strings(s, std::string(700, 'x') + invalid); }},
      {"invalid name and serial only",
       [&](TKKTStatus& s) {
         full(s);
         s.Name = invalid;
         s.Metrics.KktSerialNumber = cut;
         s.Metrics.FnSerialNumber = "\xFF";
       }},
      {"largest integers", [&](TKKTStatus& s) { integers(s, INT32_MAX, INT64_MAX); }},
      {"smallest integers", [&](TKKTStatus& s) { integers(s, INT32_MIN, INT64_MIN); }},
      {"zero and minus one", [&](TKKTStatus& s) { integers(s, -1, 0); }},
      {"protocol v2", [&](TKKTStatus& s) { integers(s, 1, -1); }},
      {"every flag set",
       [&](TKKTStatus& s) {
         full(s);
         s.MetricsStatus.LastAttemptSuccess = true;
         s.ConnectionParams.PlainTransfer.SetValue(false);
       }},
      {"com port", params(R"({"connection_type":"com","com_port":"COM3","baudrate":9600})")},
      {"serial", params(R"({"connection_type":"serial","com_port":"/dev/ttyS0"})")},
      {"btserial", params(R"({"connection_type":"btserial","com_port":"00:11:22:33:44:55"})")},
      {"cdcacm", params(R"({"connection_type":"cdcacm","com_port":"/dev/ttyACM0"})")},
      {"ssl", params(R"({"connection_type":"ssl","ip_address":"127.0.0.1","tcp_port":443})")},
      {"tcp v1",
       params(
           R"({"connection_type":"tcp","ip_address":"127.0.0.1","tcp_port":1,"protocol_type":0})")},
      {"remote server",
       params(
           R"({"connection_type":"tcp","ip_address":"127.0.0.1","tcp_port":2,"use_pelliton":true,"pelliton_url":"https://r.example"})")},
      {"blank remote url kept out",
       [](TKKTStatus& s) {
         s.ConnectionParams.ConnectionType = "tcp";
         s.ConnectionParams.PellitonUrl = " \t ";
       }},
      {"remote url without the flag",
       [](TKKTStatus& s) {
         s.ConnectionParams.ConnectionType = "tcp";
         s.ConnectionParams.PellitonUrl = " https://r.example ";
       }},
      {"empty remote url with the flag",
       [](TKKTStatus& s) { s.ConnectionParams.UsePelliton = true; }},
      {"absent optionals", [](TKKTStatus& s) { s.ConnectionParams = TConnectionParams{}; }},
      {"bypass",
       [&](TKKTStatus& s) {
         full(s);
         s.Id.clear();
         s.ConnectionScope = "bypass";
         s.RuntimeMode = "bypass_shared";
         s.BusyReason = "firmware_quarantine";
         s.MetricsStatus.Source = "cache";
       }},
      {"manual",
       [](TKKTStatus& s) {
         s.RuntimeMode = "manual";
         s.MetricsStatus.Source = "none";
       }},
      {"battery -0", [](TKKTStatus& s) { s.Metrics.BatteryVoltage = -0.0; }},
      {"battery fraction", [](TKKTStatus& s) { s.Metrics.BatteryVoltage = 0.1 + 0.2; }},
      {"battery huge", [](TKKTStatus& s) { s.Metrics.BatteryVoltage = 1e300; }},
      {"battery tiny", [](TKKTStatus& s) { s.Metrics.BatteryVoltage = 5e-324; }},
      {"battery NaN",
       [](TKKTStatus& s) { s.Metrics.BatteryVoltage = std::numeric_limits<double>::quiet_NaN(); }},
      {"battery infinite",
       [](TKKTStatus& s) { s.Metrics.BatteryVoltage = -std::numeric_limits<double>::infinity(); }},
      {"dates negative", [&](TKKTStatus& s) { dates(s, -1.5); }},
      {"dates NaN", [&](TKKTStatus& s) { dates(s, std::numeric_limits<double>::quiet_NaN()); }},
      {"dates first millisecond", [&](TKKTStatus& s) { dates(s, ms); }},
      {"dates below half a millisecond", [&](TKKTStatus& s) { dates(s, 0.4 * ms); }},
      {"dates at the end of 9999",
       [&](TKKTStatus& s) { dates(s, EncodeDateTime(9999, 12, 31, 23, 59, 59, 999)); }},
      {"dates in year 10000",
       [&](TKKTStatus& s) { dates(s, EncodeDateTime(9999, 12, 31, 23, 59, 59, 999) + ms); }},
      {"dates rounding into a new day",
       [&](TKKTStatus& s) { dates(s, EncodeDateTime(2026, 2, 28, 23, 59, 59, 999) + 0.6 * ms); }},
      {"dates mixed",
       [&](TKKTStatus& s) {
         full(s);
         s.MetricsStatus.LastSuccessAt = 0;
         s.CurrentTask.FinishedAt = EncodeDateTime(2024, 2, 29, 0, 0, 0, 0);
       }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    TKKTStatus s;
    InitKKTStatus(s);
    c.Set(s);
    std::string text = "[";  // text already in the buffer stays as it is
    AppendKKTStatusJsonText(text, s);
    EXPECT_EQ(text.substr(1), DumpJson(KKTStatusToJson(s)));
    EXPECT_EQ(ScanJsonTextShape(text.substr(1)), kKKTStatusJsonTextShape);
  }
}

TEST(ApiRecordsTest, MetricsAndSmallPartsReadTypedOrOptional) {
  EXPECT_EQ(KKTMetricsFromJson(nullptr), TKKTMetrics{});
  TJson odd = ParseJson(
      R"({"mode":"3","kkt_connection_type":"1","kkt_name":5,"battery_voltage":"12","paper_state":2.6,"last_command_time":"","license":null})");
  TKKTMetrics m = KKTMetricsFromJson(&odd);
  EXPECT_EQ(m.Mode, 0);
  EXPECT_EQ(m.KktConnectionType, -1);
  EXPECT_EQ(m.KktName, "");
  EXPECT_EQ(m.BatteryVoltage, 0);
  EXPECT_EQ(m.PaperState, 3);
  EXPECT_EQ(m.LastCommandTime, 0);
  EXPECT_EQ(KKTMetricsToJson(m)["last_command_time"], "");
  TJson unreadable = ParseJson(R"({"last_command_time":"yesterday"})");
  EXPECT_EQ(KKTMetricsFromJson(&unreadable).LastCommandTime, 0);

  const struct {
    const char* Json;
    const char* Piot;
    const char* Log;
    const char* Managed;
  } cases[] = {
      {"null", R"({"enabled":false,"grpc_port":4042})", R"({"log_enabled":false})",
       R"({"managed":false})"},
      {"{}", R"({"enabled":false,"grpc_port":4042})", R"({"log_enabled":false})",
       R"({"managed":false})"},
      {R"({"grpc_port":5000,"log_enabled":true,"managed":true})",
       R"({"enabled":false,"grpc_port":5000})", R"({"log_enabled":true})", R"({"managed":true})"},
      {R"({"enabled":"TRUE","grpc_port":"70000","log_enabled":1,"managed":null})",
       R"({"enabled":true,"grpc_port":70000})", R"({"log_enabled":true})", R"({"managed":false})"},
      {R"({"enabled":[],"grpc_port":1e10,"log_enabled":"on","managed":{}})",
       "!Cannot convert JSON array to Boolean", "!Cannot convert JSON string to Boolean",
       "!Cannot convert JSON object to Boolean"},
  };
  for (const auto& c : cases) {
    TJson j = ParseJson(c.Json);
    const TJson* o = j.is_null() ? nullptr : &j;
    EXPECT_EQ(Outcome([&] { return DumpJson(PiotParamsToJson(PiotParamsFromJson(o))); }), c.Piot)
        << c.Json;
    EXPECT_EQ(Outcome([&] { return DumpJson(LogParamsToJson(LogParamsFromJson(o))); }), c.Log)
        << c.Json;
    EXPECT_EQ(Outcome([&] { return DumpJson(ManagedStatusToJson(ManagedStatusFromJson(o))); }),
              c.Managed)
        << c.Json;
  }
}

TEST(ApiRecordsTest, RegistrationReaderTable) {
  const std::string cp =
      R"("connection_params":{"connection_type":"tcp","ip_address":"127.0.0.5","tcp_port":7778})";
  const std::string regTail = std::string(R"(,"connection_params":)") + kTcpParamsJson;
  const std::string defaults =
      R"(,"piot_params":{"enabled":false,"grpc_port":4042},"log_params":{"log_enabled":false}})";
  const std::string cases[][2] = {
      {"null", "!params object expected"},
      {"[]", "!params object expected"},
      {"{" + cp + "}", R"(!Required JSON field "name" is missing)"},
      {R"({"name":null,)" + cp + "}", "!Cannot convert JSON null to string"},
      {R"({"name":"a"})", "!connection_params object is required"},
      {R"({"name":"a","connection_params":null})", "!connection_params object is required"},
      {R"({"name":"a","connection_params":"tcp://h"})", "!connection_params object is required"},
      {R"({"name":"a","connection_params":{"connection_type":"tcp","ip_address":"h"}})",
       "!tcp_port is required for tcp/ssl connection"},
      {R"({"name":"a",)" + cp + R"(,"piot_params":null})", "!piot_params object expected"},
      {R"({"name":"a",)" + cp + R"(,"piot_params":[]})", "!piot_params object expected"},
      {R"({"name":"a",)" + cp + R"(,"log_params":null})", "!log_params object expected"},
      {R"({"name":"a",)" + cp + R"(,"log_params":true})", "!log_params object expected"},
      // Name before parameters, parameters before the optional parts.
      {R"({"connection_params":1,"piot_params":null})",
       R"(!Required JSON field "name" is missing)"},
      {R"({"name":"a","connection_params":{},"piot_params":null})", "!connection_type is required"},
      {R"({"name":"",)" + cp + "}", R"({"name":"")" + regTail + defaults},
      {R"({"name":" k ",)" + cp +
           R"(,"piot_params":{"grpc_port":5000},"log_params":{"log_enabled":true}})",
       R"({"name":" k ")" + regTail +
           R"(,"piot_params":{"enabled":false,"grpc_port":5000},"log_params":{"log_enabled":true}})"},
      {R"({"name":7,)" + cp + R"(,"piot_params":{},"log_params":{}})",
       R"({"name":"7")" + regTail + defaults},
  };
  for (const auto& c : cases) {
    TJson j = ParseJson(c[0]);
    const TJson* o = j.is_null() ? nullptr : &j;
    std::string got = Outcome([&] { return DumpJson(KKTRegisterToJson(KKTRegisterFromJson(o))); });
    EXPECT_EQ(got, c[1]) << c[0];
    if (got[0] != '!') {
      // A stored registration reads back as the same record.
      TJson back = ParseJson(got);
      EXPECT_EQ(KKTRegisterFromJson(&back), KKTRegisterFromJson(o)) << c[0];
    }
  }
}

TEST(ApiRecordsTest, RegistrationInfoAndResponse) {
  TJson req = ParseJson(
      R"({"name":"K","connection_params":{"connection_type":"tcp","ip_address":"127.0.0.5","tcp_port":7778}})");
  TKKTRegister r = KKTRegisterFromJson(&req);
  TKKTRegisterResponse resp{"id-1", MakeRegistrationInfo("id-1", r, false)};
  EXPECT_EQ(
      DumpJson(KKTRegisterResponseToJson(resp)),
      std::string(
          R"({"id":"id-1","registration":{"id":"id-1","name":"K","connection_scope":"registered","runtime_mode":"manual","connection_params":)") +
          kTcpParamsJson +
          R"(,"piot_params":{"enabled":false,"grpc_port":4042},"log_params":{"log_enabled":false},"managed_status":{"managed":false}}})");
  TKKTRegistrationInfo managed = MakeRegistrationInfo("id-2", r, true);
  EXPECT_EQ(managed.RuntimeMode, "managed");
  EXPECT_TRUE(managed.ManagedStatus.Managed);
  EXPECT_EQ(
      DumpJson(KKTRegistrationInfoToJson(managed)),
      std::string(
          R"({"id":"id-2","name":"K","connection_scope":"registered","runtime_mode":"managed","connection_params":)") +
          kTcpParamsJson +
          R"(,"piot_params":{"enabled":false,"grpc_port":4042},"log_params":{"log_enabled":false},"managed_status":{"managed":true}})");
}

TEST(ApiRecordsTest, SendCommandReaderAndResponseWriter) {
  auto summary = [](const char* Json) {
    return Outcome([&] {
      TJson j = ParseJson(Json);
      TKktSendCommand c = KktSendCommandFromJson(j.is_null() ? nullptr : &j);
      auto opt = [](const TOptional<std::int32_t>& V) {
        return V.HasValue ? std::to_string(V.Value) : std::string("-");
      };
      return BytesToBase64(c.Request) + " " + opt(c.ConnectionTimeoutMs) + " " +
             opt(c.ResponseTimeout);
    });
  };
  const char* cases[][2] = {
      {"null", "!send command object expected"},
      {"{}", R"(!Required JSON field "request" is missing)"},
      {R"({"request":null})", "!Cannot convert JSON null to string"},
      {R"({"request":"AP/+"})", "AP/+ - -"},
      {R"({"request":"AP/","connection_timeout_ms":5000,"response_timeout":null})", "AP8= 5000 -"},
      {R"({"request":"","connection_timeout_ms":"-1","response_timeout":0})", " -1 0"},
      {R"({"request":"AP/+","response_timeout":4294967296})",
       "!JSON number is out of the 32-bit integer range"},
      {R"({"request":"AP/+","connection_timeout_ms":"soon"})",
       "!Cannot convert JSON string to integer"},
      {R"({"request":"AP*+"})", "!Invalid Base64"},
  };
  for (const auto& c : cases) EXPECT_EQ(summary(c[0]), c[1]) << c[0];
  try {
    TJson j = ParseJson(R"({"request":"A P"})");
    KktSendCommandFromJson(&j);
    ADD_FAILURE() << "malformed Base64 accepted";
  } catch (const EVessorException& e) {
    EXPECT_EQ(e.Code, kRpcInvalidParams);
  }

  EXPECT_EQ(DumpJson(KktSendResponseToJson(TKktSendResponse{})),
            R"({"cmd_response":"","result_code":0,"result_description":""})");
  EXPECT_EQ(DumpJson(KktSendResponseToJson({TBytes{0x00, 0xFF, 0xFE}, -1, "No connection"})),
            R"({"cmd_response":"AP/+","result_code":-1,"result_description":"No connection"})");
}

TEST(ApiRecordsTest, ScheduleTaskReaderTable) {
  auto summary = [](const std::string& Json) {
    return Outcome([&] {
      TJson j = ParseJson(Json);
      TKktScheduleTaskRequest r = KktScheduleTaskRequestFromJson(j.is_null() ? nullptr : &j);
      std::string s = "id=" + (r.KktId.HasValue ? "'" + r.KktId.Value + "'" : std::string("-"));
      s += " cp=" + (r.ConnectionParams.HasValue
                         ? ConnectionParamsToConnectionKey(r.ConnectionParams.Value)
                         : std::string("-"));
      s += " task=" + r.TaskName;
      s += " run=" +
           (r.RunAt.HasValue ? "'" + DateTimeToIsoText(r.RunAt.Value) + "'" : std::string("-"));
      s += " file=" + r.FileName.GetValueOrDefault("-");
      s += " type=" + (r.UpdateType.HasValue ? std::to_string(r.UpdateType.Value) : "-");
      return s;
    });
  };
  const std::string tn = R"("task_name":"collect_metrics")";
  const std::string cases[][2] = {
      {"null", "!schedule task params expected"},
      {"[1]", "!schedule task params expected"},
      {"{}", R"(!Required JSON field "task_name" is missing)"},
      {"{" + tn + "}", "id=- cp=- task=collect_metrics run=- file=- type=-"},
      {R"({"task_name":"FIRMWARE_UPDATE","kkt_id":" k1 "})",
       "id=' k1 ' cp=- task=update_firmware run=- file=- type=-"},
      {R"({"task_name":"Firmware_Update"})", "id=- cp=- task=update_firmware run=- file=- type=-"},
      {R"({"task_name":"update_firmware ","kkt_id":null})",
       "id=- cp=- task=update_firmware  run=- file=- type=-"},
      {R"({"connection_params":"tcp","task_name":"x"})", "!connection_params must be object"},
      {R"({"connection_params":null,"task_name":"x"})", "!connection_params must be object"},
      {R"({"connection_params":{"connection_type":"com","com_port":"com3"}})",
       R"(!Required JSON field "task_name" is missing)"},
      {R"({"connection_params":{"connection_type":"usb"},"task_name":"x"})", kTypeList},
      {R"({"connection_params":{"connection_type":"com","com_port":"com3"},)" + tn + "}",
       "id=- cp=com|pelliton=0|port=COM3 task=collect_metrics run=- file=- type=-"},
      {"{" + tn + R"(,"run_at":""})", "id=- cp=- task=collect_metrics run='' file=- type=-"},
      {"{" + tn + R"(,"run_at":null})", "id=- cp=- task=collect_metrics run=- file=- type=-"},
      {"{" + tn + R"(,"run_at":"2026-08-14T06:13:12.045"})",
       "id=- cp=- task=collect_metrics run='2026-08-14T06:13:12.045' file=- type=-"},
      // An unreadable time would otherwise start the task at once.
      {"{" + tn + R"(,"run_at":"tomorrow"})", "!run_at must be an ISO 8601 date-time"},
      {"{" + tn + R"(,"run_at":20260814})", "!run_at must be an ISO 8601 date-time"},
      {"{" + tn + R"(,"run_at":"2026-02-30T00:00:00"})", "!run_at must be an ISO 8601 date-time"},
      {"{" + tn +
           R"(,"file_name":"fw.bin","update_type":1,"task_params":{"file_name":"other","update_method":2,"update_type":3}})",
       "id=- cp=- task=collect_metrics run=- file=fw.bin type=1"},
      {"{" + tn + R"(,"task_params":{"file_name":"tp.bin","update_method":2,"update_type":3}})",
       "id=- cp=- task=collect_metrics run=- file=tp.bin type=2"},
      {"{" + tn + R"(,"task_params":{"update_method":null,"update_type":"3"}})",
       "id=- cp=- task=collect_metrics run=- file=- type=3"},
      {"{" + tn + R"(,"update_type":null,"task_params":{}})",
       "id=- cp=- task=collect_metrics run=- file=- type=-"},
      {"{" + tn + R"(,"task_params":[]})", "!task_params must be object"},
      {"{" + tn + R"(,"task_params":null})", "!task_params must be object"},
      {"{" + tn + R"(,"update_type":"x"})", "!Cannot convert JSON string to integer"},
  };
  for (const auto& c : cases) EXPECT_EQ(summary(c[0]), c[1]) << c[0];
  try {
    TJson j = ParseJson(R"({"task_name":"x","run_at":"soon"})");
    KktScheduleTaskRequestFromJson(&j);
    ADD_FAILURE() << "unreadable run_at accepted";
  } catch (const EVessorException& e) {
    EXPECT_EQ(e.Code, kRpcInvalidParams);
  }
}

}  // namespace
}  // namespace vessor
