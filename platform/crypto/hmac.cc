/*
 * Computes HMAC with SHA-256 or SHA-512 through one helper around OpenSSL's HMAC function; the
 * public functions differ only in the digest they pass.
 */
#include "platform/crypto/hmac.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>

namespace platform::crypto {
namespace {

std::string Mac(const EVP_MD* md, std::string_view key, std::string_view data) {
  std::string out(EVP_MD_get_size(md), '\0');
  unsigned int len = 0;
  // HMAC accepts any key, the empty one included; only a broken libcrypto fails here.
  static const unsigned char kEmpty = 0;
  // An empty view may hold a null pointer, so a real address is passed instead, while the length
  // stays 0.
  const void* k = key.empty() ? static_cast<const void*>(&kEmpty) : key.data();
  if (HMAC(md, k, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), reinterpret_cast<unsigned char*>(out.data()), &len) == nullptr) {
    std::abort();
  }
  return out;
}

}  // namespace

std::string HmacSha256(std::string_view key, std::string_view data) {
  return Mac(EVP_sha256(), key, data);
}

std::string HmacSha512(std::string_view key, std::string_view data) {
  return Mac(EVP_sha512(), key, data);
}

}  // namespace platform::crypto
