/*
 * Derives HKDF-SHA256 output through OpenSSL's EVP_KDF interface, in one call or as a stream. The
 * one-shot function does all the derivation. The reader keeps its own copies of the inputs, a
 * buffer of output and a read position, and runs the one-shot function again with a larger length
 * when a read goes past the buffer.
 */
#include "platform/crypto/hkdf.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <algorithm>
#include <memory>

#include "platform/crypto/openssl_error.h"

namespace platform::crypto {

using platform::error::Fail;
using platform::error::Result;

Result<std::string> HkdfSha256(std::string_view secret, std::string_view salt,
                               std::string_view info, size_t length) {
  if (length > kHkdfSha256MaxOutput) return Fail("hkdf: output too long");
  std::string out(length, '\0');
  // A zero length succeeds with an empty string before libcrypto is involved.
  if (length == 0) return out;
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr),
                                                        EVP_KDF_free);
  if (!kdf) return Fail(OpenSslError("hkdf"));
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()),
                                                                EVP_KDF_CTX_free);
  if (!ctx) return Fail(OpenSslError("hkdf"));
  char digest[] = "SHA256";
  // Four parameters and the end marker, without which libcrypto would read past the array.
  OSSL_PARAM params[5];
  size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                                  const_cast<char*>(secret.data()), secret.size());
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                                  const_cast<char*>(salt.data()), salt.size());
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                                  const_cast<char*>(info.data()), info.size());
  params[n] = OSSL_PARAM_construct_end();
  if (EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), out.size(), params) !=
      1)
    return Fail(OpenSslError("hkdf"));
  return out;
}

HkdfSha256Reader::HkdfSha256Reader(std::string_view secret, std::string_view salt,
                                   std::string_view info)
    : secret_(secret), salt_(salt), info_(info) {}

Result<std::string> HkdfSha256Reader::Read(size_t n) {
  // Capping n before the addition keeps a huge n from wrapping size_t. At pos_ 8000 a read of 500
  // gives want 8160, so the chunk has 160 bytes.
  size_t want = std::min(kHkdfSha256MaxOutput, pos_ + std::min(n, kHkdfSha256MaxOutput));
  if (want > out_.size()) {
    // Grows geometrically, so reading block by block derives the output a few times, not once
    // per block.
    size_t len = std::min(kHkdfSha256MaxOutput, std::max(want, 2 * out_.size()));
    // With reads of 64 bytes the derived lengths are 64, 128, 256 and so on, up to 8160.
    auto more = HkdfSha256(secret_, salt_, info_, len);
    // Neither out_ nor pos_ has changed yet, so a failed read can be repeated from the same place.
    if (!more) return Fail(more.error());
    out_ = std::move(*more);
  }
  std::string chunk = out_.substr(pos_, want - pos_);
  pos_ = want;
  return chunk;
}

}  // namespace platform::crypto
