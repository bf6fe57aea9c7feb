#include <sodium.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include "platform/crypto/cipher.h"

namespace platform::crypto {
namespace {

using platform::error::Fail;
using platform::error::Result;

void Ready() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();
}

class XChaCha20Poly1305 : public Aead {
 public:
  explicit XChaCha20Poly1305(std::span<const uint8_t> key) {
    std::memcpy(key_.data(), key.data(), key_.size());
  }
  ~XChaCha20Poly1305() override { sodium_memzero(key_.data(), key_.size()); }

  size_t NonceSize() const override { return crypto_aead_xchacha20poly1305_ietf_NPUBBYTES; }
  size_t Overhead() const override { return crypto_aead_xchacha20poly1305_ietf_ABYTES; }

  Result<std::string> Seal(std::span<const uint8_t> nonce, std::span<const uint8_t> plain,
                           std::span<const uint8_t> aad) const override {
    if (nonce.size() != NonceSize()) return Fail("chacha20poly1305: bad nonce length");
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
    if (sealed.size() < Overhead()) return Fail("chacha20poly1305: message authentication failed");
    std::string out(sealed.size() - Overhead(), '\0');
    unsigned long long n = 0;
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

class XChaCha20Stream : public StreamCipher {
 public:
  XChaCha20Stream(std::span<const uint8_t> key, std::span<const uint8_t> nonce) {
    std::memcpy(key_.data(), key.data(), key_.size());
    std::memcpy(nonce_.data(), nonce.data(), nonce_.size());
  }
  ~XChaCha20Stream() override { sodium_memzero(key_.data(), key_.size()); }

  void XorKeyStream(std::span<uint8_t> data) override {
    size_t done = 0;
    // Inside a 64-byte block the library can only start at its beginning: finish the block
    // from a key stream made for it.
    if (size_t within = pos_ % 64; within != 0 && !data.empty()) {
      std::array<uint8_t, 64> ks{};
      crypto_stream_xchacha20_xor_ic(ks.data(), ks.data(), ks.size(), nonce_.data(), pos_ / 64,
                                     key_.data());
      size_t n = std::min(data.size(), 64 - within);
      for (size_t i = 0; i < n; i++) data[i] ^= ks[within + i];
      sodium_memzero(ks.data(), ks.size());
      done = n;
      pos_ += n;
    }
    if (done < data.size()) {
      size_t n = data.size() - done;
      crypto_stream_xchacha20_xor_ic(data.data() + done, data.data() + done, n, nonce_.data(),
                                     pos_ / 64, key_.data());
      pos_ += n;
    }
  }

  uint64_t Position() const override { return pos_; }
  platform::error::Error Seek(uint64_t pos) override {
    pos_ = pos;
    return {};
  }

 private:
  std::array<uint8_t, crypto_stream_xchacha20_KEYBYTES> key_{};
  std::array<uint8_t, crypto_stream_xchacha20_NONCEBYTES> nonce_{};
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
  return std::make_unique<XChaCha20Stream>(key, nonce);
}

}  // namespace platform::crypto
