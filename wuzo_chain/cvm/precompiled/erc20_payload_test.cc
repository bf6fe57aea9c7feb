/*
 * Checks the token ABI and the transfer helpers against call data written out by hand. The ABI
 * test compares each parsed method with a fixed table, with a Keccak hash of its signature, and
 * with ids a Python script derives from the same JSON text. The payload tests assemble 32-byte
 * argument words as hex, then read them back through the recognisers or compare them with what the
 * builder packs.
 */
#include "wuzo_chain/cvm/precompiled/erc20_payload.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/testenv/testenv.h"
#include "wuzo_chain/cvm/abi/abi.h"
#include "wuzo_chain/cvm/common/cvmutils/tools.h"
#include "wuzo_chain/cvm/precompiled/token_abi.h"

namespace wuzo_chain::cvm::precompiled {
namespace erc20_payload_test {

namespace cu = common::cvmutils;
using keystore::v2::coin_address::AddressCoin;
using platform::bigint::BigInt;

// Two lowercase digits per byte, high half first: 0xa9 gives "a9". The expected ids and payloads
// are lowercase too, so plain string comparison works.
std::string Hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) s += {d[c >> 4], d[c & 15]};
  return s;
}

std::vector<uint8_t> FromHex(const std::string& h) {
  std::vector<uint8_t> b;
  // The bound i + 1 < size stops before an incomplete pair, so an odd last digit is dropped.
  for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(std::stoi(h.substr(i, 2), nullptr, 16));
  return b;
}

// Left-pads to 64 digits, one 32-byte ABI word: "64" gives 62 zeros and then 64, which is 100 in
// decimal. The value must have at most 64 digits, since the unsigned subtraction would wrap on a
// longer one.
std::string Word(const std::string& hexValue) {
  return std::string(64 - hexValue.size(), '0') + hexValue;
}

// 24 zero digits and 40 fill digits make 12 bytes of padding before a 20-byte address.
// AddrWord('b') is therefore the address of twenty 0xbb bytes.
std::string AddrWord(char fill) { return std::string(24, '0') + std::string(40, fill); }

