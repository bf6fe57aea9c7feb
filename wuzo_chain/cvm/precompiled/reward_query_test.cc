/*
 * Runs the reward queries against stub contracts in a temporary store. DeployReward puts code at
 * an address and points the node there, and the query functions then go through their whole path
 * of packing, running and decoding. The stubs copy fixed bytes to memory and end with RETURN or
 * REVERT without looking at the call data, so the tests cover decoding, the filtering of records
 * and the handling of failures, not the arguments sent.
 */
#include "wuzo_chain/cvm/precompiled/reward_query.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/testenv/testenv.h"
#include "wuzo_chain/config/keys.h"
#include "wuzo_chain/cvm/common/cvmutils/tools.h"
#include "wuzo_chain/cvm/vm/testing/assembler.h"
#include "wuzo_chain/db/db.h"

namespace wuzo_chain::cvm::precompiled {
namespace {

namespace cu = common::cvmutils;

// Fixed answers of a reward-contract stub, ABI-encoded outside this code base: two communities
// (the second with a zero address) and one light node.
const std::string kCommunities =
    "00000000000000000000000000000000000000000000000000000000000000200000000000000000"
    "00000000000000000000000000000000000000000000000200000000000000000000000000000000"
    "00000000000000000000000000000040000000000000000000000000000000000000000000000000"
    "00000000000001400000000000000000000000003131313131313131313131313131313131313131"
    "00000000000000000000000011111111111111111111111111111111111111110000000000000000"
    "00000000000000000000000000000000000000000000006400000000000000000000000000000000"
    "000000000000000000000000000000c0000000000000000000000000000000000000000000000000"
    "00000000000000070000000000000000000000000000000000000000000000000000000000000037"
    "00000000000000000000000000000000000000000000000000000000000000026331000000000000"
    "00000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "00000000000000000000000000000000000000000000000000000000111111111111111111111111"
    "11111111111111110000000000000000000000000000000000000000000000000000000000000001"
    "00000000000000000000000000000000000000000000000000000000000000c00000000000000000"
    "00000000000000000000000000000000000000000000000200000000000000000000000000000000"
    "00000000000000000000000000000003000000000000000000000000000000000000000000000000"
    "00000000000000047a65726f00000000000000000000000000000000000000000000000000000000";
// The light stub serves both light queries, since they decode records of the same seven
// components.
const std::string kLights =
    "00000000000000000000000000000000000000000000000000000000000000200000000000000000"
    "00000000000000000000000000000000000000000000000100000000000000000000000000000000"
    "00000000000000000000000000000020000000000000000000000000414141414141414141414141"
    "41414141414141410000000000000000000000003131313131313131313131313131313131313131"
    "00000000000000000000000000000000000000000000000000000000000000090000000000000000"
    "00000000000000000000000000000000000000000000000800000000000000000000000000000000"
    "000000000000000000000000000000e0000000000000000000000000000000000000000000000000"
    "00000000000000420000000000000000000000000000000000000000000000000000000000000120"
    "00000000000000000000000000000000000000000000000000000000000000026331000000000000"
    "00000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "000000000000000000000000000000026c3100000000000000000000000000000000000000000000"
    "0000000000000000";

// Code that returns the given bytes whatever it is asked.
std::vector<uint8_t> Answering(const std::string& hex) {
  // Two hex digits make one byte, so the 4 digits of "6331" would give n = 2. The code needs n
  // twice, as the length to copy and as the length to return.
  const size_t n = hex.size() / 2;
  // CODECOPY takes its operands from the top of the stack: memory offset 0, then the position of
  // the data, then n. That is why n is pushed first. RETURN likewise finds offset 0 on top and n
  // below it.
  return vm::testing::Asm("PUSH " + std::to_string(n) + " PUSH @data PUSH 0 CODECOPY PUSH " +
                          std::to_string(n) + " PUSH 0 RETURN #data DATA 0x" + hex);
}

// The same, ending with REVERT.
std::vector<uint8_t> Refusing(const std::string& hex) {
  // The bytes stay the same as in Answering, so a caller that ignored the revert would decode them
  // without trouble.
  const size_t n = hex.size() / 2;
  return vm::testing::Asm("PUSH " + std::to_string(n) + " PUSH @data PUSH 0 CODECOPY PUSH " +
                          std::to_string(n) + " PUSH 0 REVERT #data DATA 0x" + hex);
}

// The machine address that Addr(fill) of the fixture stands for, without the chain's own address
// form, for comparing with decoded fields.
common::Address Machine(uint8_t fill) {
  common::Address a;
  a.b.fill(fill);
  return a;
}

class RewardQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = platform::testenv::TempDir("cvm_reward");
    // The wallet directory is made before the stores are opened inside dir_.
    std::filesystem::create_directories(std::filesystem::path(dir_) / "wallet");
    auto opened = db::ChainStores::Open(dir_, 8);
    ASSERT_TRUE(opened) << opened.error().Text();
    stores_ = std::move(*opened);
    // The node gets raw pointers to the stores and to settings_, so the fixture has to keep all of
    // them alive as long as the node.
    node_ = std::make_unique<CvmNode>(
        storage::Env{stores_->LevelDB.get(), stores_->LevelTempDB.get(), &settings_});
  }
  void TearDown() override {
    // The databases are closed before their files are deleted.
    stores_->Close();
    std::filesystem::remove_all(dir_);
  }
  AddressCoin Addr(uint8_t fill) {
    return cu::AddressToAddressCoin(settings_, std::vector<uint8_t>(20, fill));
  }
  // Writes the runtime code straight into storage, with no creation run. Commit must come before a
  // query, because the query works on its own runner and reads what the store holds. A second call
  // with another address switches the node to the new stub and leaves the old one in place.
  void DeployReward(const AddressCoin& at, const std::string& answer, bool revert = false) {
    auto s = storage::Storage::NewStorage(node_->Env());
    s->SetCode(at, revert ? Refusing(answer) : Answering(answer));
    s->Commit();
    node_->SetRewardContract(at.B58String());
  }

