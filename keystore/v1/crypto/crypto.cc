/*
 * Hands address building on to the v2 code and undoes AES-CBC together with its padding.
 * DecryptCBC checks the iv, then that the ciphertext is whole blocks, then decrypts, and last
 * verifies the padding and cuts it off. The plaintext moves into a Secret as soon as the cipher
 * hands it back.
 */
#include "keystore/v1/crypto/crypto.h"

#include <fmt/format.h>

#include "platform/crypto/aes_cbc.h"

namespace keystore::v1::crypto {

using platform::crypto::kAesBlockSize;
using platform::error::Fail;

AddressCoin BuildAddr(std::string_view pre, std::span<const uint8_t> pubKey) {
  return v2::coin_address::BuildAddr_old(pre, pubKey);
}

platform::error::Result<secret::Secret> DecryptCBC(std::string_view ciphertext,
                                                   std::string_view key, std::string_view iv) {
  if (iv.size() != kAesBlockSize) {
    return Fail(
        fmt::format("VI length error({})\uff0caes cbc IV length should be{}", iv.size(), 16));
  }
  if (ciphertext.size() % kAesBlockSize != 0) {
    // The cipher's key check comes first, so its text passes unchanged.
    auto probe = platform::crypto::AesCbcDecryptBlocks(key, iv, {});
    if (!probe) return Fail(probe.error());
    return Fail(fmt::format("ciphertext of {} bytes is not whole blocks", ciphertext.size()));
  }
  auto decrypted = platform::crypto::AesCbcDecryptBlocks(key, iv, ciphertext);
  if (!decrypted) return Fail(decrypted.error());
  secret::Secret plain = secret::Secret::Take(std::move(*decrypted));
  // Must come before p.back(), which has no byte to read in an empty view.
  if (plain.empty()) return Fail("plantText Len is 0");
  const std::string_view p = plain.view();
  const size_t n = static_cast<uint8_t>(p.back());
  bool whole = n >= 1 && n <= kAesBlockSize && n <= p.size();
  uint8_t diff = whole ? 0 : 1;
  // Each of the last n bytes must equal n: 23 bytes of text fill two blocks with nine bytes of 9.
  // Differences gather in diff with no early exit.
  for (size_t i = 0; whole && i < n; ++i) diff |= static_cast<uint8_t>(p[p.size() - 1 - i]) ^ n;
  if (diff != 0) return Fail("decrypt: invalid padding, wrong key or damaged ciphertext");
  plain.truncate(p.size() - n);
  return plain;
}

}  // namespace keystore::v1::crypto
