// The process environment: environment variables and the command line, as UTF-8.
//
// Reads may come from any thread and never block or fail. SetEnv/UnsetEnv change
// the process-wide block that child processes inherit; call them only while no
// other thread reads the environment (start-up, tests).
#pragma once

#include <string>
#include <vector>

namespace vessor::platform {

// The value of the variable Name; empty when it is not set (callers treat an
// unset and an empty variable alike).
std::string GetEnv(const std::string& Name);

// Sets Name to Value (an empty Value leaves the variable set but empty where the
// platform allows it). Returns false when the platform refuses.
bool SetEnv(const std::string& Name, const std::string& Value);
bool UnsetEnv(const std::string& Name);

// The arguments after the program name. On POSIX they are argv[1..argc-1] as
// given; on Windows argv is ignored and the UTF-16 command line is split the way
// the C runtime does, so arguments outside the ANSI code page survive.
std::vector<std::string> CommandLineArguments(int Argc, char** Argv);

}  // namespace vessor::platform