  // Members are destroyed in reverse order, so node_ goes first, then the stores and the settings
  // it points to. Keep node_ last.
  common::ChainSettings settings_{"IM"};
  std::string dir_;
  std::unique_ptr<db::ChainStores> stores_;
  std::unique_ptr<CvmNode> node_;
};

// The stub answers with two communities and one is expected, because the record with the zero
// address is skipped without spoiling the other.
TEST_F(RewardQueryTest, CommunitiesWithoutZeroAddresses) {
  DeployReward(Addr(0x90), kCommunities);
  const std::vector<Community> got = GetCommunityListByWit(*node_, Addr(0x11));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Addr, Machine(0x31));
  EXPECT_EQ(got[0].Wit, Machine(0x11));
  EXPECT_EQ(got[0].Vote, 100);
  EXPECT_EQ(got[0].Name, "c1");
  EXPECT_EQ(got[0].Score, 7);
  EXPECT_EQ(got[0].BlockHeight, 55);
  EXPECT_EQ(got[0].Ratio, 0u);
  // The query stores nothing.
  auto v = stores_->LevelDB->Get(std::string(config::DBKEY_TxCONTRACT_GASUSED) + "0x1");
  // Two levels are checked: the read itself must succeed, and the value inside must be missing.
  // The key ends in 0x1, the transaction id that Query gives its runner.
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->has_value());
}

TEST_F(RewardQueryTest, Lights) {
  DeployReward(Addr(0x91), kLights);
  const std::vector<AddressCoin> list = {Addr(0x41), Addr(0x42)};
  // Both queries get the same bytes from the stub, so one set of expectations serves for the list
  // query and for the query by community.
  for (const std::vector<Light>& got :
       {GetLightList(*node_, list), GetLightListByC(*node_, Addr(0x31))}) {
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Addr, Machine(0x41));
    EXPECT_EQ(got[0].C, Machine(0x31));
    EXPECT_EQ(got[0].Vote, 9);
    EXPECT_EQ(got[0].Score, 8);
    EXPECT_EQ(got[0].Cname, "c1");
    EXPECT_EQ(got[0].BlockHeight, 66);
    EXPECT_EQ(got[0].Name, "l1");
  }
  // An answer of the other shape does not decode as light nodes.
  DeployReward(Addr(0x92), kCommunities);
  // The stub ignores the selector, so records of six components come back to a query that expects
  // seven, and the result is an empty list rather than a partly filled one.
  EXPECT_TRUE(GetLightListByC(*node_, Addr(0x31)).empty());
}

TEST_F(RewardQueryTest, NoContractGivesEmptyLists) {
  // No code was put at this address, so the run brings back nothing that decodes as a list.
  node_->SetRewardContract(Addr(0x93).B58String());
  EXPECT_TRUE(GetCommunityListByWit(*node_, Addr(0x11)).empty());
  node_->SetRewardContract("");
  EXPECT_TRUE(GetLightListByC(*node_, Addr(0x11)).empty());
}

// The reverted bytes are the same ones that decode well in the tests above. The lists are empty
// because Query looks at Answered before it unpacks.
TEST_F(RewardQueryTest, RevertedAnswersAreNoAnswers) {
  DeployReward(Addr(0x92), kCommunities, true);
  EXPECT_TRUE(GetCommunityListByWit(*node_, Addr(0x11)).empty());
  DeployReward(Addr(0x93), kLights, true);
  const std::vector<AddressCoin> list = {Addr(0x41), Addr(0x42)};
  EXPECT_TRUE(GetLightList(*node_, list).empty());
  EXPECT_TRUE(GetLightListByC(*node_, Addr(0x31)).empty());
}

}  // namespace
}  // namespace wuzo_chain::cvm::precompiled
