/*
 * Checks the conversions, hashes, name hashes and chain addresses against fixed digests,
 * hand-built layouts and an independent Python computation. Byte strings are compared as
 * hexadecimal text or as vectors. The tests that need a prefix make their own ChainSettings, so
 * one test's default never reaches another. Init must have run first, because the package values
 * are compared here.
 */
#include "wuzo_chain/cvm/common/cvmutils/tools.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/testenv/testenv.h"
#include "wuzo_chain/cvm/common/hexutil/hexutil.h"

namespace wuzo_chain::cvm::common::cvmutils {
namespace tools_test {

using B = std::vector<uint8_t>;

// Encode puts "0x" in front; substr drops it so digests can be written bare.
std::string Hex(std::span<const uint8_t> b) { return hexutil::Encode(b).substr(2); }

B Unhex(std::string_view s) {
  auto d = hexutil::Decode("0x" + std::string(s));
  // EXPECT is used because an ASSERT returns without a value and cannot stand in a function that
  // returns one.
  EXPECT_TRUE(d.err.ok()) << s;
  return d.bytes;
}

TEST(ToolsTest, WordAndBytes) {
  // Parentheses make 32 zero bytes; braces would make a single byte of value 32.
  B one(32);
  one[31] = 1;
  EXPECT_EQ(Hex(CVMIntToHashBytes(Int::New(1))), Hex(one));
  EXPECT_EQ(Hex(CVMIntToHashBytes(Int::FromBigInt(BigInt::Pow2(256) - BigInt(1)))),
            std::string(64, 'f'));
  // An unreduced word gives its magnitude's low-order 32 bytes.
  EXPECT_EQ(Hex(CVMIntToHashBytes(Int::FromBigInt(BigInt::Pow2(256) + BigInt(2)))),
            std::string(63, '0') + "2");
  // The sign is dropped, so the result is 5 and not the two's complement form.
  EXPECT_EQ(Hex(CVMIntToHashBytes(Int::New(-5))), std::string(63, '0') + "5");

  EXPECT_EQ(BytesDataToCVMIntHash(B{0x01, 0x02}).ToBig(), BigInt(0x0102));
  EXPECT_EQ(BytesDataToCVMIntHash(B{}).ToBig(), BigInt(0));
  B forty(40);
  for (int i = 0; i < 40; ++i) forty[i] = static_cast<uint8_t>(i + 1);
  // Of 40 bytes the first 32 count, not the low-order 32.
  EXPECT_EQ(BytesDataToCVMIntHash(forty).ToBig(), BigInt::FromBytes(std::span(forty).first(32)));

  const B code = {0xa, 0xb, 0xc};
  EXPECT_EQ(GetDataFrom(code, 1, 4), (B{0xb, 0xc, 0, 0}));
  // An offset equal to the length is allowed and yields only the zero fill.
  EXPECT_EQ(GetDataFrom(code, 3, 4), B(4));
  EXPECT_EQ(GetDataFrom(code, 10, 4), B(4));
  EXPECT_EQ(GetDataFrom(code, 0, 2), (B{0xa, 0xb}));
  EXPECT_EQ(GetDataFrom(code, ~uint64_t{0}, 1), B(1));

  Address want{};
  want[19] = 5;
  // Bit 160 lies just above the 20 bytes and must vanish; this word is in range, while the next
  // one is held and takes the other path.
  EXPECT_EQ(BigToAddress(Int::FromBigInt(BigInt::Pow2(160) + BigInt(5))), want);
  EXPECT_EQ(BigToAddress(Int::FromBigInt(BigInt::Pow2(300) + BigInt(5))), want);
}

TEST(ToolsTest, HashesAndValues) {
  EXPECT_EQ(Hex(Keccak256({})), "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
  EXPECT_EQ(Keccak256Hash({}), ZeroHash);
  EXPECT_EQ(BlankHash, common::Hash{});
  EXPECT_EQ(ZeroAddress, common::Address{});
  const B a = {1, 2}, b = {3}, all = {1, 2, 3};
  const std::span<const uint8_t> pieces[] = {a, b};
  EXPECT_EQ(Keccak256ByDatas(pieces), Keccak256(all));
  // No pieces at all must hash like empty input.
  EXPECT_EQ(Keccak256ByDatas({}), Keccak256({}));
}

TEST(ToolsTest, NameHash) {
  EXPECT_EQ(NameHash(""), common::Hash{});
  EXPECT_EQ(Hex(NameHash("alice.im").b),
            "ae6bca0216a76f637f601c0b9520f4a81aacce5bd51a73da15a685f5b79d994d");
  // The empty label between the two dots is hashed too, so it must not be skipped.
  EXPECT_EQ(Hex(NameHash("a..b").b),
            "b80d4b864be023e45d8251fec7a9ef634c7f57759854947cebd921296a84a1a0");
  // Starts as the 32 zero bytes of the root node; appending the label's digest gives the one block
  // that is hashed for "im".
  B im(32);
  const auto label = Keccak256(B{'i', 'm'});
  im.insert(im.end(), label.begin(), label.end());
  EXPECT_EQ(Hex(NameHash("im").b), Hex(Keccak256(im)));
  EXPECT_NE(NameHash("Alice.im"), NameHash("alice.im"));
}

TEST(ToolsTest, ChainAddresses) {
  common::ChainSettings settings;
  B machine(20);
  for (int i = 0; i < 20; ++i) machine[i] = static_cast<uint8_t>(0xa0 + i);
  const AddressCoin coin = AddressToAddressCoin(settings, machine);
  EXPECT_EQ(settings.AddrPre(), "IM");
  // 2 prefix bytes, 20 input bytes, 4 check bytes and 1 length byte.
  ASSERT_EQ(coin.Bytes().size(), 27u);
  EXPECT_EQ(coin.GetPre(), "IM");
  EXPECT_EQ(coin.Data(), machine);
  EXPECT_EQ(coin.Bytes().back(), 2);
  EXPECT_EQ(AddressCoinToAddress(settings, coin).Bytes(), machine);
  // The same layout and check as the key store's short form for the same key hash.
  EXPECT_EQ(
      AddressToAddressCoin(settings, keystore::v2::coin_address::BuildAddr_old("IM", B(32)).Data()),
      keystore::v2::coin_address::BuildAddr_old("IM", B(32)));
  // Too short for prefix and 20 bytes: the zero address.
  EXPECT_EQ(AddressCoinToAddress(settings, AddressCoin(B(21, 7))), common::Address{});

  // A prefix given at construction is not replaced by the default.
  common::ChainSettings other("TX");
  EXPECT_EQ(AddressToAddressCoin(other, machine).GetPre(), "TX");
  common::ChainSettings fresh;
  // Reading an address needs the prefix length, so this direction also fixes the default in fresh
  // settings.
  EXPECT_EQ(AddressCoinToAddress(fresh, coin).Bytes(), machine);
  EXPECT_EQ(fresh.AddrPre(), "IM");
}

TEST(ToolsTest, NameHashAgreesWithPython) {
  const std::string dir = platform::testenv::TempDir("namehash");
  const std::string file = dir + "/names.txt";
  const std::string script = platform::testenv::Get("MORVELA_SOURCE_DIR") +
                             "/wuzo_chain/cvm/common/cvmutils/testdata/tools_crosscheck.py";
  // The script writes the expected values into the file; a non-zero exit ends the test before
  // anything is read.
  ASSERT_EQ(std::system(("/usr/bin/python3 " + script + " " + file).c_str()), 0);
  std::ifstream in(file);
  std::string kind, nameHex, digest;
  int n = 0, coins = 0;
  common::ChainSettings settings;
  // Each record is three tokens: the kind, the input in hexadecimal and the expected result.
  while (in >> kind >> nameHex >> digest) {
    if (kind == "coin") {
      EXPECT_EQ(Hex(AddressToAddressCoin(settings, Unhex(nameHex)).Bytes()), digest);
      ++coins;
      continue;
    }
    // An empty name is written as "-", since stream extraction cannot read an empty token.
    const B name = nameHex == "-" ? B{} : Unhex(nameHex);
    const std::string text(name.begin(), name.end());
    ASSERT_EQ(Hex(NameHash(text).b), digest) << '"' << text << '"';
    ++n;
  }
  // The counts keep an empty or cut-off file from passing with few or no comparisons.
  EXPECT_GT(n, 200);
  EXPECT_EQ(coins, 20);
  // A failed ASSERT above returns before this, leaving the directory in place.
  std::filesystem::remove_all(dir);
}

}  // namespace tools_test
}  // namespace wuzo_chain::cvm::common::cvmutils
