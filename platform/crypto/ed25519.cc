#include "platform/crypto/ed25519.h"

#include <sodium.h>

#include <cstdlib>

namespace platform::crypto {
namespace {

// Every entry point starts the library once; sodium_init only fails when the system has no
// usable randomness source, which none of these operations needs but the library insists on.
void Ed25519Ready() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();
}

}  // namespace

Ed25519KeyPair Ed25519FromSeed(std::span<const uint8_t, kEd25519SeedSize> seed) {
  Ed25519Ready();
  Ed25519KeyPair kp;
  crypto_sign_seed_keypair(kp.publicKey.data(), kp.privateKey.data(), seed.data());
  return kp;
}

std::array<uint8_t, kEd25519SignatureSize> Ed25519Sign(
    std::span<const uint8_t, kEd25519PrivateKeySize> privateKey, std::span<const uint8_t> message) {
  Ed25519Ready();
  std::array<uint8_t, kEd25519SignatureSize> sig{};
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), privateKey.data());
  return sig;
}

bool Ed25519Verify(std::span<const uint8_t> publicKey, std::span<const uint8_t> message,
                   std::span<const uint8_t> signature) {
  if (publicKey.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize) {
    return false;
  }
  Ed25519Ready();
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                     publicKey.data()) == 0;
}

std::array<uint8_t, kX25519KeySize> X25519Base(std::span<const uint8_t, kX25519KeySize> scalar) {
  Ed25519Ready();
  std::array<uint8_t, kX25519KeySize> out{};
  crypto_scalarmult_curve25519_base(out.data(), scalar.data());
  return out;
}

}  // namespace platform::crypto
