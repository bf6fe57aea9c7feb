#include "keystore/v2/aes.h"

#include "keystore/v2/config/codes.h"
#include "platform/crypto/aes_cbc.h"

namespace keystore::v2 {

namespace {

using platform::crypto::kAesBlockSize;

std::pair<std::string, utils::ERROR> AesError(uint64_t code) {
  return {{}, utils::ERROR{code, {}}};
}

std::pair<std::string, utils::ERROR> SysSelf(std::string msg) {
  return {{}, utils::ERROR{utils::ERROR_CODE_system_error_self, std::move(msg)}};
}

}  // namespace

std::string PKCS7Padding(std::string_view ciphertext, int blockSize) {
  size_t n = blockSize - ciphertext.size() % blockSize;
  std::string out(ciphertext);
  out.append(n, static_cast<char>(n));
  return out;
}

std::pair<std::string, utils::ERROR> EncryptCBC(std::string_view plantText, std::string_view key,
                                                std::string_view iv) {
  if (iv.size() != kAesBlockSize) return AesError(config::ERROR_code_salt_size_too_small);
  auto cipher = platform::crypto::AesCbcEncryptBlocks(key, iv, PKCS7Padding(plantText, 16));
  if (!cipher) return SysSelf(cipher.error().Text());
  return {std::move(*cipher), utils::NewErrorSuccess()};
}

std::pair<std::string, utils::ERROR> DecryptCBC(std::string_view ciphertext, std::string_view key,
                                                std::string_view iv) {
  if (iv.size() != kAesBlockSize) return AesError(config::ERROR_code_salt_size_too_small);
  auto plain = platform::crypto::AesCbcDecryptBlocks(key, iv, ciphertext);
  if (!plain) return SysSelf(plain.error().Text());
  if (plain->empty()) return AesError(config::ERROR_code_salt_size_too_small);
  size_t n = static_cast<uint8_t>(plain->back());
  bool whole = n >= 1 && n <= kAesBlockSize && n <= plain->size();
  // Every padding byte is examined, whatever the first mismatch, so the time does not tell where
  // the padding broke.
  uint8_t diff = whole ? 0 : 1;
  for (size_t i = 0; whole && i < n; ++i)
    diff |= static_cast<uint8_t>((*plain)[plain->size() - 1 - i]) ^ n;
  if (diff != 0) return SysSelf("decrypt: invalid padding, wrong key or damaged ciphertext");
  plain->resize(plain->size() - n);
  return {std::move(*plain), utils::NewErrorSuccess()};
}

}  // namespace keystore::v2
