#pragma once

// Token transfers in contract call data.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "keystore/v2/coin_address/address_coin.h"
#include "platform/bigint/bigint.h"
#include "wuzo_chain/cvm/common/chain_settings.h"

namespace wuzo_chain::cvm::precompiled {

struct Erc20Transfer {
  uint64_t txClass = 0;  // the contract class for a transfer, else 0
  keystore::v2::coin_address::AddressCoin to;
  uint64_t amount = 0;  // the amount's low 64 bits
};

// A payload of at least 8 bytes calling transfer or transferFrom.
bool IsErc20Transfer(std::span<const uint8_t> payload);
// The recipient and amount of a transfer or transferFrom payload; a payload that is none, or
// whose arguments do not decode, gives the empty result.
Erc20Transfer UnpackErc20Payload(common::ChainSettings& settings, std::span<const uint8_t> payload);
// transfer(to, amount) for a recipient given as address text; text that does not parse sends to
// the zero address. A packing failure gives empty call data.
std::vector<uint8_t> BuildErc20TransferBigInput(common::ChainSettings& settings,
                                                std::string_view to,
                                                const platform::bigint::BigInt& amount);

}  // namespace wuzo_chain::cvm::precompiled
