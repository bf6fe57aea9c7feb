#pragma once

// The Bitcoin-style network parameter sets the Bitcoin-family builders read, and raw WIF private
// keys: version byte, 32-byte key, an optional compression flag and a 4-byte check.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/error/error.h"

namespace keystore::v2::coin_address {

struct Params {
  std::string Name;
  uint8_t PubKeyHashAddrID;
  uint8_t ScriptHashAddrID;
  uint8_t PrivateKeyID;  // the WIF version
  std::string Bech32HRPSegwit;
};

extern const Params BTCParams;
extern const Params BTCTestnetParams;
extern const Params LTCParams;
extern const Params DOGEParams;
extern const Params DASHParams;
extern const Params BCHParams;
extern const Params QTUMParams;
extern const Params USDTParams;

// A secp256k1 private key, big-endian.
using PrivateKey = std::array<uint8_t, 32>;

// 38 bytes when compressed, 37 when not.
std::vector<uint8_t> CreateWIF(const PrivateKey& privKey, const Params& net, bool compress);

struct ParsedWIF {
  PrivateKey key{};
  const Params* net = nullptr;  // one of the sets above
  bool compressed = false;
};

// The key is reduced modulo the group order; a key that reduces to 0 has no public key and is
// refused.
platform::error::Result<ParsedWIF> ParseWIF(std::span<const uint8_t> wif);

}  // namespace keystore::v2::coin_address
