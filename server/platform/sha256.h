// SHA-256 digests (FIPS 180-4): OpenSSL's EVP on Linux, BCrypt on Windows.
//
// Any thread may call these at any time; they keep no state between calls.
// ComputeFileSha256Hex blocks while it reads the file. Failures are
// std::runtime_error with the reason; nothing falls back to another digest.
#pragma once

#include <string>

namespace vessor::platform {

// The digest of the file's bytes as 64 lower-case hexadecimal digits. The file is
// opened for reading with others allowed to read and write it, and read in
// blocks of 8192 bytes. Raises when the file cannot be opened or read.
std::string ComputeFileSha256Hex(const std::string& Path);

// The digest of Data as 64 lower-case hexadecimal digits.
std::string ComputeSha256Hex(const std::string& Data);

}  // namespace vessor::platform
