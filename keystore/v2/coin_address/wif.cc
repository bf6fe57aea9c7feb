/*
 * Builds and reads raw WIF private keys and defines the network sets that supply their version
 * byte. CreateWIF and ParseWIF share Check, which covers everything before the last four bytes.
 * ParseWIF tests length, check and version in that order, then extracts the key and reduces it.
 * Turning the bytes into Base58 is left to the caller.
 */
#include "keystore/v2/coin_address/wif.h"

#include <fmt/format.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

namespace keystore::v2::coin_address {

const Params BTCParams{"mainnet", 0x00, 0x05, 0x80, "bc"};
const Params BTCTestnetParams{"testnet3", 0x6F, 0xC4, 0xEF, "tb"};
const Params LTCParams{"mainnet", 0x30, 0x32, 0xB0, "ltc"};
const Params DOGEParams{"mainnet", 0x1E, 0x16, 0x9E, "bc"};
const Params DASHParams{"mainnet", 0x4C, 0x10, 0xCC, "bc"};
const Params BCHParams{"mainnet", 0x00, 0x05, 0x80, "bc"};
const Params QTUMParams{"mainnet", 0x3A, 0x32, 0x80, "bc"};
const Params USDTParams{"mainnet", 0x00, 0x05, 0x80, "bc"};

namespace {

// Writes the first four bytes of the double SHA-256 of b.
void Check(std::span<const uint8_t> b, uint8_t out[4]) {
  uint8_t h[SHA256_DIGEST_LENGTH];
  SHA256(b.data(), b.size(), h);
  SHA256(h, sizeof h, h);
  std::memcpy(out, h, 4);
}

// The secp256k1 group order, big-endian.
constexpr PrivateKey kOrder = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                               0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xBA, 0xAE, 0xDC, 0xE6, 0xAF, 0x48,
                               0xA0, 0x3B, 0xBF, 0xD2, 0x5E, 0x8C, 0xD0, 0x36, 0x41, 0x41};

// A 256-bit number is below twice the order, so one subtraction reduces it.
void ReduceModOrder(PrivateKey& k) {
  // Both numbers are big-endian and equally long, so byte order is numeric order. A key equal to
  // the order goes on and becomes 0.
  if (std::lexicographical_compare(k.begin(), k.end(), kOrder.begin(), kOrder.end())) return;
  int borrow = 0;
  for (int i = 31; i >= 0; --i) {
    // Works from the lowest byte up: 0x00 - 0x41 is -65, stored as 191 with 1 borrowed from the
    // next byte.
    const int d = int{k[i]} - kOrder[i] - borrow;
    borrow = d < 0;
    k[i] = static_cast<uint8_t>(d + (borrow ? 256 : 0));
  }
}

}  // namespace

std::vector<uint8_t> CreateWIF(const PrivateKey& privKey, const Params& net, bool compress) {
  std::vector<uint8_t> out;
  // 1 version byte, 32 key bytes, 1 flag and 4 check bytes.
  out.reserve(38);
  out.push_back(net.PrivateKeyID);
  out.insert(out.end(), privKey.begin(), privKey.end());
  if (compress) out.push_back(0x01);
  uint8_t c[4];
  Check(out, c);
  out.insert(out.end(), c, c + 4);
  return out;
}

platform::error::Result<ParsedWIF> ParseWIF(std::span<const uint8_t> wif) {
  // 37 is 1 + 32 + 4. The bound also keeps the reads of wif[33] and of the check in range, and
  // leaves at least 32 key bytes.
  if (wif.size() < 37) return platform::error::Fail("invalid WIF length");
  uint8_t c[4];
  Check(wif.first(wif.size() - 4), c);
  if (std::memcmp(c, wif.data() + wif.size() - 4, 4) != 0) {
    return platform::error::Fail("checksum mismatch");
  }
  ParsedWIF out;
  // The order decides between sets that share 0x80: a key written with BCHParams comes back with
  // BTCParams.
  for (const Params* p : {&BTCParams, &BTCTestnetParams, &LTCParams, &DOGEParams, &DASHParams,
                          &BCHParams, &QTUMParams, &USDTParams}) {
    if (p->PrivateKeyID == wif[0]) {
      out.net = p;
      break;
    }
  }
  if (out.net == nullptr) {
    return platform::error::Fail(fmt::format("unknown version byte: {:x}", wif[0]));
  }
  std::span<const uint8_t> key;
  if (wif.size() == 38 && wif[33] == 0x01) {
    out.compressed = true;
    key = wif.subspan(1, 32);
  } else {
    // Without the version byte and the check, 37 bytes leave 32 and 40 leave 35; the excess is cut
    // off below.
    key = wif.subspan(1, wif.size() - 5);
  }
  if (key.size() > 32) key = key.first(32);
  std::copy(key.begin(), key.end(), out.key.end() - key.size());
  ReduceModOrder(out.key);
  if (std::all_of(out.key.begin(), out.key.end(), [](uint8_t b) { return b == 0; })) {
    return platform::error::Fail("invalid private key");
  }
  return out;
}

}  // namespace keystore::v2::coin_address
