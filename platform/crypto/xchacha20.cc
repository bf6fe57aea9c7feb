/*
 * Provides XChaCha20 in two forms behind the cipher interfaces: an authenticated cipher done by
 * libsodium, and a seekable stream that takes its subkey from libsodium and its keystream from
 * libcrypto. The two factory functions at the end are the way in. They initialise libsodium and
 * check lengths before constructing, because the constructors copy fixed sizes without checking.
 * The stream also needs Init to succeed before it is handed out.
 */
#include <openssl/evp.h>
#include <sodium.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/crypto/cipher.h"
#include "platform/crypto/openssl_error.h"

namespace platform::crypto {
namespace {

using platform::error::Fail;
using platform::error::Result;

// The static makes initialisation run once, even with concurrent first callers. sodium_init
// returns 1 when the library was already initialised, so only a negative result is a failure.
void Ready() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();
}

class XChaCha20Poly1305 : public Aead {
 public:
  // key must hold at least key_.size() bytes; NewXChaCha20Poly1305 checks for exactly that length.
  explicit XChaCha20Poly1305(std::span<const uint8_t> key) {
    std::memcpy(key_.data(), key.data(), key_.size());
  }
  ~XChaCha20Poly1305() override { sodium_memzero(key_.data(), key_.size()); }

  size_t NonceSize() const override { return crypto_aead_xchacha20poly1305_ietf_NPUBBYTES; }
  size_t Overhead() const override { return crypto_aead_xchacha20poly1305_ietf_ABYTES; }

  Result<std::string> Seal(std::span<const uint8_t> nonce, std::span<const uint8_t> plain,
                           std::span<const uint8_t> aad) const override {
    if (nonce.size() != NonceSize()) return Fail("chacha20poly1305: bad nonce length");
    // The result is the ciphertext with the 16-byte tag appended, so 100 plain bytes give 116. The
    // nonce is not included; the caller has to keep it for Open.
    std::string out(plain.size() + Overhead(), '\0');
    unsigned long long n = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(out.data()), &n,
                                               plain.data(), plain.size(), aad.data(), aad.size(),
                                               nullptr, nonce.data(), key_.data());
    out.resize(n);
    return out;
  }

  Result<std::string> Open(std::span<const uint8_t> nonce, std::span<const uint8_t> sealed,
                           std::span<const uint8_t> aad) const override {
    if (nonce.size() != NonceSize()) return Fail("chacha20poly1305: bad nonce length");
    // Input shorter than a tag can't be authentic, and without this check the subtraction below
    // would wrap to a huge size. Exactly 16 bytes is a sealed empty message.
    if (sealed.size() < Overhead()) return Fail("chacha20poly1305: message authentication failed");
    std::string out(sealed.size() - Overhead(), '\0');
    unsigned long long n = 0;
    // The tag covers both the ciphertext and aad, so a change to either, or another nonce or key,
    // ends here and no plaintext is returned.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(
            reinterpret_cast<unsigned char*>(out.data()), &n, nullptr, sealed.data(), sealed.size(),
            aad.data(), aad.size(), nonce.data(), key_.data()) != 0) {
      return Fail("chacha20poly1305: message authentication failed");
    }
    out.resize(n);
    return out;
  }

 private:
  std::array<uint8_t, crypto_aead_xchacha20poly1305_ietf_KEYBYTES> key_{};
};

// XChaCha20 is ChaCha20 keyed with the HChaCha20 subkey of the key and the nonce's first 16
// bytes, over the nonce's last 8 bytes with a 64-bit block counter. libcrypto's ChaCha20 runs
// about three times as fast as libsodium's here, so the stream is libcrypto's on that subkey:
// its 16-byte iv is the low counter word, then the high one (zero for files below 256 GiB, and
// carried by libcrypto past that), then the 8 nonce bytes.
class XChaCha20Stream : public StreamCipher {
 public:
  // Needs a 32-byte key and a 24-byte nonce, which the factory checks. Only the derived subkey is
  // kept, not the key itself.
  XChaCha20Stream(std::span<const uint8_t> key, std::span<const uint8_t> nonce)
      : ctx_(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free) {
    crypto_core_hchacha20(subkey_.data(), nonce.data(), key.data(), nullptr);
    std::memcpy(tail_.data(), nonce.data() + 16, tail_.size());
  }
  ~XChaCha20Stream() override { sodium_memzero(subkey_.data(), subkey_.size()); }

