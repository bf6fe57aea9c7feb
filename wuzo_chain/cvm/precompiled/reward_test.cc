/*
 * Checks the reward contract's ABI text and the builders of its call data, with no store and no
 * runner. One test compares the parsed methods and events with signatures, selectors and hashes
 * written out here. The other puts the expected call data together in hex with Word and AddrWord
 * and compares it with the builders' output. The expected side does not go through Pack, so an
 * encoding error cannot appear on both sides and cancel out.
 */
#include "wuzo_chain/cvm/precompiled/reward.h"

#include <gtest/gtest.h>

#include <string>

#include "wuzo_chain/cvm/abi/abi.h"
#include "wuzo_chain/cvm/common/cvmutils/tools.h"
#include "wuzo_chain/cvm/precompiled/reward_abi.h"

namespace wuzo_chain::cvm::precompiled {
namespace reward_test {

namespace cu = common::cvmutils;

std::string Hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) s += {d[c >> 4], d[c & 15]};
  return s;
}

// One 32-byte word as 64 hex digits, filled from the right. Word(1000) writes 8, e and 3 at
// positions 63, 62 and 61 and leaves the rest 0. A 64-bit value needs at most 16 digits, so the
// index stays in range.
std::string Word(uint64_t v) {
  std::string s(64, '0');
  for (int i = 63; v != 0; --i, v >>= 4) s[i] = "0123456789abcdef"[v & 15];
  return s;
}

// An address fills the low 20 bytes of its word: 24 zero digits and then 40 digits of the address.
std::string AddrWord(uint8_t fill) {
  std::string s(24, '0');
  for (int i = 0; i < 20; ++i) s += Hex(std::vector<uint8_t>{fill});
  return s;
}

class RewardTest : public ::testing::Test {
 protected:
  AddressCoin Addr(uint8_t fill) {
    return cu::AddressToAddressCoin(settings_, std::vector<uint8_t>(20, fill));
  }
  common::ChainSettings settings_{"IM"};
};

TEST_F(RewardTest, TextReadsWithTheListedSelectorsAndEvents) {
  auto a = abi::JSON(RewardABI);
  ASSERT_TRUE(a) << a.error().Text();
  struct Case {
    const char* method;
    const char* sig;
    const char* id;
  } cases[] = {
      {"distribute", "distribute(address[],uint256,uint256)", "d0558c34"},
      {"addCommunity", "addCommunity(address,uint8,string)", "5d7871ba"},
      {"addVote", "addVote(address)", "6cea0e46"},
      {"addLight", "addLight(string)", "c9fd650d"},
      {"delCommunity", "delCommunity()", "d8593433"},
      {"delVote", "delVote(uint256)", "9351f4f2"},
      {"delLight", "delLight()", "9fe8326a"},
      {"setRate", "setRate(uint8)", "4afe2f80"},
      {"getLightList", "getLightList(address[])", "f817f07c"},
      {"getCommunityListByWit", "getCommunityListByWit(address)", "473f781f"},
      {"getLightListByC", "getLightListByC(address)", "f9244383"},
  };
  // The sizes must match, so a method added to the ABI text also needs a row in the table.
  EXPECT_EQ(a->Methods.size(), std::size(cases));
  for (const Case& c : cases) {
    ASSERT_EQ(a->Methods.count(c.method), 1u) << c.method;
    const abi::Method& m = a->Methods.at(c.method);
    EXPECT_EQ(m.Sig, c.sig);
    EXPECT_EQ(Hex(m.ID), c.id);
    const std::string sig(c.sig);
    // The selector is the first four bytes of the signature's Keccak-256 hash. Computing it here
    // ties the listed id to the listed signature, apart from the parser's own result.
    const std::vector<uint8_t> k =
        cu::Keccak256(std::span(reinterpret_cast<const uint8_t*>(sig.data()), sig.size()));
    EXPECT_EQ(Hex(std::span(k).first(4)), c.id);
  }
  ASSERT_EQ(a->Events.size(), 3u);
  EXPECT_EQ(Hex(a->Events.at("LogRewardHistory").ID.b),
            "900928d4a48773c713a00e26efa83f1f9fe5a1e65bb937e6d8773daf54112983");
  EXPECT_EQ(Hex(a->Events.at("LogCommunityRewardPool").ID.b),
            "02cba861472fe08dca0820f37bb0d7194b85309abefa8ac3f04733b987ce8afc");
  EXPECT_TRUE(a->Methods.at("getLightList").IsConstant());
  EXPECT_TRUE(a->Methods.at("addVote").IsPayable());
}

// Dynamic arguments put an offset in the head and their content after it. In distribute the head
// has three words, so the list starts at 3 * 32 = 96 = 0x60 with its count 3. In addCommunity the
// ratio 300 is cut to eight bits, 300 - 256 = 44 = 0x2c, and the two bytes of "ab" are padded with
// 60 zero digits to a full word.
TEST_F(RewardTest, BuildersMatchReferenceBytes) {
  const std::vector<AddressCoin> list = {Addr(0x11), Addr(0x22), Addr(0x33)};
  struct Case {
    const char* name;
    Bytes got;
    std::string want;
  } cases[] = {
      {"distribute", BuildDistributeInput(settings_, list, 7, 1000),
       "d0558c34" + Word(0x60) + Word(7) + Word(1000) + Word(3) + AddrWord(0x11) + AddrWord(0x22) +
           AddrWord(0x33)},
      {"addCommunity", BuildAddCommunityInput(settings_, Addr(0x11), 300, "ab"),
       "5d7871ba" + AddrWord(0x11) + Word(0x2c) + Word(0x60) + Word(2) + "6162" +
           std::string(60, '0')},
      {"addVote", BuildAddVoteInput(settings_, Addr(0x22)), "6cea0e46" + AddrWord(0x22)},
      {"addLight", BuildAddLightInput(""), "c9fd650d" + Word(0x20) + Word(0)},
      {"delCommunity", BuildDelCommunity(), "d8593433"},
      {"delVote", BuildDelVote(BigInt(12345)), "9351f4f2" + Word(12345)},
      {"delLight", BuildDelLight(), "9fe8326a"},
      // A chain address too short for a machine address sends the zero address.
      {"short", BuildAddVoteInput(settings_, AddressCoin({0x49, 0x4d, 0x01})),
       "6cea0e46" + Word(0)},
  };
  for (const Case& c : cases) EXPECT_EQ(Hex(c.got), c.want) << c.name;
}

}  // namespace reward_test
}  // namespace wuzo_chain::cvm::precompiled
