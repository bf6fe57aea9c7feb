/*
 * Signs and verifies with libsodium's detached Ed25519 calls. Both functions check buffer sizes
 * and library start-up before passing pointers on, because libsodium reads fixed lengths from keys
 * and signatures. Signing rebuilds the key pair from the seed half of the private key and goes on
 * only if the stored public half agrees.
 */
#include "wuzoim/protos/ed25519.h"

#include <sodium.h>

#include <cstdint>

namespace wuzoim::protos {
namespace {

const uint8_t* Bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

bool SodiumReady() {
  // sodium_init gives 1 when the library is already initialised, so only a negative result is a
  // failure. The static keeps the first outcome for later calls.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

platform::error::Result<std::string> Ed25519Sign(std::string_view message,
                                                 std::string_view privateKey) {
  if (!SodiumReady()) return platform::error::Fail("ed25519: library initialisation failed");
  if (privateKey.size() != crypto_sign_SECRETKEYBYTES) {
    return platform::error::Fail("ed25519: private key is not 64 bytes");
  }
  // The signature mixes in the public half as stored; one that does not match the seed would
  // give signatures nobody can verify.
  uint8_t pk[crypto_sign_PUBLICKEYBYTES];
  uint8_t sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, Bytes(privateKey));
  const bool matches = sodium_memcmp(pk, Bytes(privateKey) + crypto_sign_SEEDBYTES, sizeof pk) == 0;
  if (!matches) {
    // The rebuilt secret key is wiped on both ways out once it exists; a new return below the key
    // derivation needs the same.
    sodium_memzero(sk, sizeof sk);
    return platform::error::Fail("ed25519: private key does not match its public key");
  }
  std::string sig(crypto_sign_BYTES, '\0');
  // The length output may be null since a detached signature always fills crypto_sign_BYTES.
  crypto_sign_detached(reinterpret_cast<uint8_t*>(sig.data()), nullptr, Bytes(message),
                       message.size(), sk);
  sodium_memzero(sk, sizeof sk);
  return sig;
}

bool Ed25519Verify(std::string_view publicKey, std::string_view message,
                   std::string_view signature) {
  if (publicKey.size() != crypto_sign_PUBLICKEYBYTES || signature.size() != crypto_sign_BYTES) {
    return false;
  }
  if (!SodiumReady()) return false;
  return crypto_sign_verify_detached(Bytes(signature), Bytes(message), message.size(),
                                     Bytes(publicKey)) == 0;
}

}  // namespace wuzoim::protos