TEST(TokenAbiTest, SelectorsAreTheKeccakOfTheirSignatures) {
  auto a = abi::JSON(TokenABI);
  ASSERT_TRUE(a) << a.error().Text();
  // In this ABI transfer declares no output while transferFrom returns bool, so the two rows
  // differ on purpose.
  struct Case {
    const char* method;
    const char* sig;
    const char* id;
    const char* outputs;  // types, comma-separated
    bool view;
  } cases[] = {{"name", "name()", "06fdde03", "string", true},
               {"symbol", "symbol()", "95d89b41", "string", true},
               {"decimals", "decimals()", "313ce567", "uint8", true},
               {"totalSupply", "totalSupply()", "18160ddd", "uint256", true},
               {"balanceOf", "balanceOf(address)", "70a08231", "uint256", true},
               {"transfer", "transfer(address,uint256)", "a9059cbb", "", false},
               {"transferFrom", "transferFrom(address,address,uint256)", "23b872dd", "bool", false},
               {"approve", "approve(address,uint256)", "095ea7b3", "bool", false},
               {"burn", "burn(uint256)", "42966c68", "bool", false},
               {"freeze", "freeze(uint256)", "d7a78db8", "bool", false},
               {"unfreeze", "unfreeze(uint256)", "6623fc46", "bool", false},
               {"withdrawEther", "withdrawEther(uint256)", "3bed33ce", "", false},
               {"allowance", "allowance(address,address)", "dd62ed3e", "uint256", true},
               {"freezeOf", "freezeOf(address)", "cd4217c1", "uint256", true},
               {"owner", "owner()", "8da5cb5b", "address", true}};
  // The equal size and the lookup of each distinct name below together prove that the ABI has
  // these methods and no others.
  EXPECT_EQ(a->Methods.size(), std::size(cases));
  for (const Case& c : cases) {
    ASSERT_EQ(a->Methods.count(c.method), 1u) << c.method;
    const abi::Method& m = a->Methods.at(c.method);
    EXPECT_EQ(m.Sig, c.sig);
    EXPECT_EQ(Hex(m.ID), c.id);
    const std::string sig(c.sig);
    // Hashing the signature text again ties the id in the table to the signature in the table,
    // apart from what the parser computed.
    const auto k =
        cu::Keccak256(std::span(reinterpret_cast<const uint8_t*>(sig.data()), sig.size()));
    EXPECT_EQ(Hex(std::span(k).first(4)), c.id);
    std::string outputs;
    for (const abi::Argument& o : m.Outputs.list) {
      // The comma goes in only before a second or later type, so a method with no outputs compares
      // equal to "".
      outputs += (outputs.empty() ? "" : ",") + o.Type.String();
    }
    EXPECT_EQ(outputs, c.outputs) << c.method;
    EXPECT_EQ(m.StateMutability, c.view ? "view" : "nonpayable") << c.method;
  }
  EXPECT_TRUE(a->HasFallback());
  EXPECT_EQ(a->Constructor.Inputs.size(), 4u);
  EXPECT_EQ(a->Events.size(), 4u);
  for (const char* e : {"Transfer", "Burn", "Freeze", "Unfreeze"}) {
    ASSERT_EQ(a->Events.count(e), 1u) << e;
    // The first input of each event must be indexed, which places it in the log's topics and not
    // in its data.
    EXPECT_TRUE(a->Events.at(e).Inputs.list[0].Indexed) << e;
  }

  // Every id and topic again, as Python computes them from the same text.
  const std::string dir = platform::testenv::TempDir("token_abi");
  const std::string abiFile = dir + "/token.json", out = dir + "/ids.txt";
  // The temporary stream closes at the end of this statement, so the JSON is fully written before
  // the script reads it.
  std::ofstream(abiFile) << TokenABI;
  const std::string script = platform::testenv::Get("MORVELA_SOURCE_DIR") +
                             "/wuzo_chain/cvm/common/cvmutils/testdata/tools_crosscheck.py";
  ASSERT_EQ(std::system(("/usr/bin/python3 " + script + " " + out + " " + abiFile).c_str()), 0);
  std::ifstream in(out);
  std::string kind, name, id;
  int methods = 0, events = 0;
  // The script's output is read as triples of kind, name and hex id, separated by white space.
  while (in >> kind >> name >> id) {
    if (kind == "method") {
      EXPECT_EQ(Hex(a->Methods.at(name).ID), id) << name;
      ++methods;
    } else if (kind == "event") {
      EXPECT_EQ(Hex(a->Events.at(name).ID.b), id) << name;
      ++events;
    }
  }
  // The counts keep an empty or shortened output from passing just because the loop had little to
  // compare.
  EXPECT_EQ(methods, 15);
  EXPECT_EQ(events, 4);
  std::filesystem::remove_all(dir);
}

TEST(Erc20PayloadTest, Recognisers) {
  common::ChainSettings settings("IM");
  const AddressCoin to = cu::AddressToAddressCoin(settings, std::vector<uint8_t>(20, 0xbb));
  // "truncated arguments" is a transfer to IsErc20Transfer, which looks only at the length and the
  // id, but unpacks to the empty result. "six bytes" has the right id and still fails the 8-byte
  // minimum. The transferFrom amount is 2^64 + 7, of which the low 64 bits are 7.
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
  // The amount 256 is 0x100, hence the word "100".
  EXPECT_EQ(Hex(BuildErc20TransferBigInput(settings, to.B58String(), BigInt(256))),
            "a9059cbb" + AddrWord('b') + Word("100"));
  // Unreadable recipient text still gives complete call data: the id, a zero word for the
  // recipient and the amount.
  EXPECT_EQ(Hex(BuildErc20TransferBigInput(settings, "not an address", BigInt(1))),
            "a9059cbb" + Word("0") + Word("1"));
}

}  // namespace erc20_payload_test
}  // namespace wuzo_chain::cvm::precompiled
