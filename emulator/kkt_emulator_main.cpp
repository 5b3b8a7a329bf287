// kkt-emulator: one emulated KKT device on a loopback port, for manual runs, the
// demo and benchmarks. Prints "listening 127.0.0.1:<port>" on standard output
// once it accepts connections and runs until interrupted.
#include <utility>

#include <boost/asio.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "emulator/kktemu.h"

namespace {

void Usage() {
  std::fprintf(stderr,
               "usage: kkt-emulator [--port N] [--scenario FILE.json] [--serial S]\n"
               "                    [--fn-serial S] [--name S] [--access-code N] [--verbose]\n");
}

int ParseInt(const std::string& Text, const char* What) {
  char* end = nullptr;
  long v = std::strtol(Text.c_str(), &end, 10);
  if (Text.empty() || *end != 0 || v < 0 || v > 65535) {
    std::fprintf(stderr, "kkt-emulator: bad %s: %s\n", What, Text.c_str());
    std::exit(2);
  }
  return static_cast<int>(v);
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  std::string scenario, serial, fnSerial, name, accessCode;
  bool verbose = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char* Option) -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "kkt-emulator: %s needs a value\n", Option);
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--port")
      port = ParseInt(value("--port"), "port");
    else if (a == "--scenario")
      scenario = value("--scenario");
    else if (a == "--serial")
      serial = value("--serial");
    else if (a == "--fn-serial")
      fnSerial = value("--fn-serial");
    else if (a == "--name")
      name = value("--name");
    else if (a == "--access-code")
      accessCode = value("--access-code");
    else if (a == "--verbose")
      verbose = true;
    else if (a == "--help" || a == "-h") {
      Usage();
      return 0;
    } else {
      std::fprintf(stderr, "kkt-emulator: unknown option %s\n", a.c_str());
      Usage();
      return 2;
    }
  }

  kktemu::TDeviceConfig config;
  try {
    if (!scenario.empty()) {
      std::ifstream in(scenario, std::ios::binary);
      if (!in) throw std::runtime_error("cannot read " + scenario);
      std::stringstream text;
      text << in.rdbuf();
      config = kktemu::DeviceConfigFromJson(kktemu::TJson::parse(text.str()));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kkt-emulator: scenario: %s\n", e.what());
    return 2;
  }
  if (!serial.empty()) config.SerialNumber = serial;
  if (!fnSerial.empty()) config.FnSerialNumber = fnSerial;
  if (!name.empty()) config.Name = name;
  if (!accessCode.empty()) config.AccessCode = ParseInt(accessCode, "access code");
  config.Verbose = config.Verbose || verbose;

  kktemu::TEmulator emulator(config);
  try {
    emulator.Start(static_cast<std::uint16_t>(port));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kkt-emulator: %s\n", e.what());
    return 1;
  }
  std::printf("listening 127.0.0.1:%u\n", emulator.Port());
  std::fflush(stdout);
  std::fprintf(stderr, "kkt-emulator: device %s on 127.0.0.1:%u\n", config.SerialNumber.c_str(),
               emulator.Port());

  boost::asio::io_context io;
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([](const boost::system::error_code&, int) {});
  io.run();
  emulator.Stop();
  std::fprintf(stderr, "kkt-emulator: stopped\n");
  return 0;
}
