#include "wuzo_chain/cvm/precompiled/erc20_payload.h"

#include <gtest/gtest.h>

#include <string>

#include "wuzo_chain/cvm/abi/abi.h"
#include "wuzo_chain/cvm/common/cvmutils/tools.h"
#include "wuzo_chain/cvm/precompiled/token_abi.h"

namespace wuzo_chain::cvm::precompiled {
namespace erc20_payload_test {

namespace cu = common::cvmutils;
using keystore::v2::coin_address::AddressCoin;
using platform::bigint::BigInt;

std::string Hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) s += {d[c >> 4], d[c & 15]};
  return s;
}

std::vector<uint8_t> FromHex(const std::string& h) {
  std::vector<uint8_t> b;
  for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(std::stoi(h.substr(i, 2), nullptr, 16));
  return b;
}

std::string Word(const std::string& hexValue) {
  return std::string(64 - hexValue.size(), '0') + hexValue;
}

std::string AddrWord(char fill) { return std::string(24, '0') + std::string(40, fill); }

TEST(TokenAbiTest, SelectorsAreTheKeccakOfTheirSignatures) {
  auto a = abi::JSON(TokenABI);
  ASSERT_TRUE(a) << a.error().Text();
  struct Case {
    const char* method;
    const char* sig;
    const char* id;
  } cases[] = {{"name", "name()", "06fdde03"},
               {"symbol", "symbol()", "95d89b41"},
               {"decimals", "decimals()", "313ce567"},
               {"totalSupply", "totalSupply()", "18160ddd"},
               {"balanceOf", "balanceOf(address)", "70a08231"},
               {"transfer", "transfer(address,uint256)", "a9059cbb"},
               {"transferFrom", "transferFrom(address,address,uint256)", "23b872dd"}};
  EXPECT_EQ(a->Methods.size(), std::size(cases));
  for (const Case& c : cases) {
    ASSERT_EQ(a->Methods.count(c.method), 1u) << c.method;
    EXPECT_EQ(a->Methods.at(c.method).Sig, c.sig);
    EXPECT_EQ(Hex(a->Methods.at(c.method).ID), c.id);
    const std::string sig(c.sig);
    const auto k =
        cu::Keccak256(std::span(reinterpret_cast<const uint8_t*>(sig.data()), sig.size()));
    EXPECT_EQ(Hex(std::span(k).first(4)), c.id);
  }
  EXPECT_TRUE(a->HasFallback());
  EXPECT_EQ(a->Events.count("Transfer"), 1u);
}

TEST(Erc20PayloadTest, Recognisers) {
  common::ChainSettings settings("IM");
  const AddressCoin to = cu::AddressToAddressCoin(settings, std::vector<uint8_t>(20, 0xbb));
  struct Case {
    const char* name;
    std::string payload;
    bool isTransfer;
    uint64_t txClass;
    AddressCoin to;
    uint64_t amount;
  } cases[] = {
      {"transfer", "a9059cbb" + AddrWord('b') + Word("64"), true, 20, to, 100},
      {"transferFrom gives _to",
       "23b872dd" + AddrWord('a') + AddrWord('b') + Word("10000000000000007"), true, 20, to, 7},
      {"six bytes", "a9059cbb0000", false, 0, {}, 0},
      {"truncated arguments", "a9059cbb" + AddrWord('b'), true, 0, {}, 0},
      {"other method", "095ea7b3" + AddrWord('b') + Word("1"), false, 0, {}, 0},
  };
  for (const Case& c : cases) {
    const auto p = FromHex(c.payload);
    EXPECT_EQ(IsErc20Transfer(p), c.isTransfer) << c.name;
    const Erc20Transfer t = UnpackErc20Payload(settings, p);
    EXPECT_EQ(t.txClass, c.txClass) << c.name;
    EXPECT_EQ(t.to, c.to) << c.name;
    EXPECT_EQ(t.amount, c.amount) << c.name;
  }
}

TEST(Erc20PayloadTest, TransferCallData) {
  common::ChainSettings settings("IM");
  const AddressCoin to = cu::AddressToAddressCoin(settings, std::vector<uint8_t>(20, 0xbb));
  EXPECT_EQ(Hex(BuildErc20TransferBigInput(settings, to.B58String(), BigInt(256))),
            "a9059cbb" + AddrWord('b') + Word("100"));
  EXPECT_EQ(Hex(BuildErc20TransferBigInput(settings, "not an address", BigInt(1))),
            "a9059cbb" + Word("0") + Word("1"));
}

}  // namespace erc20_payload_test
}  // namespace wuzo_chain::cvm::precompiled
