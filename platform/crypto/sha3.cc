#include "platform/crypto/sha3.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace platform::crypto {
namespace {

// Fetched once per thread: an implicit fetch on every call costs more than hashing a
// transaction.
struct Sha3Digest {
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA3-256", nullptr);
  ~Sha3Digest() { EVP_MD_free(md); }
};

const EVP_MD* Sha3Md() {
  static thread_local Sha3Digest d;
  return d.md;
}

}  // namespace

std::string Sha3_256(std::string_view data) {
  std::string out(kSha3_256Size, '\0');
  unsigned int len = 0;
  const EVP_MD* md = Sha3Md();
  // The digest of a built-in algorithm fails only when memory runs out; there is no answer to
  // give then, and a wrong hash would be stored or sent.
  if (md == nullptr ||
      EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &len, md,
                 nullptr) != 1 ||
      len != kSha3_256Size) {
    std::abort();
  }
  return out;
}

}  // namespace platform::crypto
