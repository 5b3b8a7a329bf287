// The running executable's path, file version and bitness, as the log header
// reports them. Any thread; never raises.
#pragma once

#include <cstdint>
#include <string>

#include "pppservice/platform/system_info.h"

namespace quellmark {

using platform::TFileVersion;

std::string GetModulePath();
// All zero when the file has no version information.
TFileVersion GetFileVersion(const std::string& FileName);
TFileVersion GetModuleVersion();
// "%d.%d.%d.%d"
std::string VersionToString(const TFileVersion& Version);
// The build's bitness: 32 for the shipped program.
int GetBitness();
std::string GetBitnessText();
bool IsNativeArm64();

}  // namespace quellmark
