#include "server/foundation/api_types.h"

#include <gtest/gtest.h>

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
      {R"({"connection_type":"TCP","ip_address":"10.0.0.5","tcp_port":7778})",
       R"({"connection_type":"tcp","protocol_type":"v1","connection_timeout_ms":15000,"ip_address":"10.0.0.5","tcp_port":7778,"plain_transfer":false,"use_pelliton":false})"},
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
      {tcp + R"(,"use_pelliton":true,"pelliton_url":" HTTPS://Remote.Example/Api// "})",
       R"({"connection_type":"tcp","protocol_type":"v1","connection_timeout_ms":15000,"ip_address":"h","tcp_port":1,"plain_transfer":false,"use_pelliton":true,"pelliton_url":"https://remote.example/api"})"},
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
      {R"({"connection_type":"tcp","ip_address":"10.0.0.5","tcp_port":7778})",
       "tcp://10.0.0.5:7778?timeout=15000&plain_transfer=off"},
      {R"({"connection_type":"tcp","ip_address":" 10.0.0.5 ","tcp_port":7778,"plain_transfer":true,"connection_timeout_ms":3000})",
       "tcp://10.0.0.5:7778?timeout=3000&plain_transfer=on"},
      {R"({"connection_type":"tcp","ip_address":"10.0.0.5","tcp_port":7778)" + pell,
       "tcp://10.0.0.5:7778?use_pelliton=on&pelliton_url=https%3A%2F%2Fremote.example%2Fapi&"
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
      {R"({"connection_type":"tcp","ip_address":"10.0.0.5","tcp_port":7778})",
       R"({"connection_type":"tcp","ip_address":"10.0.0.5","tcp_port":7778,"connection_timeout_ms":3000,"plain_transfer":true})",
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

}  // namespace
}  // namespace vessor
