/*
 * Classifies call data sent to the reward contract by its first four bytes, written as hex text.
 * Role calls pass through one shared routine whose flag decides whether amounts are filled in, and
 * the two public classifiers differ only in that flag. A separate entry point extracts the number
 * carried by setRate or delVote. Arguments are decoded through the reward ABI, and only where a
 * result depends on them.
 */
#include "wuzo_chain/cvm/precompiled/reward_payload.h"

#include <optional>
#include <vector>

#include "wuzo_chain/config/params.h"
#include "wuzo_chain/cvm/abi/abi.h"
#include "wuzo_chain/cvm/common/cvmutils/tools.h"
#include "wuzo_chain/cvm/precompiled/reward_abi.h"

namespace wuzo_chain::cvm::precompiled {

namespace cu = common::cvmutils;
using abi::AbiValue;

namespace {

std::string MethodIdText(std::span<const uint8_t> payload) {
  static const char* d = "0123456789abcdef";
  std::string s;
  // The minimum keeps first() within a payload shorter than four bytes. Such a payload then gives
  // an empty id, which matches no method.
  for (uint8_t c : payload.first(std::min<size_t>(4, payload.size()))) s += {d[c >> 4], d[c & 15]};
  return payload.size() < 4 ? std::string() : s;
}

// The decoded inputs of the method, or none when they do not decode.
std::optional<std::vector<AbiValue>> Args(std::string_view method,
                                          std::span<const uint8_t> payload) {
  auto a = abi::JSON(RewardABI);
  if (!a) return std::nullopt;
  auto it = a->Methods.find(std::string(method));
  if (it == a->Methods.end()) return std::nullopt;
  // Needs at least four bytes. Callers get here only after a full method id has matched, which
  // guarantees that.
  auto v = it->second.Inputs.Unpack(payload.subspan(4));
  // Refusing an empty list lets callers read element 0 without a check of their own.
  if (!v || v->empty()) return std::nullopt;
  return std::move(*v);
}

std::optional<AddressCoin> FirstAddress(common::ChainSettings& settings, std::string_view method,
                                        std::span<const uint8_t> payload) {
  auto args = Args(method, payload);
  if (!args || (*args)[0].bytes().size() != cu::AddressLength) return std::nullopt;
  return cu::AddressToAddressCoin(settings, (*args)[0].bytes());
}

// Starts from a default result, so an unknown id falls through with vote type 0. A failed decode
// returns that same empty result.
RolePayload Unpack(common::ChainSettings& settings, std::span<const uint8_t> payload,
                   bool forCheck) {
  const std::string id = MethodIdText(payload);
  RolePayload r;
  if (id == "5d7871ba" || id == "6cea0e46") {
    const bool community = id == "5d7871ba";
    auto addr = FirstAddress(settings, community ? "addCommunity" : "addVote", payload);
    if (!addr) return {};
    r = {community ? VOTE_TYPE_community : VOTE_TYPE_vote, std::move(*addr),
         BigInt(community ? static_cast<int64_t>(config::Mining_vote) : 0), true};
  } else if (id == "c9fd650d") {
    // The name argument isn't decoded, so the id alone settles this case.
    r = {VOTE_TYPE_light, {}, BigInt(static_cast<int64_t>(config::Mining_light_min)), true};
  } else if (id == "d8593433") {
    r = {VOTE_TYPE_community, {}, BigInt(static_cast<int64_t>(config::Mining_vote)), false};
  } else if (id == "9351f4f2") {
    r = {VOTE_TYPE_vote, {}, BigInt(0), false};
    // Without the flag the argument is left alone, so a delVote payload cut off after its id still
    // counts as a withdrawal.
    if (forCheck) {
      auto args = Args("delVote", payload);
      if (!args) return {};
      r.amount = (*args)[0].big();
    }
  } else if (id == "9fe8326a") {
    r = {VOTE_TYPE_light, {}, BigInt(static_cast<int64_t>(config::Mining_light_min)), false};
  }
  // The branches above set role deposits whatever the flag says; this clears them for the caller
  // that doesn't want amounts.
  if (!forCheck) r.amount = BigInt(0);
  return r;
}

}  // namespace

RolePayload UnpackPayloadV1(common::ChainSettings& settings, std::span<const uint8_t> payload) {
  return Unpack(settings, payload, false);
}

RolePayload UnpackPayloadForCheck(common::ChainSettings& settings,
                                  std::span<const uint8_t> payload) {
  return Unpack(settings, payload, true);
}

// If the arguments of a matching id don't decode, control drops to the last return, the same
// result as for an unknown id.
std::pair<std::string, AbiValue> UnpackReward(std::span<const uint8_t> payload) {
  const std::string id = MethodIdText(payload);
  if (id == "4afe2f80") {
    if (auto args = Args("setRate", payload)) {
      return {id, AbiValue::Uint8(static_cast<uint8_t>((*args)[0].u64()))};
    }
  } else if (id == "9351f4f2") {
    if (auto args = Args("delVote", payload)) {
      // Reduced first because stoull throws above 64 bits: 2^64 + 5 gives 5.
      const BigInt low = BigInt::ModPow2((*args)[0].big(), 64);
      return {id, AbiValue::Uint64(static_cast<uint64_t>(std::stoull(low.Text(10))))};
    }
  }
  return {std::string(), AbiValue::Int(abi::Kind::kInt64, 0)};
}

}  // namespace wuzo_chain::cvm::precompiled
