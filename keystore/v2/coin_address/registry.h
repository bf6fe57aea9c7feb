#pragma once

// The coin registry: coin name to coin type and to the builder of that coin's keys and addresses.
// Filled at start-up, read-only afterwards.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "keystore/v2/coin_address/address_interface.h"

namespace keystore::v2::coin_address {

// Coin types carry the hardened bit on their SLIP-44 number.
inline constexpr uint32_t kCoinTypeHardened = 0x80000000u;

// A second registration of a name replaces its type and builder. builder is never empty.
void RegisterCoinTypeAddress(std::string_view coinName, uint32_t coinType,
                             std::shared_ptr<const CoinTypeAddressFactoryInterface> builder);

// No builder for a name not registered.
std::shared_ptr<const CoinTypeAddressFactoryInterface> GetCoinTypeFactory(
    std::string_view coinName);

// 0 for a name not registered.
uint32_t GetCoinType(std::string_view coinName);

// The own coin: (coinType_coin, coinName_custom).
std::pair<uint32_t, std::string> GetCoinTypeCustom();
// Its key-agreement variant.
uint32_t GetCoinTypeCustomDH();
std::string GetCoinNameCustomDH();

}  // namespace keystore::v2::coin_address
