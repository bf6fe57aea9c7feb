/*
 * Runs AES-CBC over whole blocks through libcrypto's EVP interface. Encryption and decryption
 * share Run and differ only in its flag: it picks the cipher from the key length, checks the
 * sizes, then makes one update and one final call. The result is as long as the input.
 */
#include "platform/crypto/aes_cbc.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <climits>
#include <memory>

#include "platform/crypto/openssl_error.h"

namespace platform::crypto {
namespace {

using platform::error::Fail;
using platform::error::Result;

const EVP_CIPHER* CipherFor(size_t keyLen) {
  switch (keyLen) {
    case 16:
      return EVP_aes_128_cbc();
    case 24:
      return EVP_aes_192_cbc();
    case 32:
      return EVP_aes_256_cbc();
    default:
      return nullptr;
  }
}

Result<std::string> Run(bool encrypt, std::string_view key, std::string_view iv,
                        std::string_view in) {
  // The sizes are checked first because EVP_CipherInit_ex gets bare pointers and reads as many
  // bytes as the cipher needs.
  const EVP_CIPHER* cipher = CipherFor(key.size());
  if (cipher == nullptr) return Fail(fmt::format("crypto/aes: invalid key size {}", key.size()));
  if (iv.size() != kAesBlockSize) {
    return Fail(fmt::format("crypto/cipher: IV length {} must equal block size", iv.size()));
  }
  // Zero bytes pass and give an empty result. The upper bound is there because EVP_CipherUpdate
  // takes an int length.
  if (in.size() % kAesBlockSize != 0 || in.size() > INT_MAX) {
    return Fail(fmt::format("crypto/cipher: input of {} bytes not full blocks", in.size()));
  }
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* v = reinterpret_cast<const unsigned char*>(iv.data());
  // Padding is on by default and would turn 16 bytes into 32 when encrypting, more than out holds.
  if (ctx == nullptr || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, k, v, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    return Fail(OpenSslError("aes-cbc"));
  }
  std::string out(in.size(), '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int n = 0, tail = 0;
  if (EVP_CipherUpdate(ctx.get(), o, &n, reinterpret_cast<const unsigned char*>(in.data()),
                       static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), o + n, &tail) != 1) {
    return Fail(OpenSslError("aes-cbc"));
  }
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

}  // namespace

Result<std::string> AesCbcEncryptBlocks(std::string_view key, std::string_view iv,
                                        std::string_view plain) {
  return Run(true, key, iv, plain);
}

Result<std::string> AesCbcDecryptBlocks(std::string_view key, std::string_view iv,
                                        std::string_view cipher) {
  // A wrong key still gives a result, as no padding is examined.
  return Run(false, key, iv, cipher);
}

}  // namespace platform::crypto
