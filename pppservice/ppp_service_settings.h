// The settings of the PPP link service, read from "vorrin.ini" beside its
// executable: whether it logs and where, whether it keeps firewall rules, and
// one section per device, named after its COM port ("COM3").
//
// A settings object is used by one thread at a time (the service thread).
// ReadFromFile and SaveToFile raise std::runtime_error when the file cannot be
// read or written; AddSafe and AddAuto raise std::runtime_error with the
// refusal's text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vessor {
class TIniFile;
}

namespace quellmark {

inline constexpr const char* kSettingsSection = "settings";
inline constexpr const char* kDefaultLogFile = "quellmark.log";
inline constexpr const char* kConfigFileName = "vorrin.ini";

struct TPPPDevice {
  std::int32_t ComNumber = 0;
  std::int32_t TCPPort = 0;
  std::int32_t TCPPortKKT = 0;
  std::int32_t SocksPort = 0;
  std::string IP;
  std::string IPKKT;
  std::string DNS;

  // True when Section is a device section whose six keys are all present and
  // whose numbers are in range; this record is then filled.
  bool ReadFromSection(const vessor::TIniFile& Ini, const std::string& Section);
  // Appends the six keys as "key=value" lines (the section header is the caller's).
  void SaveToSection(std::string& IniText) const;
  // The link library's settings: one compact JSON object (UTF-8 here; the link
  // converts it to the ANSI code page for the library).
  std::string ToJsonString() const;
};

class TPPPServiceSettings {
 public:
  // Replaces everything with the file's content; a missing file reads as empty.
  void ReadFromFile(const std::string& FileName);
  // Writes "settings" and one "COM<n>" section per device, replacing the file.
  void SaveToFile(const std::string& FileName) const;

  bool HasComNumber(std::int32_t ComNumber) const;
  bool HasTCPPort(std::int32_t TCPPort) const;
  bool HasIP(const std::string& IP) const;
  bool HasIPKKT(const std::string& IPKKT) const;

  void AddSafe(std::int32_t ComNumber, std::int32_t TCPPort, std::int32_t TCPPortKKT,
               std::int32_t SocksPort, const std::string& IP, const std::string& IPKKT,
               const std::string& DNS);
  void AddAuto(std::int32_t ComNumber, std::int32_t FirstTCPPort, std::int32_t TCPPortKKT);
  // The TCP port of the first device on that COM port; -1 when none.
  std::int32_t GetTCPPortByComNumber(std::int32_t ComNumber) const;

  bool Log = false;
  std::string LogFile = kDefaultLogFile;
  bool AddFirewallRule = true;
  std::vector<TPPPDevice> Devices;

 private:
  // The refusal text when Device clashes with a device in the list; none when it fits.
  std::optional<std::string> Clash(const TPPPDevice& Device) const;
};

// An integer as the settings write it: decimal, or hexadecimal after "0x";
// none when the text is not one or does not fit 32 bits.
std::optional<std::int32_t> ParseSettingsInteger(const std::string& Text);

// The settings file of the installed service "quellmark": its executable's
// folder and "vorrin.ini"; empty when the service or its configuration cannot
// be read.
std::string GetPPPServiceConfigFileName();

}  // namespace quellmark
