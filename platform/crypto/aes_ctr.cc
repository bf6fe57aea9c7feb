/*
 * Provides AES-CTR as a seekable StreamCipher. NewAesCtr checks the sizes, builds the object and
 * seeks to 0, which loads key and counter; XorKeyStream then advances the position, and Seek
 * computes the counter for another one. Applying the same keystream again restores the data, so
 * one method serves both directions.
 */
#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>
#include <climits>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/crypto/cipher.h"
#include "platform/crypto/openssl_error.h"

namespace platform::crypto {
namespace {

using platform::error::Error;
using platform::error::Fail;
using platform::error::Result;

const EVP_CIPHER* CtrFor(size_t keyLen) {
  switch (keyLen) {
    case 16:
      return EVP_aes_128_ctr();
    case 24:
      return EVP_aes_192_ctr();
    case 32:
      return EVP_aes_256_ctr();
    default:
      return nullptr;
  }
}

class AesCtr : public StreamCipher {
 public:
  // iv must hold at least 16 bytes, as the copy has a fixed length; NewAesCtr ensures it.
  AesCtr(std::span<const uint8_t> key, std::span<const uint8_t> iv)
      : key_(key.begin(), key.end()), ctx_(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free) {
    std::memcpy(iv_.data(), iv.data(), iv_.size());
  }
  // The key is kept for Seek, which loads it anew, so it is wiped here.
  ~AesCtr() override { OPENSSL_cleanse(key_.data(), key_.size()); }

  Error Init() { return Seek(0); }

  void XorKeyStream(std::span<uint8_t> data) override {
    // libcrypto keeps the partial block between calls, so appends continue the stream.
    while (!data.empty()) {
      // The EVP length is an int, so longer data goes in rounds: 3 GiB takes three of 1073741823
      // bytes and one of 3.
      int n = static_cast<int>(std::min<size_t>(data.size(), INT_MAX / 2));
      int out = 0;
      (void)EVP_EncryptUpdate(ctx_.get(), data.data(), &out, data.data(), n);
      pos_ += static_cast<uint64_t>(n);
      data = data.subspan(static_cast<size_t>(n));
    }
  }

  uint64_t Position() const override { return pos_; }

  Error Seek(uint64_t pos) override {
    // The counter block of byte pos: iv + pos / 16 over all 128 bits, carries included.
    std::array<uint8_t, 16> ctr = iv_;
    // For pos 4100 add is 256: byte 15 stays as it is and byte 14 grows by one. A carry out of
    // byte 0 is dropped.
    uint64_t add = pos / 16;
    for (int i = 15; i >= 0 && add != 0; i--) {
      uint64_t sum = uint64_t{ctr[static_cast<size_t>(i)]} + (add & 0xff);
      ctr[static_cast<size_t>(i)] = static_cast<uint8_t>(sum);
      add = (add >> 8) + (sum >> 8);
    }
    if (ctx_ == nullptr || EVP_EncryptInit_ex(ctx_.get(), CtrFor(key_.size()), nullptr, key_.data(),
                                              ctr.data()) != 1) {
      return Error::New(OpenSslError("aes-ctr"));
    }
    // The counter stands at a block start, and the rest is made up by discarding keystream. For
    // pos 37, pos_ becomes 32 and the 5 bytes run through XorKeyStream bring it to 37.
    pos_ = pos - pos % 16;
    std::array<uint8_t, 16> skip{};
    XorKeyStream(std::span<uint8_t>(skip.data(), pos % 16));
    return Error();
  }

 private:
  std::vector<uint8_t> key_;
  std::array<uint8_t, 16> iv_{};
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx_;
  uint64_t pos_ = 0;
};

}  // namespace

Result<std::unique_ptr<StreamCipher>> NewAesCtr(std::span<const uint8_t> key,
                                                std::span<const uint8_t> iv) {
  if (CtrFor(key.size()) == nullptr) {
    return Fail(fmt::format("crypto/aes: invalid key size {}", key.size()));
  }
  if (iv.size() != 16) {
    return Fail(fmt::format("crypto/cipher: IV length {} must equal block size", iv.size()));
  }
  auto c = std::make_unique<AesCtr>(key, iv);
  if (Error e = c->Init()) return Fail(e);
  return std::unique_ptr<StreamCipher>(std::move(c));
}

}  // namespace platform::crypto
