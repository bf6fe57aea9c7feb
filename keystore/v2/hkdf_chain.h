#pragma once

// The key chain that derives a keystore's network and key-agreement keys from its seed: HKDF-SHA256
// read in 64-byte blocks, each block a key and a chain code of 32 bytes.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "keystore/secret/secret.h"
#include "keystore/v2/coin_address/custom_keys.h"
#include "platform/error/error.h"

namespace keystore::v2 {

// 32 bytes; a network or key-agreement key.
using Key = coin_address::Key;
using KeyPair = coin_address::KeyPair;

// 64 lower-case hex digits.
std::string String(const Key& k);

struct ChainKey {
  Key key{};
  Key chainCode{};
};

// An HKDF output that ended before a whole block.
extern const platform::error::Error ErrHkdfChainRead;

// The first 64 output bytes of HKDF(seed, salt), no info.
platform::error::Result<ChainKey> BuildKeyBySeed(std::string_view seed, std::string_view salt);

// Block number index of HKDF(master, salt), no info, counting from 1; index 0 gives zeros, an
// index above 100 the V3 form.
platform::error::Result<ChainKey> HkdfChainCodeNew(std::string_view master, std::string_view salt,
                                                   uint64_t index);

// The first 64 output bytes of HKDF(master, salt), info the index as 8 bytes little-endian.
platform::error::Result<ChainKey> HkdfChainCodeNewV3(std::string_view master, std::string_view salt,
                                                     uint64_t index);

// The key of block index of a keystore's chain, which starts from its seed under the fixed salt:
// the network key's Ed25519 seed at 1, the key-agreement key at 2.
platform::error::Result<secret::Secret> ChainKeyOf(std::string_view seed, uint64_t index);

}  // namespace keystore::v2
