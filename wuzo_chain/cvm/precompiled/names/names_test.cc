/*
 * Runs the name lookup against a small resolver assembled for the test and stored at machine
 * address 5. The fixture opens real stores in a temporary directory and deploys the contract, and
 * the tests then call the lookup through the same node. The contract's final instruction can be
 * swapped, which covers both an answer and a refusal.
 */
#include "wuzo_chain/cvm/precompiled/names/names.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/testenv/testenv.h"
#include "wuzo_chain/cvm/abi/abi.h"
#include "wuzo_chain/cvm/common/cvmutils/tools.h"
#include "wuzo_chain/cvm/vm/testing/assembler.h"
#include "wuzo_chain/db/db.h"

namespace wuzo_chain::cvm::precompiled::names {
namespace {

namespace cu = common::cvmutils;
using platform::bigint::BigInt;

std::string Hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) s += {d[c >> 4], d[c & 15]};
  return s;
}

class NamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = platform::testenv::TempDir("cvm_names");
    std::filesystem::create_directories(std::filesystem::path(dir_) / "wallet");
    auto opened = db::ChainStores::Open(dir_, 8);
    ASSERT_TRUE(opened) << opened.error().Text();
    stores_ = std::move(*opened);
    node_ = std::make_unique<CvmNode>(
        storage::Env{stores_->LevelDB.get(), stores_->LevelTempDB.get(), &settings_});
    DeployResolver("RETURN");
  }
  // A resolver that knows one name, for any coin type: "alice.im" is "IMdst". Its answers end
  // with the given instruction.
  void DeployResolver(const std::string& end) {
    const common::Hash node = cu::NameHash("alice.im");
    // Offset 4 of the call data, just past the method id, is the node; the coin type after it is
    // never read. A match returns 96 bytes: the offset 0x20, the length 5, and the text padded to
    // a word. Anything else returns 64 bytes, the offset 0x20 and the length 0, which decode as an
    // empty value.
    const std::string code =
        "PUSH 4 CALLDATALOAD PUSH32 0x" + Hex(node.b) + " EQ PUSH @yes JUMPI " +
        "PUSH 0x20 PUSH 0 MSTORE PUSH 0 PUSH 0x20 MSTORE PUSH 64 PUSH 0 " + end +
        " yes: PUSH 0x20 PUSH 0 MSTORE PUSH 5 PUSH 0x20 MSTORE "
        "PUSH32 0x494d647374000000000000000000000000000000000000000000000000000000 "
        "PUSH 0x40 MSTORE PUSH 96 PUSH 0 " +
        end;
    // Must be the address getDomainResolver calls, or the lookups would run against an account
    // without this code.
    std::vector<uint8_t> five(20, 0);
    five.back() = 5;
    auto s = storage::Storage::NewStorage(node_->Env());
    s->SetCode(cu::AddressToAddressCoin(settings_, five), vm::testing::Asm(code));
    s->Commit();
  }
  void TearDown() override {
    // The stores are closed before their directory is deleted.
    stores_->Close();
    std::filesystem::remove_all(dir_);
  }

  common::ChainSettings settings_{"IM"};
  std::string dir_;
  std::unique_ptr<db::ChainStores> stores_;
  // Holds raw pointers to the stores and the settings. Being declared last it is destroyed first,
  // so those pointers don't outlive what they point to.
  std::unique_ptr<CvmNode> node_;
};

TEST_F(NamesTest, Resolution) {
  const std::string from =
      cu::AddressToAddressCoin(settings_, std::vector<uint8_t>(20, 0x01)).B58String();
  EXPECT_EQ(getDomainResolver(*node_, from, "alice.im", BigInt(10)), "IMdst");
  // The resolver ignores the coin type and would answer for 11 as well, so the false there comes
  // from the limit in CheckDomainResolve.
  struct Case {
    const char* name;
    const char* dst;
    int64_t coinType;
    bool want;
  } cases[] = {{"alice.im", "IMdst", 10, true},    {"alice.im", "IMdst", 0, true},
               {"alice.im", "IMother", 10, false}, {"alice.im", "IMdst", 11, false},  // never asked
               {"bob.im", "", 10, false},  // an empty answer is no answer
               {"bob.im", "IMdst", 10, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(CheckDomainResolve(*node_, from, c.name, c.dst, BigInt(c.coinType)), c.want)
        << c.name << " " << c.dst << " " << c.coinType;
  }
  // Bad sender text still asks, from the empty address.
  EXPECT_EQ(getDomainResolver(*node_, "???", "alice.im", BigInt(1)), "IMdst");
}

TEST_F(NamesTest, ARefusingResolverResolvesNothing) {
  // Replaces the code SetUp deployed. The same bytes are produced, but through REVERT, so the
  // lookup must not take them as an answer.
  DeployResolver("REVERT");
  const std::string from =
      cu::AddressToAddressCoin(settings_, std::vector<uint8_t>(20, 0x01)).B58String();
  EXPECT_EQ(getDomainResolver(*node_, from, "alice.im", BigInt(10)), "");
  EXPECT_FALSE(CheckDomainResolve(*node_, from, "alice.im", "IMdst", BigInt(10)));
}

TEST_F(NamesTest, AbiSelector) {
  auto a = abi::JSON(ResolverABI);
  ASSERT_TRUE(a) << a.error().Text();
  ASSERT_EQ(a->Methods.count("addr"), 1u);
  EXPECT_EQ(a->Methods.at("addr").Sig, "addr(bytes32,uint256)");
  // The id is pinned as text and then derived again from the signature, so a change to the
  // argument types in the ABI shows up here.
  EXPECT_EQ(Hex(a->Methods.at("addr").ID), "f1cb7e06");
  const std::string sig = "addr(bytes32,uint256)";
  const auto k = cu::Keccak256(std::span(reinterpret_cast<const uint8_t*>(sig.data()), sig.size()));
  EXPECT_EQ(Hex(std::span(k).first(4)), "f1cb7e06");
}

}  // namespace
}  // namespace wuzo_chain::cvm::precompiled::names
