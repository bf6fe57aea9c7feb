/*
 * Probes small assembled contracts for the token interfaces. Created runs creation code on a block
 * runner, and the checks then use that same runner, as they would right after a real creation. The
 * contracts range from a full token to ones that lack a view, answer just one interface id, revert
 * with plausible bytes or spend too much gas. Records reads back what the runner stored, so a test
 * can compare the state before and after the probes.
 */
#include "wuzo_chain/cvm/precompiled/token.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/testenv/testenv.h"
#include "wuzo_chain/config/keys.h"
#include "wuzo_chain/cvm/common/cvmutils/tools.h"
#include "wuzo_chain/cvm/precompiled/token_abi.h"
#include "wuzo_chain/cvm/vm/testing/assembler.h"

namespace wuzo_chain::cvm::precompiled {
namespace token_test {

namespace cu = common::cvmutils;
namespace cfg = wuzo_chain::config;
using abi::AbiValue;
using vm::testing::Asm;

// A token that answers name "Tok", symbol "TK", 18 decimals and a supply of 1000000; with
// balance set it also answers balanceOf, after writing a slot that a probe must not keep.
std::string TokenCode(bool balance) {
  // The first call-data word shifted right by 0xe0 = 224 bits leaves the 4-byte selector. DUP1
  // keeps a copy for the next comparison, and a match jumps to the label of that view.
  std::string s =
      "PUSH 0 CALLDATALOAD PUSH 0xe0 SHR "
      "DUP1 PUSH4 0x06fdde03 EQ PUSH @name JUMPI "
      "DUP1 PUSH4 0x95d89b41 EQ PUSH @sym JUMPI "
      "DUP1 PUSH4 0x313ce567 EQ PUSH @dec JUMPI "
      "DUP1 PUSH4 0x18160ddd EQ PUSH @sup JUMPI ";
  if (balance) s += "DUP1 PUSH4 0x70a08231 EQ PUSH @bal JUMPI ";
  // A selector with no match falls through to this REVERT, which is also how the token turns down
  // supportsInterface. The string answers take three words, 96 bytes: the offset 0x20, the length
  // and the padded text.
  s += "PUSH 0 PUSH 0 REVERT "
       "name: PUSH 0x20 PUSH 0 MSTORE PUSH 3 PUSH 0x20 MSTORE "
       "PUSH32 0x546f6b0000000000000000000000000000000000000000000000000000000000 "
       "PUSH 0x40 MSTORE PUSH 96 PUSH 0 RETURN "
       "sym: PUSH 0x20 PUSH 0 MSTORE PUSH 2 PUSH 0x20 MSTORE "
       "PUSH32 0x544b000000000000000000000000000000000000000000000000000000000000 "
       "PUSH 0x40 MSTORE PUSH 96 PUSH 0 RETURN "
       "dec: PUSH 18 PUSH 0 MSTORE PUSH 32 PUSH 0 RETURN "
       "sup: PUSH 1000000 PUSH 0 MSTORE PUSH 32 PUSH 0 RETURN ";
  // SSTORE takes the slot from the top of the stack, so this writes 1 to slot 9 and then returns a
  // balance of 5.
  if (balance) s += "bal: PUSH 1 PUSH 9 SSTORE PUSH 5 PUSH 0 MSTORE PUSH 32 PUSH 0 RETURN ";
  return s;
}

std::string Hex(const std::vector<uint8_t>& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) s += {d[c >> 4], d[c & 15]};
  return s;
}

// Init code that logs one event and leaves the runtime code behind it.
std::vector<uint8_t> Creation(const std::vector<uint8_t>& runtime) {
  // The length is used twice, for copying the runtime code to memory and for returning it. The
  // LOG1 before that has the topic 0xaa and no data, and gives the creation an event record to
  // compare later.
  const std::string n = std::to_string(runtime.size());
  return Asm("PUSH 0xaa PUSH 0 PUSH 0 LOG1 PUSH " + n + " PUSH @rt PUSH 0 CODECOPY PUSH " + n +
             " PUSH 0 RETURN #rt DATA 0x" + Hex(runtime));
}

Int U64(uint64_t v) { return Int::FromWords({v, 0, 0, 0}); }

class TokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = platform::testenv::TempDir("cvm_token");
    std::filesystem::create_directories(std::filesystem::path(dir_) / "wallet");
    auto opened = db::ChainStores::Open(dir_, 8);
    ASSERT_TRUE(opened) << opened.error().Text();
    stores_ = std::move(*opened);
    node_ = std::make_unique<CvmNode>(
        storage::Env{stores_->LevelDB.get(), stores_->LevelTempDB.get(), &settings_});
  }
  void TearDown() override {
    stores_->Close();
    std::filesystem::remove_all(dir_);
  }
  AddressCoin Addr(uint8_t fill) {
    return cu::AddressToAddressCoin(settings_, std::vector<uint8_t>(20, fill));
  }
  // A block runner that has just created the contract.
  std::unique_ptr<VmRun> Created(const AddressCoin& at, const std::vector<uint8_t>& runtime) {
    // With a block the runner stores its records, unlike a run without one. The number 12 and the
    // transaction id 0x77 are the keys under which Records looks for them.
    Block b;
    b.Number = U64(12);
    b.Hash = U64(0x12);
    auto r = VmRun::NewVmRun(*node_, creator_, at, {0x77}, b);
    r->SetStorage();
    RunOutput out = cvm::Run(Creation(runtime), 1'000'000, 1, 0, true, *r);
    // EXPECT is needed here, because a fatal ASSERT works only in functions that return void.
    EXPECT_FALSE(out.err) << out.err.Text();
    return r;
  }
  std::vector<std::string> Records() {
    const std::string field = "\x77";
    const std::string height = U64(12).AsStringKey();
    auto gas = stores_->LevelDB->Get(std::string(cfg::DBKEY_TxCONTRACT_GASUSED) + field);
    auto ev = stores_->LevelDB->HGet(std::string(cfg::DBKEY_BLOCK_EVENT) + height, field);
    auto in = stores_->LevelDB->HGet(std::string(cfg::DBKEY_INTERNAL_TX) + height, field);
    // A missing record reads as "-", which keeps it apart from a stored text such as "null".
    return {gas->value_or("-"), ev->value_or("-"), in->value_or("-")};
  }

  // Declared ahead of the node, which holds a pointer to it and is destroyed earlier. creator_
  // comes last because its initializer calls Addr, which needs settings_.
  common::ChainSettings settings_{"IM"};
  std::string dir_;
  std::unique_ptr<db::ChainStores> stores_;
  std::unique_ptr<CvmNode> node_;
  AddressCoin creator_ = Addr(0x01);
};

