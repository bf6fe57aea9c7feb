/*
 * Implements the Aead interface with libcrypto's AES-GCM for 16-byte nonces and 16-byte tags.
 * NewAesGcm16 admits a key only if GcmFor knows its length, so later calls can choose their cipher
 * from the stored key's size. Seal and Open both begin with Start, which checks sizes, sets up a
 * new context and feeds in the additional data; they then process the body and produce or check
 * the tag. The key is the object's only state, as each call owns its context.
 */
#include <fmt/format.h>
#include <openssl/evp.h>

#include <climits>
#include <memory>
#include <vector>

#include "platform/crypto/cipher.h"
#include "platform/crypto/openssl_error.h"

namespace platform::crypto {
namespace {

using platform::error::Fail;
using platform::error::Result;

constexpr size_t kNonce = 16, kTag = 16;

using Ctx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// nullptr marks an unsupported key length, which the factory turns into an error.
const EVP_CIPHER* GcmFor(size_t keyLen) {
  switch (keyLen) {
    case 16:
      return EVP_aes_128_gcm();
    case 24:
      return EVP_aes_192_gcm();
    case 32:
      return EVP_aes_256_gcm();
    default:
      return nullptr;
  }
}

class AesGcm16 : public Aead {
 public:
  explicit AesGcm16(std::span<const uint8_t> key) : key_(key.begin(), key.end()) {}
  // OPENSSL_cleanse is not optimised away, as a plain memset just before the memory is freed could
  // be.
  ~AesGcm16() override { OPENSSL_cleanse(key_.data(), key_.size()); }

  size_t NonceSize() const override { return kNonce; }
  size_t Overhead() const override { return kTag; }

  Result<std::string> Seal(std::span<const uint8_t> nonce, std::span<const uint8_t> plain,
                           std::span<const uint8_t> aad) const override {
    auto ctx = Start(nonce, true, plain.size(), aad);
    if (!ctx) return Fail(ctx.error());
    // GCM adds no padding, so 50 plaintext bytes give 66 here, with the tag at offset 50.
    std::string out(plain.size() + kTag, '\0');
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    int n = 0, tail = 0;
    // Empty plaintext skips the update and still gets a tag. The tag exists only after the final
    // call, so it is fetched last.
    if ((!plain.empty() &&
         EVP_EncryptUpdate(ctx->get(), o, &n, plain.data(), static_cast<int>(plain.size())) != 1) ||
        EVP_EncryptFinal_ex(ctx->get(), o + n, &tail) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_GET_TAG, kTag, o + plain.size()) != 1) {
      return Fail(OpenSslError("aes-gcm"));
    }
    return out;
  }

  Result<std::string> Open(std::span<const uint8_t> nonce, std::span<const uint8_t> sealed,
                           std::span<const uint8_t> aad) const override {
    // Without this check the subtraction below would wrap. Exactly 16 bytes is a valid sealed
    // empty message, with len 0.
    if (sealed.size() < kTag) return Fail("aes-gcm: message authentication failed");
    size_t len = sealed.size() - kTag;
    auto ctx = Start(nonce, false, len, aad);
    if (!ctx) return Fail(ctx.error());
    std::string out(len, '\0');
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    // The ctrl call takes a non-const pointer, hence a copy of the last 16 bytes.
    std::vector<uint8_t> tag(sealed.begin() + static_cast<ptrdiff_t>(len), sealed.end());
    int n = 0, tail = 0;
    if (len > 0 &&
        EVP_DecryptUpdate(ctx->get(), o, &n, sealed.data(), static_cast<int>(len)) != 1) {
      return Fail(OpenSslError("aes-gcm"));
    }
    // The expected tag must be set before the final call, which does the comparison. Until that
    // succeeds, out holds unauthenticated plaintext, so it is wiped on failure.
    if (EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_SET_TAG, kTag, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx->get(), o + n, &tail) != 1) {
      OPENSSL_cleanse(out.data(), out.size());
      (void)OpenSslError("aes-gcm");  // empties the queue
      return Fail("aes-gcm: message authentication failed");
    }
    return out;
  }

 private:
  Result<Ctx> Start(std::span<const uint8_t> nonce, bool enc, size_t len,
                    std::span<const uint8_t> aad) const {
    if (nonce.size() != kNonce) {
      return Fail(fmt::format("aes-gcm: nonce of {} bytes, want {}", nonce.size(), kNonce));
    }
    // The EVP calls take int lengths; this bound keeps the casts from overflowing.
    if (len > INT_MAX || aad.size() > INT_MAX) return Fail("aes-gcm: message too large");
    Ctx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int n = 0;
    // The order matters: the cipher is chosen first, then the nonce length is raised from GCM's
    // default of 12, and only then are key and nonce loaded, so that all 16 nonce bytes are read.
    // Additional data goes in with a null output, before any body bytes.
    if (ctx == nullptr ||
        EVP_CipherInit_ex(ctx.get(), GcmFor(key_.size()), nullptr, nullptr, nullptr, enc) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr) != 1 ||
        EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key_.data(), nonce.data(), enc) != 1 ||
        (!aad.empty() &&
         EVP_CipherUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1)) {
      return Fail(OpenSslError("aes-gcm"));
    }
    return ctx;
  }

  std::vector<uint8_t> key_;
};

}  // namespace

Result<std::unique_ptr<Aead>> NewAesGcm16(std::span<const uint8_t> key) {
  if (GcmFor(key.size()) == nullptr) {
    return Fail(fmt::format("crypto/aes: invalid key size {}", key.size()));
  }
  return std::make_unique<AesGcm16>(key);
}

}  // namespace platform::crypto
