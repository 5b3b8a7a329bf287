/*
 * Wraps the C library's environment calls and turns null pointers into empty strings.
 */
#include <stdlib.h>

#include "server/platform/environment.h"

namespace vessor::platform {

std::string GetEnv(const std::string& Name) {
  const char* value = ::getenv(Name.c_str());
  // Copied, because a later setenv may change or move the text behind the pointer.
  return value ? std::string(value) : std::string();
}

bool SetEnv(const std::string& Name, const std::string& Value) {
  return ::setenv(Name.c_str(), Value.c_str(), 1) == 0;
}

bool UnsetEnv(const std::string& Name) {
  return ::unsetenv(Name.c_str()) == 0;
}

std::vector<std::string> CommandLineArguments(int Argc, char** Argv) {
  std::vector<std::string> args;
  // Starts at 1 to skip the program name.
  for (int i = 1; i < Argc; ++i) args.emplace_back(Argv[i] ? Argv[i] : "");
  return args;
}

}  // namespace vessor::platform