TEST_F(TokenTest, Erc20ProbesOnlyRead) {
  const AddressCoin token = Addr(0x70);
  auto r = Created(token, Asm(TokenCode(true)));
  const std::vector<std::string> before = Records();
  // Gas and event records must exist before the probes, or the comparison afterwards would prove
  // little.
  ASSERT_NE(before[0], "-");
  ASSERT_NE(before[1], "-");
  EXPECT_EQ(before[2], "null");

  auto [info, ok] = CheckErc20(*r, settings_, creator_, token);
  ASSERT_TRUE(ok);
  EXPECT_EQ(info.From, creator_.B58String());
  EXPECT_EQ(info.Address, token.B58String());
  EXPECT_EQ(info.Name, "Tok");
  EXPECT_EQ(info.Symbol, "TK");
  EXPECT_EQ(info.Decimals, 18);
  EXPECT_EQ(*info.TotalSupply, 1000000);
  EXPECT_EQ(info.Sort, 0);

  EXPECT_EQ(Records(), before);
  // The balanceOf code wrote 1 to slot 9 during the probe, so a zero here shows that the write was
  // undone.
  EXPECT_TRUE(r->State()->Load(token, "09")->IsZero());
  EXPECT_FALSE(CheckErc721(*r, creator_, token).second);
}

