/*
 * Derives keys with PBKDF2 through OpenSSL, using HMAC-SHA256 or HMAC-SHA512. Both public
 * functions pass their digest to one helper, which checks the ranges, sizes the output and lets
 * libcrypto fill it.
 */
#include "platform/crypto/pbkdf2.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <climits>

#include "platform/crypto/openssl_error.h"

namespace platform::crypto {
namespace {

platform::error::Result<std::string> Derive(const EVP_MD* md, std::string_view password,
                                            std::string_view salt, uint64_t iterations,
                                            size_t keyLen) {
  // libcrypto takes the count as an int. Unchecked, 2^32 + 1 would narrow to a single iteration
  // and still succeed.
  if (iterations == 0 || iterations > INT_MAX) {
    return platform::error::Fail("pbkdf2: iteration count out of range");
  }
  // These sizes are narrowed to int as well. A password length that became -1 would make libcrypto
  // measure the password as a C string, stopping at its first null byte.
  if (password.size() > INT_MAX || salt.size() > INT_MAX || keyLen > INT_MAX) {
    return platform::error::Fail("pbkdf2: input too long");
  }
  std::string out(keyLen, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()),
                        static_cast<int>(salt.size()), static_cast<int>(iterations), md,
                        static_cast<int>(keyLen),
                        reinterpret_cast<unsigned char*>(out.data())) != 1) {
    return platform::error::Fail(OpenSslError("pbkdf2"));
  }
  return out;
}

}  // namespace

platform::error::Result<std::string> Pbkdf2HmacSha256(std::string_view password,
                                                      std::string_view salt, uint64_t iterations,
                                                      size_t keyLen) {
  return Derive(EVP_sha256(), password, salt, iterations, keyLen);
}

platform::error::Result<std::string> Pbkdf2HmacSha512(std::string_view password,
                                                      std::string_view salt, uint64_t iterations,
                                                      size_t keyLen) {
  return Derive(EVP_sha512(), password, salt, iterations, keyLen);
}

}  // namespace platform::crypto
