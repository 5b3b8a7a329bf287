// kkt-emulator: emulated KKT devices on loopback ports, for manual runs, the
// demo and benchmarks. Prints "listening 127.0.0.1:<port>" on standard output
// for each device once it accepts connections and runs until interrupted.
// "--devices N" serves N devices from this one process, one port each (from
// --port upwards, or any free ports), with serial numbers that end in the
// device's number.
#include <utility>

#include <boost/asio.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "emulator/kktemu.h"

namespace {

void Usage() {
  std::fprintf(stderr,
               "usage: kkt-emulator [--port N] [--scenario FILE.json] [--serial S]\n"
               "                    [--fn-serial S] [--name S] [--access-code N] [--verbose]\n"
               "                    [--devices N]\n");
}

// The serial number of device Index of many: the last six characters become the
// index, so that every device of one process is told apart.
std::string NumberedSerial(const std::string& Serial, int Index) {
  // The buffer holds a longest int of eleven characters with its terminator. Serial "0012345678"
  // with index 3 gives "0012000003"; a serial of six characters or fewer is replaced whole, so
  // "42" gives "000003".
  char digits[16];
  std::snprintf(digits, sizeof digits, "%06d", Index);
  return Serial.substr(0, Serial.size() > 6 ? Serial.size() - 6 : 0) + digits;
}

// Takes a whole decimal text from 0 to 65535 and otherwise ends the process with code 2. Text such
// as "80x" leaves end on the "x"; empty text would leave it on the terminator, so it is tested
// apart. A number too large for long is clamped by strtol and then fails the range test.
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
  int devices = 1;
  std::string scenario, serial, fnSerial, name, accessCode;
  bool verbose = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Moves i onto the value, so the loop's own step then passes it. The next argument is taken as
    // it stands, even when it looks like an option.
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
    else if (a == "--devices")
      devices = ParseInt(value("--devices"), "device count");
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
  // Command line values go in after the scenario and so win over it; an empty value counts as not
  // given.
  if (!serial.empty()) config.SerialNumber = serial;
  if (!fnSerial.empty()) config.FnSerialNumber = fnSerial;
  if (!name.empty()) config.Name = name;
  // The code stays text until here, so that an explicit 0 differs from an absent option.
  if (!accessCode.empty()) config.AccessCode = ParseInt(accessCode, "access code");
  config.Verbose = config.Verbose || verbose;

  // Checks the last port of the range before anything is opened: port 65530 allows six devices, up
  // to 65535, but not seven. Port 0 has no range to check.
  if (devices < 1 || (port != 0 && port + devices - 1 > 65535)) {
    std::fprintf(stderr, "kkt-emulator: bad device count: %d\n", devices);
    return 2;
  }
  std::vector<std::unique_ptr<kktemu::TEmulator>> emulators;
  for (int i = 0; i < devices; ++i) {
    kktemu::TDeviceConfig device = config;
    if (devices > 1) {
      device.SerialNumber = NumberedSerial(config.SerialNumber, i);
      device.FnSerialNumber = NumberedSerial(config.FnSerialNumber, i);
    }
    // Each emulator runs its own thread. When a later one fails to start, the return destroys the
    // vector and its destructors stop those already running.
    emulators.push_back(std::make_unique<kktemu::TEmulator>(device));
    try {
      emulators.back()->Start(static_cast<std::uint16_t>(port == 0 ? 0 : port + i));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "kkt-emulator: %s\n", e.what());
      return 1;
    }
    // The port is read back after Start, because with port 0 the system picks it. The flush lets a
    // program reading through a pipe see the line at once.
    std::printf("listening 127.0.0.1:%u\n", emulators.back()->Port());
    std::fflush(stdout);
    std::fprintf(stderr, "kkt-emulator: device %s on 127.0.0.1:%u\n", device.SerialNumber.c_str(),
                 emulators.back()->Port());
  }

  // This context only waits for a signal. With a single wait queued, run() returns once that
  // handler has run, and the devices are then stopped.
  boost::asio::io_context io;
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([](const boost::system::error_code&, int) {});
  io.run();
  for (auto& emulator : emulators) emulator->Stop();
  std::fprintf(stderr, "kkt-emulator: stopped\n");
  return 0;
}