  // Separate from the constructor so that a failure can be returned; it sets the cipher at block
  // 0, and XorKeyStream must not run before it.
  platform::error::Error Init() { return Seek(0); }

  void XorKeyStream(std::span<uint8_t> data) override {
    // libcrypto keeps the partial 64-byte block between calls, so appends continue the stream.
    while (!data.empty()) {
      // EVP_EncryptUpdate takes an int length, so long buffers go in pieces of at most 1 GiB; 2.5
      // GiB takes three calls.
      int n = static_cast<int>(std::min<size_t>(data.size(), 1 << 30));
      int out = 0;
      (void)EVP_EncryptUpdate(ctx_.get(), data.data(), &out, data.data(), n);
      pos_ += static_cast<uint64_t>(n);
      data = data.subspan(static_cast<size_t>(n));
    }
  }

  uint64_t Position() const override { return pos_; }

  // Restarts the cipher at the block holding pos, then discards keystream up to the exact byte.
  // For pos 100 the block is 1, pos_ becomes 64, and 36 bytes are skipped to reach 100.
  platform::error::Error Seek(uint64_t pos) override {
    std::array<uint8_t, 16> iv{};
    uint64_t block = pos / 64;
    // The block counter goes in little-endian order, as ChaCha20 reads its state words: block 258
    // is written as 02 01 followed by six zeros.
    for (int i = 0; i < 8; i++) iv[static_cast<size_t>(i)] = static_cast<uint8_t>(block >> (8 * i));
    std::memcpy(iv.data() + 8, tail_.data(), tail_.size());
    if (ctx_ == nullptr ||
        EVP_EncryptInit_ex(ctx_.get(), EVP_chacha20(), nullptr, subkey_.data(), iv.data()) != 1) {
      return platform::error::Error::New(OpenSslError("chacha20"));
    }
    // Must be set before the skip, since XorKeyStream adds the skipped bytes to pos_ itself.
    pos_ = pos - pos % 64;
    std::array<uint8_t, 64> skip{};
    XorKeyStream(std::span<uint8_t>(skip.data(), pos % 64));
    return {};
  }

 private:
  std::array<uint8_t, crypto_core_hchacha20_OUTPUTBYTES> subkey_{};
  std::array<uint8_t, 8> tail_{};
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx_;
  uint64_t pos_ = 0;
};

}  // namespace

Result<std::unique_ptr<Aead>> NewXChaCha20Poly1305(std::span<const uint8_t> key) {
  Ready();
  if (key.size() != crypto_aead_xchacha20poly1305_ietf_KEYBYTES) {
    return Fail("chacha20poly1305: bad key length");
  }
  return std::make_unique<XChaCha20Poly1305>(key);
}

Result<std::unique_ptr<StreamCipher>> NewXChaCha20Stream(std::span<const uint8_t> key,
                                                         std::span<const uint8_t> nonce) {
  Ready();
  if (key.size() != crypto_stream_xchacha20_KEYBYTES) return Fail("chacha20: wrong key size");
  if (nonce.size() != crypto_stream_xchacha20_NONCEBYTES) return Fail("chacha20: wrong nonce size");
  auto c = std::make_unique<XChaCha20Stream>(key, nonce);
  // A failed context allocation or cipher setup surfaces here, so a returned stream is already
  // positioned at byte 0.
  if (platform::error::Error e = c->Init()) return Fail(e);
  return std::unique_ptr<StreamCipher>(std::move(c));
}

}  // namespace platform::crypto
