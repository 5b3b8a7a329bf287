// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/platform/ascii.h"
#include "server/platform/fs_path.h"
#include "server/platform/sha256.h"

namespace vessor::platform {

namespace {

// Failure codes of NTSTATUS are negative, hence the s < 0 tests before each call. The cast to
// unsigned prints them as eight hexadecimal digits; with 0x and the terminator that takes 11 of
// the 16 bytes.
[[noreturn]] void Fail(const char* Step, NTSTATUS Status) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(Status));
  throw std::runtime_error(std::string("SHA-256 ") + Step + " failed: " + code);
}

// One hash computation: the hash is created on the opened provider, so the destructor releases the
// hash first. Call Update as often as needed, then FinalHex once, since a finished hash object
// takes no more data.
class TDigest {
 public:
  TDigest() {
    NTSTATUS s = ::BCryptOpenAlgorithmProvider(&Alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    if (s < 0) Fail("provider", s);
    s = ::BCryptCreateHash(Alg, &Hash, nullptr, 0, nullptr, 0, 0);
    // The destructor does not run when a constructor throws, so the provider opened above has to
    // be closed here.
    if (s < 0) {
      ::BCryptCloseAlgorithmProvider(Alg, 0);
      Fail("hash", s);
    }
  }
  ~TDigest() {
    ::BCryptDestroyHash(Hash);
    ::BCryptCloseAlgorithmProvider(Alg, 0);
  }
  TDigest(const TDigest&) = delete;
  TDigest& operator=(const TDigest&) = delete;

  void Update(const void* Data, ULONG Size) {
    // BCryptHashData declares its input non-const but only reads it, so the const can be cast
    // away.
    NTSTATUS s = ::BCryptHashData(Hash, static_cast<PUCHAR>(const_cast<void*>(Data)), Size, 0);
    if (s < 0) Fail("update", s);
  }
  std::string FinalHex() {
    // BCryptFinishHash wants a buffer of exactly the digest's length, which is 32 bytes for
    // SHA-256.
    UCHAR digest[32];
    NTSTATUS s = ::BCryptFinishHash(Hash, digest, sizeof digest, 0);
    if (s < 0) Fail("final", s);
    std::string out;
    for (UCHAR b : digest) AppendHexByte(out, b, EHexCase::Lower);
    return out;
  }

 private:
  BCRYPT_ALG_HANDLE Alg = nullptr;
  BCRYPT_HASH_HANDLE Hash = nullptr;
};

}  // namespace

std::string ComputeSha256Hex(const std::string& Data) {
  TDigest d;
  std::size_t pos = 0;
  do {
    // The size goes to BCrypt as a 32-bit ULONG, so a long string is fed in pieces of at most 1
    // GiB: 2.5 GiB takes three updates. An empty string takes one update of zero bytes.
    const std::size_t n = std::min<std::size_t>(Data.size() - pos, 1u << 30);
    d.Update(Data.data() + pos, static_cast<ULONG>(n));
    pos += n;
  } while (pos < Data.size());
  return d.FinalHex();
}

std::string ComputeFileSha256Hex(const std::string& Path) {
  const std::wstring wide = Utf8Path(Path).wstring();
  HANDLE f =
      ::CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (f == INVALID_HANDLE_VALUE)
    throw std::runtime_error("Cannot open file for SHA-256: " + Path + ": error " +
                             std::to_string(::GetLastError()));
  try {
    TDigest d;
    std::vector<char> block(8192);
    for (;;) {
      DWORD n = 0;
      if (!::ReadFile(f, block.data(), static_cast<DWORD>(block.size()), &n, nullptr))
        throw std::runtime_error("Cannot read file for SHA-256: " + Path + ": error " +
                                 std::to_string(::GetLastError()));
      // A successful read of zero bytes marks the end of the file; a block that is merely short
      // does not end the loop.
      if (n == 0) break;
      d.Update(block.data(), n);
    }
    ::CloseHandle(f);
    return d.FinalHex();
  } catch (...) {
    ::CloseHandle(f);
    throw;
  }
}

}  // namespace vessor::platform