// The contract answers the other four views, yet the missing balanceOf is enough to refuse it, and
// the info comes back without the name already read. The same gap then shows both modes of
// multiCallFunc: with isAll the calls around the failure keep their results and the middle entry
// is empty, without it the batch returns nothing.
TEST_F(TokenTest, NoBalanceOfIsNoToken) {
  const AddressCoin token = Addr(0x71);
  auto r = Created(token, Asm(TokenCode(false)));
  auto [info, ok] = CheckErc20(*r, settings_, creator_, token);
  EXPECT_FALSE(ok);
  EXPECT_TRUE(info.Name.empty());

  auto a = abi::JSON(TokenABI);
  ASSERT_TRUE(a);
  const std::vector<MethodCall> calls = {{"name", {}, 100'000, true},
                                         {"balanceOf", {AbiValue::Address({})}, 100'000, true},
                                         {"decimals", {}, 100'000, true}};
  auto [all, allOk] = multiCallFunc(*r, *a, calls, true);
  EXPECT_FALSE(allOk);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0][0].str(), "Tok");
  EXPECT_TRUE(all[1].empty());
  EXPECT_EQ(all[2][0].u64(), 18u);
  auto [none, noneOk] = multiCallFunc(*r, *a, calls, false);
  EXPECT_FALSE(noneOk);
  EXPECT_TRUE(none.empty());
}

TEST_F(TokenTest, InterfaceQuery) {
  const AddressCoin nft = Addr(0x72);
  // Reading from byte 4 skips the selector, and the shift leaves the interface id. EQ then yields
  // 1 for 80ac58cd and 0 for another id, so the contract passes the first check and fails the
  // second.
  auto r = Created(nft, Asm("PUSH 4 CALLDATALOAD PUSH 0xe0 SHR PUSH4 0x80ac58cd EQ "
                            "PUSH 0 MSTORE PUSH 32 PUSH 0 RETURN"));
  auto [info, ok] = CheckErc721(*r, creator_, nft);
  ASSERT_TRUE(ok);
  EXPECT_EQ(info.From, creator_.B58String());
  EXPECT_EQ(info.Address, nft.B58String());
  EXPECT_TRUE(info.Name.empty());
  // The interface check sets just the two addresses, so the supply is still unset and not zero.
  EXPECT_FALSE(info.TotalSupply.has_value());
  EXPECT_FALSE(CheckErc1155(*r, creator_, nft).second);
}

// Code that ends every call with REVERT, carrying the given bytes.
std::vector<uint8_t> Reverting(const std::string& hex) {
  const std::string n = std::to_string(hex.size() / 2);
  return Asm("PUSH " + n + " PUSH @data PUSH 0 CODECOPY PUSH " + n +
             " PUSH 0 REVERT #data DATA 0x" + hex);
}

// The second value is a well-formed true, which would pass both interface checks if the revert
// were ignored. The first would do as a name or symbol.
TEST_F(TokenTest, RevertedAnswersAreNoAnswers) {
  // The string "ABC" in whole words: it also decodes as a number and as a flag.
  const std::string abc =
      "0000000000000000000000000000000000000000000000000000000000000020"
      "0000000000000000000000000000000000000000000000000000000000000003"
      "4142430000000000000000000000000000000000000000000000000000000000";
  const std::string one = "0000000000000000000000000000000000000000000000000000000000000001";
  uint8_t fill = 0x73;
  for (const std::string& data : {abc, one}) {
    // A new address for each contract, so that no creation meets the code of the one before.
    const AddressCoin c = Addr(fill++);
    auto r = Created(c, Reverting(data));
    auto [info, ok] = CheckErc20(*r, settings_, creator_, c);
    EXPECT_FALSE(ok) << data;
    EXPECT_TRUE(info.Name.empty()) << data;
    EXPECT_FALSE(CheckErc721(*r, creator_, c).second) << data;
    EXPECT_FALSE(CheckErc1155(*r, creator_, c).second) << data;
  }
}

TEST_F(TokenTest, ProbesHaveLittleGas) {
  // Each view first counts to n, about 29 gas a step, then answers as the token does.
  struct Case {
    int steps;
    bool token;
  } cases[] = {{2000, true}, {4500, false}};
  // 2000 steps cost about 58,000 gas and leave some 42,000 of the 100,000 for the answer,
  // including the storage write in balanceOf. 4500 steps would need about 130,500, so the first
  // view already runs out.
  uint8_t fill = 0x75;
  for (const Case& c : cases) {
    const AddressCoin at = Addr(fill++);
    // GT compares the limit on top with the counter below it and loops while the limit is larger.
    // The POP removes the counter, so the token code starts with an empty stack.
    auto r = Created(at, Asm("PUSH 0 burn: PUSH 1 ADD DUP1 PUSH " + std::to_string(c.steps) +
                             " GT PUSH @burn JUMPI POP " + TokenCode(true)));
    EXPECT_EQ(CheckErc20(*r, settings_, creator_, at).second, c.token) << c.steps;
  }
}

}  // namespace token_test
}  // namespace wuzo_chain::cvm::precompiled
