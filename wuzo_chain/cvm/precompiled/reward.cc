/*
 * Builds the call data that asks the reward contract to pay out or to change a role. Each builder
 * turns its arguments into ABI values, with chain addresses converted to machine addresses, and
 * hands them to one packing helper. That helper finds the method by name in the reward ABI, so
 * names and argument order here must agree with the ABI text.
 */
#include "wuzo_chain/cvm/precompiled/reward.h"

#include <string>

#include "wuzo_chain/cvm/abi/abi.h"
#include "wuzo_chain/cvm/common/cvmutils/tools.h"
#include "wuzo_chain/cvm/precompiled/reward_abi.h"

namespace wuzo_chain::cvm::precompiled {

namespace cu = common::cvmutils;
using abi::AbiValue;

namespace {

// A parse failure and a packing failure both come back as empty bytes, so callers have to check
// for empty before sending.
Bytes Pack(std::string_view method, const std::vector<AbiValue>& args) {
  auto a = abi::JSON(RewardABI);
  if (!a) return {};
  auto out = a->Pack(method, args);
  if (!out) return {};
  return std::move(*out);
}

AbiValue Machine(common::ChainSettings& settings, const AddressCoin& a) {
  return AbiValue::Address(cu::AddressCoinToAddress(settings, a));
}

}  // namespace

Bytes BuildDistributeInput(common::ChainSettings& settings, std::span<const AddressCoin> list,
                           uint64_t index, uint64_t totalReward) {
  std::vector<AbiValue> addrs;
  addrs.reserve(list.size());
  for (const AddressCoin& a : list) addrs.push_back(Machine(settings, a));
  // Addresses keep the order of the input list. FromUint64 carries the full unsigned range,
  // including values above the signed 64-bit maximum.
  return Pack("distribute", {AbiValue::List(AbiValue::Address(common::Address{}), std::move(addrs)),
                             AbiValue::Big(BigInt::FromUint64(index)),
                             AbiValue::Big(BigInt::FromUint64(totalReward))});
}

Bytes BuildAddCommunityInput(common::ChainSettings& settings, const AddressCoin& witness,
                             uint16_t rate, std::string_view name) {
  // A rate of 300 is 0x12c and goes out as 0x2c, which is 44.
  return Pack("addCommunity",
              {Machine(settings, witness), AbiValue::Uint8(static_cast<uint8_t>(rate & 0xff)),
               AbiValue::String(std::string(name))});
}

Bytes BuildAddVoteInput(common::ChainSettings& settings, const AddressCoin& community) {
  return Pack("addVote", {Machine(settings, community)});
}

Bytes BuildAddLightInput(std::string_view name) {
  return Pack("addLight", {AbiValue::String(std::string(name))});
}

// With no arguments the call data is just the four-byte method id.
Bytes BuildDelCommunity() { return Pack("delCommunity", {}); }

Bytes BuildDelVote(const BigInt& vote) { return Pack("delVote", {AbiValue::Big(vote)}); }

Bytes BuildDelLight() { return Pack("delLight", {}); }

}  // namespace wuzo_chain::cvm::precompiled
