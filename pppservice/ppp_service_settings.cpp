/*
 * Loads the service's settings from an ini file, checks them, and writes them back. Each valid COM
 * section becomes a TPPPDevice, which can also turn itself into the JSON that the link library
 * receives. Reading and adding share one test, Clash, which keeps COM numbers, TCP ports and
 * addresses unique within Devices. Reading skips a section that fails it, while adding throws its
 * message.
 */
#include "pppservice/ppp_service_settings.h"

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

#include "pppservice/platform/service_config.h"
#include "server/platform/fs_path.h"
#include "server/text/hex.h"
#include "server/text/ini_file.h"

namespace quellmark {

namespace {

constexpr std::int32_t kDefaultTCPPort = 7777;
constexpr std::int32_t kDefaultTCPPortKKT = 7778;
constexpr std::int32_t kDefaultSocksPort = 1080;
constexpr const char* kDefaultDNS = "8.8.8.8";
constexpr const char* kDeviceKeys[] = {"TCPPort", "TCPPortKKT", "SocksPort", "IP", "IPKKT", "DNS"};

// The default covers a missing key and also text that is no number: "TCPPort=abc" gives the
// default port.
std::int32_t ReadInteger(const vessor::TIniFile& Ini, const std::string& Section,
                         const std::string& Key, std::int32_t Default) {
  std::optional<std::string> text = Ini.Find(Section, Key);
  if (!text) return Default;
  return ParseSettingsInteger(*text).value_or(Default);
}

bool ReadBool(const vessor::TIniFile& Ini, const std::string& Key, bool Default) {
  return ReadInteger(Ini, kSettingsSection, Key, Default ? 1 : 0) != 0;
}

bool IsPort(std::int32_t Value) {
  return Value >= 1 && Value <= 65535;
}

}  // namespace

// Accepts an optional sign and decimal or 0x digits over the whole text: "-0x10" gives -16.
// Spaces, a lone sign and a bare "0x" give nullopt.
std::optional<std::int32_t> ParseSettingsInteger(const std::string& Text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < Text.size() && (Text[i] == '-' || Text[i] == '+')) negative = Text[i++] == '-';
  int base = 10;
  if (Text.size() - i > 2 && Text[i] == '0' && (Text[i + 1] == 'x' || Text[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  if (i >= Text.size()) return std::nullopt;
  std::int64_t value = 0;
  for (; i < Text.size(); ++i) {
    int d = vessor::HexDigitValue(Text[i]);
    if (d < 0 || d >= base) return std::nullopt;
    value = value * base + d;
    // Checked after every digit, so value can't overflow 64 bits however long the text is.
    // 2147483648 itself must pass here, because with a minus sign it is INT32_MIN; the check after
    // the loop refuses it without one.
    if (value > 0x80000000LL) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > INT32_MAX || value < INT32_MIN) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

bool TPPPDevice::ReadFromSection(const vessor::TIniFile& Ini, const std::string& Section) {
  try {
    // The name is "COM" and a number: COM3, COM12 (not com3, a bare COM or COMX).
    if (Section.find("COM") == std::string::npos || Section.size() <= 3) return false;
    // A name with COM further in fails here: "XCOM3" leaves "M3", which is no number. "COM03"
    // reads as 3, so it clashes with an earlier COM3.
    std::optional<std::int32_t> com = ParseSettingsInteger(Section.substr(3));
    if (!com || *com < 1) return false;
    // Every key must be present, so the defaults below serve only for a number that can't be read,
    // not for a missing line.
    for (const char* key : kDeviceKeys)
      if (!Ini.Find(Section, key)) return false;
    // Filled aside and assigned after the last check, so a refused section leaves this device
    // unchanged.
    TPPPDevice d;
    d.ComNumber = *com;
    d.TCPPort = ReadInteger(Ini, Section, "TCPPort", kDefaultTCPPort);
    d.TCPPortKKT = ReadInteger(Ini, Section, "TCPPortKKT", kDefaultTCPPortKKT);
    d.SocksPort = ReadInteger(Ini, Section, "SocksPort", kDefaultSocksPort);
    d.IP = Ini.ReadString(Section, "IP", "");
    d.IPKKT = Ini.ReadString(Section, "IPKKT", "");
    d.DNS = Ini.ReadString(Section, "DNS", kDefaultDNS);
    // Only ports that a firewall rule and a socket can name reach the command lines.
    if (!IsPort(d.TCPPort) || !IsPort(d.TCPPortKKT) || !IsPort(d.SocksPort)) return false;
    *this = d;
    return true;
  } catch (...) {
    return false;
  }
}

void TPPPDevice::SaveToSection(std::string& IniText) const {
  IniText += "TCPPort=" + std::to_string(TCPPort) + "\r\n";
  IniText += "TCPPortKKT=" + std::to_string(TCPPortKKT) + "\r\n";
  IniText += "SocksPort=" + std::to_string(SocksPort) + "\r\n";
  IniText += "IP=" + IP + "\r\n";
  IniText += "IPKKT=" + IPKKT + "\r\n";
  IniText += "DNS=" + DNS + "\r\n";
}

std::string TPPPDevice::ToJsonString() const {
  // The ordered kind keeps keys as inserted, so the text is the same each time.
  nlohmann::ordered_json j;
  j["handle_signals"] = false;
  j["resender"] = {{"host", "127.0.0.1"},
                   {"port", TCPPort},
                   {"remote_port", TCPPortKKT},
                   {"socks_port", SocksPort}};
  j["transport"] = {{"type", "serial"}, {"path", "COM" + std::to_string(ComNumber)}};
  // The device's own address is the link's; its IP is the peer's.
  j["ppp"] = {{"our_ip", IPKKT}, {"peer_ip", IP}, {"peer_dns", DNS}};
  // With replace, bytes that aren't valid UTF-8 become a replacement character; the default
  // handler would throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void TPPPServiceSettings::ReadFromFile(const std::string& FileName) {
  Devices.clear();
  std::error_code ec;
  vessor::TIniFile ini;
  // A missing file is no error: the empty ini gives no devices, logging off and the firewall rule
  // on.
  if (std::filesystem::exists(vessor::platform::Utf8Path(FileName), ec))
    ini = vessor::TIniFile::Load(FileName);
  Log = ReadBool(ini, "Log", false);
  LogFile = ini.ReadString(kSettingsSection, "LogFile", kDefaultLogFile);
  AddFirewallRule = ReadBool(ini, "AddFirewallRule", true);
  for (const std::string& section : ini.SectionNames()) {
    TPPPDevice device;
    if (!device.ReadFromSection(ini, section)) continue;
    if (Clash(device)) continue;  // the first section wins, silently
    Devices.push_back(device);
  }
}

// Rebuilds the whole file from the fields, so comments and unknown keys of the old one are lost.
void TPPPServiceSettings::SaveToFile(const std::string& FileName) const {
  std::string text = "[settings]\r\nLog=" + std::string(Log ? "1" : "0") +
                     "\r\nLogFile=" + LogFile +
                     "\r\nAddFirewallRule=" + std::string(AddFirewallRule ? "1" : "0") + "\r\n";
  for (const TPPPDevice& d : Devices) {
    text += "\r\n[COM" + std::to_string(d.ComNumber) + "]\r\n";
    d.SaveToSection(text);
  }
  std::ofstream out(vessor::platform::Utf8Path(FileName), std::ios::binary | std::ios::trunc);
  out << text;
  // Closing flushes the buffer, so a full disk may show only here; the test of the stream has to
  // come after it.
  out.close();
  if (!out) throw std::runtime_error("Cannot write settings file \"" + FileName + "\"");
}

bool TPPPServiceSettings::HasComNumber(std::int32_t ComNumber) const {
  for (const TPPPDevice& d : Devices)
    if (d.ComNumber == ComNumber) return true;
  return false;
}

bool TPPPServiceSettings::HasTCPPort(std::int32_t TCPPort) const {
  for (const TPPPDevice& d : Devices)
    if (d.TCPPort == TCPPort) return true;
  return false;
}

bool TPPPServiceSettings::HasIP(const std::string& IP) const {
  for (const TPPPDevice& d : Devices)
    if (d.IP == IP) return true;
  return false;
}

bool TPPPServiceSettings::HasIPKKT(const std::string& IPKKT) const {
  for (const TPPPDevice& d : Devices)
    if (d.IPKKT == IPKKT) return true;
  return false;
}

std::optional<std::string> TPPPServiceSettings::Clash(const TPPPDevice& Device) const {
  if (HasComNumber(Device.ComNumber)) return "Устройство с таким номером COM порта уже добавлено";
  if (HasTCPPort(Device.TCPPort)) return "Устройство с таким номером TCP порта уже добавлено";
  if (HasIP(Device.IP) || HasIPKKT(Device.IP)) return "Устройство с таким адресом IP уже добавлено";
  if (HasIP(Device.IPKKT) || HasIPKKT(Device.IPKKT))
    return "Устройство с таким адресом IP KKT уже добавлено";
  if (Device.IP == Device.IPKKT) return "Адреса IP и KKT IP не должны совпадать";
  return std::nullopt;
}

void TPPPServiceSettings::AddSafe(std::int32_t ComNumber, std::int32_t TCPPort,
                                  std::int32_t TCPPortKKT, std::int32_t SocksPort,
                                  const std::string& IP, const std::string& IPKKT,
                                  const std::string& DNS) {
  // The values follow the order of TPPPDevice's fields; several neighbours share a type, so the
  // compiler wouldn't notice a swap.
  TPPPDevice d{ComNumber, TCPPort, TCPPortKKT, SocksPort, IP, IPKKT, DNS};
  if (std::optional<std::string> refusal = Clash(d)) throw std::runtime_error(*refusal);
  Devices.push_back(d);
}

void TPPPServiceSettings::AddAuto(std::int32_t ComNumber, std::int32_t FirstTCPPort,
                                  std::int32_t TCPPortKKT) {
  // Climbs to the first free port, but not past 65535; if that one is taken too, AddSafe throws.
  std::int32_t port = FirstTCPPort;
  while (port < 65535 && HasTCPPort(port)) ++port;
  auto used = [this](const std::string& ip) { return HasIP(ip) || HasIPKKT(ip); };
  std::string ip, ipKkt;
  // Looks for two neighbouring free addresses: with .1 and .2 in use, i = 3 gives .3 and .4. If
  // none is found, both stay equal and Clash refuses them.
  for (int i = 1; i <= 254; ++i) {
    const std::string a = "192.168.1." + std::to_string(i);
    const std::string b = "192.168.1." + std::to_string(i + 1);
    if (!used(a) && !used(b)) {
      ip = a;
      ipKkt = b;
      break;
    }
  }
  AddSafe(ComNumber, port, TCPPortKKT, 1080, ip, ipKkt, kDefaultDNS);
}

// -1 can't be mistaken for a port that was read, since those start at 1.
std::int32_t TPPPServiceSettings::GetTCPPortByComNumber(std::int32_t ComNumber) const {
  for (const TPPPDevice& d : Devices)
    if (d.ComNumber == ComNumber) return d.TCPPort;
  return -1;
}

// The folder is that of the installed service's program, not of the caller, so another program
// finds the same ini. An empty result means that no installed executable was found.
std::string GetPPPServiceConfigFileName() {
  const std::string exe = platform::InstalledServiceExecutable("quellmark");
  if (exe.empty()) return std::string();
  const std::filesystem::path folder = vessor::platform::Utf8Path(exe).parent_path();
  return vessor::platform::PathToUtf8(folder / kConfigFileName);
}

}  // namespace quellmark
