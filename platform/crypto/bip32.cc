/*
 * Derives BIP-32 private keys with libsecp256k1. A seed is hashed to 64 bytes, which
 * Bip32MasterFromDigest splits into the master key and chain code; Bip32Child then takes one step
 * down the tree per call, using the parent's chain code as the HMAC key. Each function returns a
 * new node and leaves its input unchanged, so a path is walked by feeding each result into the
 * next call.
 */
#include "platform/crypto/bip32.h"

#include <secp256k1.h>

#include <cstdlib>
#include <cstring>

#include "platform/crypto/hmac.h"
#include "platform/crypto/sha2.h"

namespace platform::crypto {
namespace {

using platform::error::Error;
using platform::error::Fail;
using platform::error::Result;

// One context for the process: libsecp256k1 contexts are read-only after creation and safe to
// share between threads.
const secp256k1_context* Bip32Context() {
  static const secp256k1_context* ctx = [] {
    secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    if (c == nullptr) std::abort();
    return c;
  }();
  return ctx;
}

const unsigned char* U(const std::array<uint8_t, 32>& a) { return a.data(); }

}  // namespace

const Error ErrBip32InvalidKey = Error::New("bip32: invalid private key");

// Returns an empty string if the library refuses the key; Bip32Child detects this by checking for
// 33 bytes.
std::string Bip32Key::PublicKey() const {
  secp256k1_pubkey pub;
  // key is valid by construction of every Bip32Key this layer hands out.
  if (secp256k1_ec_pubkey_create(Bip32Context(), &pub, U(key)) != 1) return {};
  std::string out(33, '\0');
  size_t len = out.size();
  secp256k1_ec_pubkey_serialize(Bip32Context(), reinterpret_cast<unsigned char*>(out.data()), &len,
                                &pub, SECP256K1_EC_COMPRESSED);
  return out;
}

// Hash bytes 34 42 19 3e, for example, give 0x3442193e.
uint32_t Bip32Key::Fingerprint() const {
  std::string h = Hash160(PublicKey());
  const auto* p = reinterpret_cast<const uint8_t*>(h.data());
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

Result<Bip32Key> Bip32MasterFromDigest(std::string_view digest) {
  if (digest.size() != 64) return Fail("bip32: master digest must have 64 bytes");
  Bip32Key k;
  std::memcpy(k.key.data(), digest.data(), 32);
  std::memcpy(k.chainCode.data(), digest.data() + 32, 32);
  // Accepts 1 to n-1 only, so a zero key or one at or above the group order never becomes a node.
  if (secp256k1_ec_seckey_verify(Bip32Context(), U(k.key)) != 1) {
    return Fail(
        Error::WithCause("bip32: master key: " + ErrBip32InvalidKey.Text(), ErrBip32InvalidKey));
  }
  return k;
}

Result<Bip32Key> Bip32Master(std::string_view seed) {
  return Bip32MasterFromDigest(HmacSha512("Bitcoin seed", seed));
}

Result<Bip32Key> Bip32Child(const Bip32Key& parent, uint32_t index) {
  std::string data;
  data.reserve(37);
  // Both branches yield 33 bytes: a zero byte and the private key, or the compressed public key.
  // With the index that makes the 37 reserved above.
  if (index >= kBip32Hardened) {
    data.push_back('\0');
    data.append(reinterpret_cast<const char*>(parent.key.data()), 32);
  } else {
    data = parent.PublicKey();
    if (data.size() != 33) return Fail(ErrBip32InvalidKey);
  }
  // Appends the index big-endian: 0x80000001 becomes 80 00 00 01.
  for (int shift = 24; shift >= 0; shift -= 8) data.push_back(static_cast<char>(index >> shift));
  std::string i = HmacSha512(
      std::string_view(reinterpret_cast<const char*>(parent.chainCode.data()), 32), data);

  Bip32Key child;
  // The tweak is added in place, so the child starts as a copy of the parent's key and ends as IL
  // + parent key mod n.
  child.key = parent.key;
  std::memcpy(child.chainCode.data(), i.data() + 32, 32);
  // tweak_add refuses an IL of n or more and a child key of 0, the cases the standard declares
  // invalid for a child.
  if (secp256k1_ec_seckey_tweak_add(Bip32Context(), child.key.data(),
                                    reinterpret_cast<const unsigned char*>(i.data())) != 1) {
    return Fail(
        Error::WithCause("bip32: child key: " + ErrBip32InvalidKey.Text(), ErrBip32InvalidKey));
  }
  child.depth = static_cast<uint8_t>(parent.depth + 1);
  child.childNumber = index;
  child.parentFingerprint = parent.Fingerprint();
  return child;
}

}  // namespace platform::crypto
