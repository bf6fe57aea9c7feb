/*
 * Feeds call data from the reward builders, plus some hand-written payloads, to the classifiers
 * and checks what comes back. Using the builders makes the first test a round trip: an id or
 * argument order that differs between building and reading fails here. The second test covers the
 * number extraction and the kind of value it returns.
 */
#include "wuzo_chain/cvm/precompiled/reward_payload.h"

#include <gtest/gtest.h>

#include <string>

#include "wuzo_chain/cvm/common/cvmutils/tools.h"
#include "wuzo_chain/cvm/precompiled/reward.h"

namespace wuzo_chain::cvm::precompiled {
namespace reward_payload_test {

namespace cu = common::cvmutils;

Bytes FromHex(const std::string& h) {
  Bytes b;
  for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(std::stoi(h.substr(i, 2), nullptr, 16));
  return b;
}

// Pads to 64 hex digits, one 32-byte argument word. Longer input would wrap the unsigned
// subtraction.
std::string Word(const std::string& hexValue) {
  return std::string(64 - hexValue.size(), '0') + hexValue;
}

TEST(RewardPayloadTest, ClassifiersTable) {
  common::ChainSettings settings("IM");
  const AddressCoin community = cu::AddressToAddressCoin(settings, std::vector<uint8_t>(20, 0x22));
  const AddressCoin witness = cu::AddressToAddressCoin(settings, std::vector<uint8_t>(20, 0x11));
  // The deposits are written out as digits, so changing the node parameters they come from breaks
  // these rows. "short" is the first two bytes of the addCommunity id, which must not count as a
  // match.
  struct Case {
    const char* name;
    Bytes payload;
    uint16_t voteType;
    AddressCoin addr;
    std::string checkAmount;
    bool isAdd;
  } cases[] = {
      {"addCommunity", BuildAddCommunityInput(settings, witness, 5, "n"), 1, witness,
       "10000000000000", true},
      {"addVote", BuildAddVoteInput(settings, community), 2, community, "0", true},
      {"addLight", BuildAddLightInput("l"), 3, {}, "100000000000", true},
      {"delCommunity", BuildDelCommunity(), 1, {}, "10000000000000", false},
      {"delVote", BuildDelVote(BigInt(777)), 2, {}, "777", false},
      {"delLight", BuildDelLight(), 3, {}, "100000000000", false},
      {"other", FromHex("a9059cbb00"), 0, {}, "0", false},
      {"short", FromHex("5d78"), 0, {}, "0", false},
      // A known id whose arguments do not decode is not recognised.
      {"truncated addVote", FromHex("6cea0e460000"), 0, {}, "0", false},
  };
  for (const Case& c : cases) {
    const RolePayload check = UnpackPayloadForCheck(settings, c.payload);
    EXPECT_EQ(check.voteType, c.voteType) << c.name;
    EXPECT_EQ(check.addr, c.addr) << c.name;
    EXPECT_EQ(check.amount.Text(10), c.checkAmount) << c.name;
    EXPECT_EQ(check.isAdd, c.isAdd) << c.name;
    // The same payload goes through both classifiers, which must agree on everything but the
    // amount in all these rows.
    const RolePayload v1 = UnpackPayloadV1(settings, c.payload);
    EXPECT_EQ(v1.voteType, c.voteType) << c.name;
    EXPECT_EQ(v1.addr, c.addr) << c.name;
    EXPECT_EQ(v1.isAdd, c.isAdd) << c.name;
  }
  // Without its amount, delVote is still a vote withdrawal for the first classifier only.
  EXPECT_EQ(UnpackPayloadV1(settings, FromHex("9351f4f2")).voteType, 2);
  // Here the amount is required, so the bare id with no argument word is not recognised.
  EXPECT_EQ(UnpackPayloadForCheck(settings, FromHex("9351f4f2")).voteType, 0);
}

TEST(RewardPayloadTest, UnpackReward) {
  // 0x2c is 44, which fits the uint8 the rate is returned as.
  auto [rateId, rate] = UnpackReward(FromHex("4afe2f80" + Word("2c")));
  EXPECT_EQ(rateId, "4afe2f80");
  EXPECT_EQ(rate.kind(), abi::Kind::kUint8);
  EXPECT_EQ(rate.u64(), 44u);
  // 2^64 + 5 keeps its low 64 bits.
  auto [voteId, vote] = UnpackReward(FromHex("9351f4f2" + Word("10000000000000005")));
  EXPECT_EQ(voteId, "9351f4f2");
  EXPECT_EQ(vote.kind(), abi::Kind::kUint64);
  EXPECT_EQ(vote.u64(), 5u);
  // The delCommunity id is a role call to the classifiers above, but it carries no number, so
  // UnpackReward gives its empty id and a signed zero.
  auto [otherId, other] = UnpackReward(FromHex("d8593433"));
  EXPECT_EQ(otherId, "");
  EXPECT_EQ(other.kind(), abi::Kind::kInt64);
  EXPECT_EQ(other.i64(), 0);
}

}  // namespace reward_payload_test
}  // namespace wuzo_chain::cvm::precompiled
