#include "platform/crypto/sha3.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace platform::crypto {

std::string Sha3_256(std::string_view data) {
  std::string out(kSha3_256Size, '\0');
  unsigned int len = 0;
  // The digest of a built-in algorithm fails only when memory runs out; there is no answer to
  // give then, and a wrong hash would be stored or sent.
  if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &len,
                 EVP_sha3_256(), nullptr) != 1 ||
      len != kSha3_256Size) {
    std::abort();
  }
  return out;
}

}  // namespace platform::crypto
