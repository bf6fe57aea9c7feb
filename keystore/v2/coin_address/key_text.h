#pragma once

// Text forms of private and public key bytes per coin name, for export and import.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

namespace keystore::v2::coin_address {

// Base58 for the WIF and Solana keys, "0x" and lower-case hex for the account-model coins and the
// own coin; the empty text for any other name.
std::string CoinTypeAddressPrkBytesToString(std::span<const uint8_t> b, std::string_view coinName);

// The inverse. A Base58 text with a character outside the alphabet gives no bytes and no error;
// a name outside the table is an error.
platform::error::Result<std::vector<uint8_t>> CoinTypeAddressPrkStringToBytes(
    std::string_view s, std::string_view coinName);

// "0x" and lower-case hex, whatever the name.
std::string CoinTypeAddressPukBytesToString(std::span<const uint8_t> b, std::string_view coinName);

// Hex with an optional "0x"/"0X" in front; an odd count of digits reads as if led by "0". A
// wrong character is named by its position only: the text may be a private key.
platform::error::Result<std::vector<uint8_t>> Hex2Bytes(std::string_view s);

}  // namespace keystore::v2::coin_address
