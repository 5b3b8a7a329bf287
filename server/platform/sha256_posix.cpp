/*
 * Computes SHA-256 through OpenSSL's EVP interface, for a string in memory or for a file streamed
 * in blocks. Both functions drive a TDigestContext in a fixed order: construct, update as often as
 * there is data, then FinalHex once. Failures of OpenSSL or of the file leave as exceptions.
 */
#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "server/platform/ascii.h"
#include "server/platform/sha256.h"

namespace vessor::platform {

namespace {

struct TDigestContext {
  TDigestContext() : Ctx(EVP_MD_CTX_new()) {
    if (!Ctx || EVP_DigestInit_ex(Ctx, EVP_sha256(), nullptr) != 1)
      throw std::runtime_error("SHA-256 digest cannot be initialised");
  }
  ~TDigestContext() { EVP_MD_CTX_free(Ctx); }
  void Update(const void* Data, std::size_t Size) {
    if (EVP_DigestUpdate(Ctx, Data, Size) != 1) throw std::runtime_error("SHA-256 update failed");
  }
  std::string FinalHex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(Ctx, digest, &size) != 1)
      throw std::runtime_error("SHA-256 final failed");
    std::string out;
    // Two digits for each byte: the 32-byte digest becomes 64 characters.
    out.reserve(size * 2);
    for (unsigned int i = 0; i < size; ++i) AppendHexByte(out, digest[i], EHexCase::Lower);
    return out;
  }
  // A copy would free the same context twice.
  TDigestContext(const TDigestContext&) = delete;
  TDigestContext& operator=(const TDigestContext&) = delete;

  EVP_MD_CTX* Ctx;
};

}  // namespace

std::string ComputeSha256Hex(const std::string& Data) {
  TDigestContext ctx;
  ctx.Update(Data.data(), Data.size());
  return ctx.FinalHex();
}

std::string ComputeFileSha256Hex(const std::string& Path) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(Path.c_str(), "rb"), &std::fclose);
  if (!f)
    throw std::runtime_error("Cannot open file for SHA-256: " + Path + ": " + std::strerror(errno));
  TDigestContext ctx;
  char block[8192];
  for (;;) {
    const std::size_t n = std::fread(block, 1, sizeof block, f.get());
    if (n > 0) ctx.Update(block, n);
    // A short count means either end of file or an error, and only ferror tells them apart. A file
    // of exactly 8192 bytes takes a second read, which returns 0 and ends the loop.
    if (n < sizeof block) {
      if (std::ferror(f.get())) throw std::runtime_error("Cannot read file for SHA-256: " + Path);
      break;
    }
  }
  return ctx.FinalHex();
}

}  // namespace vessor::platform
