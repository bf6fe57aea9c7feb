#include "platform/crypto/sha2.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace platform::crypto {
namespace {

// Fetched once per thread: an implicit fetch on every call costs more than a short digest.
struct Digests {
  EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_MD* sha512 = EVP_MD_fetch(nullptr, "SHA512", nullptr);
  EVP_MD* ripemd160 = EVP_MD_fetch(nullptr, "RIPEMD160", nullptr);
  ~Digests() {
    EVP_MD_free(sha256);
    EVP_MD_free(sha512);
    EVP_MD_free(ripemd160);
  }
};

const Digests& Fetched() {
  static thread_local Digests d;
  return d;
}

// The default provider always has these digests; a failure means a broken libcrypto, which no
// caller could recover from.
void DigestInto(const EVP_MD* md, std::string_view data, uint8_t* out) {
  unsigned int len = 0;
  if (md == nullptr || EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) {
    std::abort();
  }
}

std::string Digest(const EVP_MD* md, std::string_view data) {
  if (md == nullptr) std::abort();
  std::string out(EVP_MD_get_size(md), '\0');
  DigestInto(md, data, reinterpret_cast<uint8_t*>(out.data()));
  return out;
}

}  // namespace

std::string Sha256(std::string_view data) { return Digest(Fetched().sha256, data); }
std::string Sha512(std::string_view data) { return Digest(Fetched().sha512, data); }
std::string Ripemd160(std::string_view data) { return Digest(Fetched().ripemd160, data); }
void Sha256Into(std::string_view data, uint8_t* out) { DigestInto(Fetched().sha256, data, out); }
void Ripemd160Into(std::string_view data, uint8_t* out) {
  DigestInto(Fetched().ripemd160, data, out);
}
std::string Hash160(std::string_view data) { return Ripemd160(Sha256(data)); }

}  // namespace platform::crypto
