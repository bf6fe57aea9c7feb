#pragma once

// The version-1 own-coin address and decryption, kept to rebuild old keystores' addresses.

#include <span>
#include <string>
#include <string_view>

#include "keystore/secret/secret.h"
#include "keystore/v2/coin_address/address_coin.h"
#include "platform/error/error.h"

namespace keystore::v1::crypto {

// The same bytes as the short form of today's addresses.
using AddressCoin = v2::coin_address::AddressCoin;

AddressCoin BuildAddr(std::string_view pre, std::span<const uint8_t> pubKey);

// AES-CBC with a 16-byte iv. The padding must be whole, as at rest today: its only input is the
// copy the conversion has just encrypted itself.
platform::error::Result<secret::Secret> DecryptCBC(std::string_view ciphertext,
                                                   std::string_view key, std::string_view iv);

}  // namespace keystore::v1::crypto
