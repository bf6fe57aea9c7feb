/*
 * Derives, converts and tweaks secp256k1 public keys with libsecp256k1, and reduces scalars modulo
 * the group order with plain byte arithmetic. Key bytes are parsed into the library's own structs,
 * worked on there and serialised again, with one shared context behind the calls. Bad input comes
 * back as a failed Result, while failing to create the context aborts.
 */
#include "platform/crypto/secp256k1_keys.h"

#include <secp256k1.h>
#include <secp256k1_extrakeys.h>

#include <algorithm>
#include <cstdlib>

namespace platform::crypto {
namespace {

using platform::error::Fail;
using platform::error::Result;

const secp256k1_context* Context() {
  // The static is initialised once even if threads race to the first call, and the context is
  // never destroyed, so it stays usable during shutdown.
  static const secp256k1_context* ctx = [] {
    secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    if (c == nullptr) std::abort();
    return c;
  }();
  return ctx;
}

// The group order n, big-endian, so that comparing bytes from the front compares the numbers.
constexpr Scalar32 kOrder = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                             0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xBA, 0xAE, 0xDC, 0xE6, 0xAF, 0x48,
                             0xA0, 0x3B, 0xBF, 0xD2, 0x5E, 0x8C, 0xD0, 0x36, 0x41, 0x41};

std::string Serialize(const secp256k1_pubkey& pub, bool compressed) {
  std::string out(compressed ? 33 : 65, '\0');
  // The library reads len as the room available, so it must hold the full 33 or 65 before the
  // call.
  size_t len = out.size();
  secp256k1_ec_pubkey_serialize(Context(), reinterpret_cast<unsigned char*>(out.data()), &len, &pub,
                                compressed ? SECP256K1_EC_COMPRESSED : SECP256K1_EC_UNCOMPRESSED);
  return out;
}

Result<secp256k1_pubkey> Parse(std::span<const uint8_t> publicKey) {
  secp256k1_pubkey pub;
  // An empty span may carry a null pointer, which the library treats as a misuse and by default
  // answers by aborting.
  if (publicKey.empty() ||
      secp256k1_ec_pubkey_parse(Context(), &pub, publicKey.data(), publicKey.size()) != 1) {
    return Fail("secp256k1: invalid public key");
  }
  return pub;
}

}  // namespace

Scalar32 Secp256k1ReduceScalar(std::span<const uint8_t> bytes) {
  Scalar32 k{};
  if (bytes.size() > 32) bytes = bytes.first(32);
  // Short input is aligned to the right as a big-endian number: ab c0 fills the last two bytes and
  // the rest stay zero.
  std::copy(bytes.begin(), bytes.end(), k.end() - bytes.size());
  // Below 2^256 < 2n, so one subtraction reduces.
  if (std::lexicographical_compare(k.begin(), k.end(), kOrder.begin(), kOrder.end())) return k;
  // k is at least n here. The subtraction runs from the last byte, the least significant, and k =
  // n gives 0.
  int borrow = 0;
  for (int i = 31; i >= 0; --i) {
    const int d = int{k[i]} - kOrder[i] - borrow;
    borrow = d < 0;
    // A negative difference wraps and borrows from the next byte: 0x00 - 0x41 is -65, stored as
    // 191.
    k[i] = static_cast<uint8_t>(d + (borrow ? 256 : 0));
  }
  return k;
}

Result<std::string> Secp256k1PublicKey(std::span<const uint8_t> privateKey, bool compressed) {
  if (privateKey.size() != 32) return Fail("secp256k1: private key must be 32 bytes");
  secp256k1_pubkey pub;
  // Zero and values of n or more fail here.
  if (secp256k1_ec_pubkey_create(Context(), &pub, privateKey.data()) != 1) {
    return Fail("secp256k1: invalid private key");
  }
  return Serialize(pub, compressed);
}

Result<std::string> Secp256k1ParsePublicKey(std::span<const uint8_t> publicKey, bool compressed) {
  auto pub = Parse(publicKey);
  if (!pub) return Fail(pub.error());
  return Serialize(*pub, compressed);
}

Result<Scalar32> Secp256k1XOnly(std::span<const uint8_t> publicKey) {
  auto pub = Parse(publicKey);
  if (!pub) return Fail(pub.error());
  secp256k1_xonly_pubkey x;
  // The null argument discards the parity of y, since the result carries x alone.
  if (secp256k1_xonly_pubkey_from_pubkey(Context(), &x, nullptr, &*pub) != 1) {
    return Fail("secp256k1: invalid public key");
  }
  Scalar32 out;
  secp256k1_xonly_pubkey_serialize(Context(), out.data(), &x);
  return out;
}

Result<Scalar32> Secp256k1XOnlyTweakAdd(const Scalar32& xOnly, const Scalar32& tweak) {
  secp256k1_xonly_pubkey x;
  if (secp256k1_xonly_pubkey_parse(Context(), &x, xOnly.data()) != 1) {
    return Fail("secp256k1: invalid x-only public key");
  }
  secp256k1_pubkey q;
  // q is the point with this x and an even y, plus tweak times the generator. A tweak of n or more
  // also fails here.
  if (secp256k1_xonly_pubkey_tweak_add(Context(), &q, &x, tweak.data()) != 1) {
    return Fail("secp256k1: tweaked key is the point at infinity");
  }
  secp256k1_xonly_pubkey qx;
  if (secp256k1_xonly_pubkey_from_pubkey(Context(), &qx, nullptr, &q) != 1) {
    return Fail("secp256k1: tweaked key is the point at infinity");
  }
  Scalar32 out;
  secp256k1_xonly_pubkey_serialize(Context(), out.data(), &qx);
  return out;
}

}  // namespace platform::crypto
