#pragma once

// Call data for the reward system contract's write methods: the method id and the encoded
// arguments. A packing failure gives empty call data.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "keystore/v2/coin_address/address_coin.h"
#include "platform/bigint/bigint.h"
#include "wuzo_chain/cvm/common/chain_settings.h"

namespace wuzo_chain::cvm::precompiled {

using keystore::v2::coin_address::AddressCoin;
using platform::bigint::BigInt;
using Bytes = std::vector<uint8_t>;

Bytes BuildDistributeInput(common::ChainSettings& settings, std::span<const AddressCoin> list,
                           uint64_t index, uint64_t totalReward);
// Only the low 8 bits of rate are sent.
Bytes BuildAddCommunityInput(common::ChainSettings& settings, const AddressCoin& witness,
                             uint16_t rate, std::string_view name);
Bytes BuildAddVoteInput(common::ChainSettings& settings, const AddressCoin& community);
Bytes BuildAddLightInput(std::string_view name);
Bytes BuildDelCommunity();
Bytes BuildDelVote(const BigInt& vote);
Bytes BuildDelLight();

}  // namespace wuzo_chain::cvm::precompiled
