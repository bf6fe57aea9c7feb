#pragma once

// What a contract transaction's payload asks of the reward contract. A payload with a known
// method id whose arguments do not decode counts as not recognised.

#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "keystore/v2/coin_address/address_coin.h"
#include "platform/bigint/bigint.h"
#include "wuzo_chain/cvm/abi/value.h"
#include "wuzo_chain/cvm/common/chain_settings.h"

namespace wuzo_chain::cvm::precompiled {

using keystore::v2::coin_address::AddressCoin;
using platform::bigint::BigInt;

inline constexpr uint16_t VOTE_TYPE_community = 1;
inline constexpr uint16_t VOTE_TYPE_vote = 2;
inline constexpr uint16_t VOTE_TYPE_light = 3;

struct RolePayload {
  uint16_t voteType = 0;  // 0: no role call
  AddressCoin addr;       // empty unless the method names one
  BigInt amount;          // UnpackPayloadForCheck only
  bool isAdd = false;
};

// Decodes arguments only for addCommunity and addVote.
RolePayload UnpackPayloadV1(common::ChainSettings& settings, std::span<const uint8_t> payload);
// Also decodes the amount of delVote; deposits are the node parameters of their role.
RolePayload UnpackPayloadForCheck(common::ChainSettings& settings,
                                  std::span<const uint8_t> payload);
// ("4afe2f80", the rate as uint8), ("9351f4f2", the amount's low 64 bits as uint64), or
// ("", the signed integer 0).
std::pair<std::string, abi::AbiValue> UnpackReward(std::span<const uint8_t> payload);

}  // namespace wuzo_chain::cvm::precompiled
