/*
 * Compares two byte strings, reading their contents only when the lengths match.
 */
#include "platform/crypto/compare.h"

#include <openssl/crypto.h>

namespace platform::crypto {

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace platform::crypto
