/*
 * Encrypts and decrypts byte strings with AES-CBC, adding and stripping the padding here and
 * leaving the block cipher to the platform. Both decrypting entry points run one shared routine
 * and differ in the error they hand it for broken padding. Each direction checks the iv before it
 * calls the cipher, so a bad iv is reported ahead of a bad key.
 */
#include "keystore/v2/aes.h"

#include "keystore/v2/config/codes.h"
#include "platform/crypto/aes_cbc.h"

namespace keystore::v2 {

namespace {

using platform::crypto::kAesBlockSize;

template <class T = std::string>
std::pair<T, utils::ERROR> AesError(uint64_t code) {
  return {T(), utils::ERROR{code, {}}};
}

template <class T = std::string>
std::pair<T, utils::ERROR> SysSelf(std::string msg) {
  return {T(), utils::ERROR{utils::ERROR_CODE_system_error_self, std::move(msg)}};
}

// broken is the result for a plaintext whose padding is not whole.
std::pair<secret::Secret, utils::ERROR> Decrypt(std::string_view ciphertext, std::string_view key,
                                                std::string_view iv, const utils::ERROR& broken) {
  using secret::Secret;
  if (iv.size() != kAesBlockSize) return AesError<Secret>(config::ERROR_code_salt_size_too_small);
  auto decrypted = platform::crypto::AesCbcDecryptBlocks(key, iv, ciphertext);
  if (!decrypted) return SysSelf<Secret>(decrypted.error().Text());
  Secret plain = Secret::Take(std::move(*decrypted));
  // Has to come before back(), which is undefined on an empty view.
  if (plain.empty()) return AesError<Secret>(config::ERROR_code_salt_size_too_small);
  const std::string_view p = plain.view();
  size_t n = static_cast<uint8_t>(p.back());
  // The bound by p.size() keeps the loop below inside the plaintext. If a bound fails, as for a
  // last byte of 200, the loop is skipped and diff stays 1.
  bool whole = n >= 1 && n <= kAesBlockSize && n <= p.size();
  // Every padding byte is examined, whatever the first mismatch, so the time does not tell where
  // the padding broke.
  uint8_t diff = whole ? 0 : 1;
  // Equal bytes XOR to 0 and a difference sticks in diff: an ending 03 02 03 has n = 3 and leaves
  // 2 ^ 3 = 1.
  for (size_t i = 0; whole && i < n; ++i) diff |= static_cast<uint8_t>(p[p.size() - 1 - i]) ^ n;
  if (diff != 0) return {Secret(), broken};
  plain.truncate(p.size() - n);
  return {std::move(plain), utils::NewErrorSuccess()};
}

}  // namespace

std::string PKCS7Padding(std::string_view ciphertext, int blockSize) {
  // blockSize must be 1 to 255: zero would divide by zero, and a larger count does not fit the one
  // byte that records it.
  size_t n = blockSize - ciphertext.size() % blockSize;
  std::string out(ciphertext);
  out.append(n, static_cast<char>(n));
  return out;
}

std::pair<std::string, utils::ERROR> EncryptCBC(std::string_view plantText, std::string_view key,
                                                std::string_view iv) {
  if (iv.size() != kAesBlockSize) return AesError(config::ERROR_code_salt_size_too_small);
  // 20 bytes get 12 of padding; 16 get a whole block more, so that decryption finds a count to
  // strip at any length.
  const size_t n = kAesBlockSize - plantText.size() % kAesBlockSize;
  secret::Secret padded;
  padded.reserve(plantText.size() + n);
  padded.append(plantText);
  for (size_t i = 0; i < n; ++i) padded.push_back(static_cast<char>(n));
  auto cipher = platform::crypto::AesCbcEncryptBlocks(key, iv, padded.view());
  if (!cipher) return SysSelf(cipher.error().Text());
  return {std::move(*cipher), utils::NewErrorSuccess()};
}

std::pair<secret::Secret, utils::ERROR> DecryptCBC(std::string_view ciphertext,
                                                   std::string_view key, std::string_view iv) {
  return Decrypt(ciphertext, key, iv,
                 {utils::ERROR_CODE_system_error_self,
                  "decrypt: invalid padding, wrong key or damaged ciphertext"});
}

std::pair<secret::Secret, utils::ERROR> DecryptStored(std::string_view ciphertext,
                                                      std::string_view key, std::string_view iv) {
  return Decrypt(ciphertext, key, iv, {config::ERROR_code_wallet_incomplete, {}});
}

}  // namespace keystore::v2
