#pragma once

// What the chain node signs and builds addresses with.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "keystore/v2/coin_address/address_coin.h"

namespace keystore::adapter::crypto {

using AddressCoin = v2::coin_address::AddressCoin;

// The 64-byte Ed25519 signature of content, unhashed. A key that is not 64 bytes (seed ‖ public
// key) signs nothing: the result is empty.
std::vector<uint8_t> Sign(std::span<const uint8_t> prk, std::span<const uint8_t> content);

// The own coin's address of pubKey under prefix pre, by the key store's own rule; every node
// gives the same bytes for the same prefix and key.
AddressCoin BuildAddr(std::string_view pre, std::span<const uint8_t> pubKey);

}  // namespace keystore::adapter::crypto
