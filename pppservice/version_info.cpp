#include "pppservice/version_info.h"

#include "server/platform/paths.h"

namespace quellmark {

std::string GetModulePath() {
  return vessor::platform::ExecutablePath();
}

TFileVersion GetFileVersion(const std::string& FileName) {
  return platform::ReadFileVersion(FileName);
}

TFileVersion GetModuleVersion() {
  return GetFileVersion(GetModulePath());
}

std::string VersionToString(const TFileVersion& Version) {
  return std::to_string(Version.Major) + "." + std::to_string(Version.Minor) + "." +
         std::to_string(Version.Release) + "." + std::to_string(Version.Build);
}

int GetBitness() {
  return static_cast<int>(sizeof(void*) * 8);
}

std::string GetBitnessText() {
  return std::to_string(GetBitness()) + "-bit";
}

bool IsNativeArm64() {
  return platform::IsNativeArm64();
}

}  // namespace quellmark
