/*
 * Derives Ed25519 keys by chaining HMAC-SHA512. Each 64-byte output is split into a key and a
 * chain code, first for the seed and then for each path level, where the parent's chain code keys
 * the next HMAC. The path is parsed while deriving, and a malformed level ends it with an error
 * instead of a partial key.
 */
#include "platform/crypto/slip10.h"

#include <charconv>
#include <cstring>
#include <string>

#include "platform/crypto/hmac.h"

namespace platform::crypto {
namespace {

Slip10Key Split(const std::string& i) {
  Slip10Key k;
  std::memcpy(k.key.data(), i.data(), 32);
  std::memcpy(k.chainCode.data(), i.data() + 32, 32);
  return k;
}

}  // namespace

Slip10Key Slip10Ed25519Master(std::string_view seed) {
  return Split(HmacSha512("ed25519 seed", seed));
}

Slip10Key Slip10Ed25519Child(const Slip10Key& parent, uint32_t index) {
  index |= 0x80000000u;
  // The HMAC input is 37 bytes: a zero byte, the parent key, and the hardened index in big-endian
  // order, so index 1 ends in 80 00 00 01.
  std::string data(1, '\0');
  data.append(reinterpret_cast<const char*>(parent.key.data()), 32);
  for (int shift = 24; shift >= 0; shift -= 8) data.push_back(static_cast<char>(index >> shift));
  return Split(HmacSha512(
      std::string_view(reinterpret_cast<const char*>(parent.chainCode.data()), 32), data));
}

platform::error::Result<Slip10Key> Slip10Ed25519Derive(std::string_view seed,
                                                       std::string_view path) {
  using platform::error::Fail;
  if (path.empty() || path[0] != 'm') return Fail("slip10: path must begin with m");
  Slip10Key k = Slip10Ed25519Master(seed);
  path.remove_prefix(1);
  while (!path.empty()) {
    if (path[0] != '/') return Fail("slip10: invalid path");
    path.remove_prefix(1);
    uint32_t index = 0;
    // Parsing stops at the first non-digit: for "44'/0'" index is 44 and used is 2, where the
    // quote must stand.
    auto [p, ec] = std::from_chars(path.data(), path.data() + path.size(), index);
    const size_t used = static_cast<size_t>(p - path.data());
    if (ec != std::errc() || used == 0 || index >= 0x80000000u) {
      return Fail("slip10: invalid path index");
    }
    if (used >= path.size() || path[used] != '\'') {
      return Fail("slip10: only hardened levels are possible with ed25519");
    }
    path.remove_prefix(used + 1);
    k = Slip10Ed25519Child(k, index);
  }
  return k;
}

}  // namespace platform::crypto
