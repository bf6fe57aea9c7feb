/*
 * Checks the builders and the encoders below them against fixed address texts and against each
 * other. Keys come from one well-known mnemonic through FirstKey, so the expected texts can be
 * compared with other wallets. A builder's result is usually read back by several routes, such as
 * the address object, its stored bytes and the raw WIF, which have to agree. The encoding tests at
 * the end call the SegWit, CashAddr and hash functions directly, to pin down refusals that the
 * builders do not reach.
 */
#include "keystore/v2/coin_address/bitcoin_builders.h"

#include <gtest/gtest.h>

#include "keystore/adapter/base58/base58.h"
#include "keystore/bip39/bip39.h"
#include "keystore/v2/coin_address/bitcoin_encoding.h"
#include "keystore/v2/coin_address/other_address.h"
#include "keystore/v2/coin_address/wif.h"
#include "platform/crypto/bip32.h"
#include "platform/crypto/secp256k1_keys.h"
#include "platform/crypto/sha2.h"

namespace keystore::v2::coin_address {
namespace bitcoin_builders_test {

using platform::crypto::Bip32Key;
using platform::crypto::kBip32Hardened;

// Reads two digits at a time; an odd last digit is dropped, and a pair that does not start with a
// hex digit makes stoi throw.
std::string Unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

std::string Hex(std::string_view b) {
  static constexpr char d[] = "0123456789abcdef";
  std::string s;
  // Taking each character as unsigned keeps c >> 4 between 0 and 15; a negative char would index
  // outside the digits.
  for (unsigned char c : b) s += {d[c >> 4], d[c & 15]};
  return s;
}

// Only a view: the string has to outlive the span. A temporary passed straight into a call lives
// until that full expression ends.
std::span<const uint8_t> S(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The first receiving key of an account of the "abandon … about" test mnemonic.
Bip32Key FirstKey(uint32_t purpose, uint32_t coin) {
  const std::string words =
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
      "about";
  // The empty passphrase is part of the vectors; another one would give a different seed and so
  // different addresses.
  auto seed = bip39::NewSeedWithErrorChecking(words, "", *bip39::wordlists::English());
  auto k = platform::crypto::Bip32Master(seed->view());
  // The path is purpose'/coin'/0'/0/0. The lone kBip32Hardened is account 0, since hardening only
  // sets that bit on the index.
  for (uint32_t i : {purpose | kBip32Hardened, coin | kBip32Hardened, kBip32Hardened, 0u, 0u})
    k = platform::crypto::Bip32Child(*k, i);
  return *k;
}

TEST(BitcoinBuildersTest, PublishedAccountVectors) {
  // The case holds a reference, so the builders are named locals that outlive the table.
  struct Case {
    const CoinTypeAddressFactoryInterface& builder;
    uint32_t purpose, coin;
    std::string address, wif;
  };
  AddressBTCNativeSegWitBuilder native;
  AddressBTCTaprootBuilder taproot;
  AddressBTCNestedSegWitBuilder nested;
  const Case cases[] = {
      {native, 84, 0, "bc1qcr8te4kr609gcawutmrza0j4xv80jy8z306fyu",
       "KyZpNDKnfs94vbrwhJneDi77V6jF64PWPF8x5cdJb8ifgg2DUc9d"},
      {taproot, 86, 0, "bc1p5cyxnuxmeuwuvkwfem96lqzszd02n6xdcjrs20cac6yqjjwudpxqkedrcr", ""},
      // The test-network key of the nested vector, under the main network's script version:
      // the script hash of 2Mww8dCYPUpKHofjgcXcBCEGmniw9CoaiD2.
      {nested, 49, 1, "36NvZTcMsMowbt78wPzJaHHWaNiyR73Y4g", ""},
  };
  for (const Case& c : cases) {
    auto [prk, puk, err] = c.builder.BuildPukAndPrk(FirstKey(c.purpose, c.coin));
    ASSERT_TRUE(err.CheckSuccess()) << err.Msg;
    // 1 version byte + 32 key bytes + 1 compression mark + 4 check bytes = 38; the public key is 1
    // parity byte + 32 = 33.
    EXPECT_EQ(prk.size(), 38u);
    EXPECT_EQ(puk.size(), 33u);
    // Only the first case lists a WIF; an empty one skips the comparison.
    if (!c.wif.empty()) {
      EXPECT_EQ(Base58Text(prk), c.wif);
    }
    // The prefix argument must leave no trace in the address, which the exact comparison below
    // would show.
    auto [addr, aerr] = c.builder.BuildAddress("ignored", puk);
    ASSERT_TRUE(aerr.CheckSuccess()) << aerr.Msg;
    EXPECT_EQ(addr->String(), c.address);
    // The stored bytes alone have to be enough to print the address again, both directly and
    // through a new object.
    EXPECT_EQ(c.builder.GetAddressStr(addr->Bytes()), c.address);
    EXPECT_EQ(c.builder.NewAddress(addr->Bytes())->String(), c.address);
    // From the key's raw WIF, as a host imports it.
    auto [again, againPuk, ierr] = c.builder.AddressFromPrivateKey("", prk);
    // The round trip ties the two halves together: what BuildPukAndPrk writes must parse in
    // AddressFromPrivateKey and lead to the same key and address.
    ASSERT_TRUE(ierr.CheckSuccess());
    EXPECT_EQ(again->String(), c.address);
    EXPECT_EQ(againPuk, puk);
  }
}

// Runs one compressed key through the eight kinds and checks the start of the text and the stored
// form, not whole addresses.
TEST(BitcoinBuildersTest, AddressFormsOfOneKey) {
  const Bip32Key key = FirstKey(44, 0);
  const std::string puk = key.PublicKey();
  struct Case {
    std::shared_ptr<CoinTypeAddressFactoryInterface> builder;
    std::string_view start;
    size_t storedSize;  // 0: the text is stored
    bool base58;
  } cases[] = {
      {std::make_shared<AddressBTCBuilder>(), "1", 25, true},
      {std::make_shared<AddressBTCNestedSegWitBuilder>(), "3", 25, true},
      {std::make_shared<AddressBTCNativeSegWitBuilder>(), "bc1q", 0, false},
      {std::make_shared<AddressBTCTaprootBuilder>(), "bc1p", 0, false},
      {std::make_shared<AddressLTCBuilder>(), "L", 25, true},
      {std::make_shared<AddressLTCNestedSegWitBuilder>(), "M", 0, false},
      {std::make_shared<AddressDOGEBuilder>(), "D", 25, true},
      {std::make_shared<AddressBCHBuilder>(), "q", 0, false},
  };
  for (const auto& c : cases) {
    auto [addr, err] = c.builder->BuildAddress("", S(puk));
    ASSERT_TRUE(err.CheckSuccess()) << c.start;
    const std::string text = addr->String();
    EXPECT_TRUE(text.starts_with(c.start)) << text;
    EXPECT_EQ(c.builder->GetAddressStr(addr->Bytes()), text);
    if (c.base58) {
      // 25 stored bytes are 1 version byte, the 20-byte hash and 4 check bytes.
      EXPECT_EQ(addr->Bytes().size(), c.storedSize);
      EXPECT_EQ(addr->B58String(), text);
    } else {
      // These kinds store the finished text, so their bytes equal it and B58String has nothing to
      // give.
      EXPECT_EQ(std::string(addr->Bytes().begin(), addr->Bytes().end()), text);
      EXPECT_EQ(addr->B58String(), "");
    }
    EXPECT_EQ(addr->Data(), addr->Bytes());
    // Wrapping no bytes has to give an object with an empty text rather than a null pointer.
    EXPECT_EQ(c.builder->NewAddress({})->String(), "");
  }
  auto [bch, _] = AddressBCHBuilder().BuildAddress("", S(puk));
  // The version byte and the 20-byte hash are 168 bits, or 34 characters of 5 bits; 8 checksum
  // characters make 42. The network prefix is not part of the text.
  EXPECT_EQ(bch->String().size(), 42u);
  // An uncompressed key hashes to another legacy address.
  auto full = platform::crypto::Secp256k1ParsePublicKey(S(puk), false);
  // Hash160 runs over the bytes as given, here 33, and 65 in the next call, so one key has two
  // legacy addresses.
  auto [legacy, e1] = AddressBTCBuilder().BuildAddress("", S(puk));
  auto [legacyFull, e2] = AddressBTCBuilder().BuildAddress("", S(*full));
  EXPECT_NE(legacy->String(), legacyFull->String());
  EXPECT_TRUE(legacyFull->String().starts_with("1"));
}

TEST(BitcoinBuildersTest, AnyParsedWifGivesThisCoinsCompressedAddress) {
  const Bip32Key key = FirstKey(44, 0);
  // The expected address comes from the public key alone, so the WIFs below can affect only the
  // parsing step.
  auto [want, e] = AddressBTCBuilder().BuildAddress("", S(key.PublicKey()));
  // The three differ in version byte or compression flag while holding the same key, so one
  // address is expected for all.
  for (const auto& wif : {CreateWIF(key.key, LTCParams, true), CreateWIF(key.key, BTCParams, false),
                          CreateWIF(key.key, DOGEParams, true)}) {
    auto [addr, puk, err] = AddressBTCBuilder().AddressFromPrivateKey("", wif);
    ASSERT_TRUE(err.CheckSuccess()) << err.Msg;
    EXPECT_EQ(addr->String(), want->String());
    EXPECT_EQ(puk.size(), 33u);
  }
  struct Bad {
    std::vector<uint8_t> wif;
    // Each case stops at a later step than the one before: 36 bytes fail the length test, 38 equal
    // bytes pass it and fail the checksum, and the zero key has a correct checksum and fails only
    // when its public key is derived.
    std::string msg;
  } bad[] = {
      {std::vector<uint8_t>(36, 1), "invalid WIF length"},
      {std::vector<uint8_t>(38, 1), "checksum mismatch"},
      // A key that reduces to 0 has no public key.
      {CreateWIF(PrivateKey{}, BTCParams, true), "invalid private key"},
  };
  for (const Bad& b : bad) {
    auto [addr, puk, err] = AddressBTCBuilder().AddressFromPrivateKey("", b.wif);
    EXPECT_EQ(err.Code, utils::ERROR_CODE_system_error_self);
    EXPECT_EQ(err.Msg, b.msg);
    // A failure must leave nothing usable behind: no address and no public key.
    EXPECT_EQ(addr, nullptr);
    EXPECT_TRUE(puk.empty());
  }
}

TEST(BitcoinBuildersTest, TaprootRefusesAPointOffTheCurve) {
  // The length and the leading 02 are those of a compressed key, so only the curve test can refuse
  // it: with x = 0 the equation becomes y² = 7, which has no solution in this field.
  const std::string offCurve = "\x02" + std::string(32, '\0');
  auto [addr, err] = AddressBTCTaprootBuilder().BuildAddress("", S(offCurve));
  EXPECT_EQ(err.Code, utils::ERROR_CODE_system_error_self);
  EXPECT_TRUE(err.Msg.starts_with("ParsePubKey error: ")) << err.Msg;
  EXPECT_EQ(addr, nullptr);
}

TEST(BitcoinEncodingTest, CashAddrP2pkhVectors) {
  struct Case {
    std::string hash, text;
  } cases[] = {
      {"f5bf48b397dae70be82b3cca4793f8eb2b6cdac9", "qr6m7j9njldwwzlg9v7v53unlr4jkmx6eylep8ekg2"},
      {"76a04053bda0a88bda5177b86a15c3b29f559873", "qpm2qsznhks23z7629mms6s4cwef74vcwvy22gdx6a"},
  };
  for (const Case& c : cases) {
    // The prefix goes into the checksum but not into the text, so a wrong prefix would change the
    // last 8 characters only.
    EXPECT_EQ(EncodeCashAddr("bitcoincash", 0, Unhex(c.hash)), c.text);
  }
}

TEST(BitcoinEncodingTest, SegWitTexts) {
  // An empty error in a refused case means that only the refusal is checked, not its wording.
  struct Case {
    std::string text;
    int version;  // -1: refused
    std::string program;
    std::string error = {};
  } cases[] = {
      {"BC1QW508D6QEJXTDG4Y5R3ZARVARY0C5XW7KV8F3T4", 0, "751e76e8199196d454941c45d1b3a323f1433bd6"},
      {"tb1qrp33g0q5c5txsp9arysrx4k6zdkfs4nce4xj0gdcccefvpysxf3q0sl5k7", 0,
       "1863143c14c5166804bd19203356da136c985678cd4d27a1b8c6329604903262"},
      {"bc1pw508d6qejxtdg4y5r3zarvary0c5xw7kw508d6qejxtdg4y5r3zarvary0c5xw7kt5nd6y", 1,
       "751e76e8199196d454941c45d1b3a323f1433bd6751e76e8199196d454941c45d1b3a323f1433bd6"},
      {"BC1SW50QGDZ25J", 16, "751e"},
      {"bc1zw508d6qejxtdg4y5r3zarvaryvaxxpcs", 2, "751e76e8199196d454941c45d1b3a323"},
      {"tb1pqqqqp399et2xygdj5xreqhjjvcmzhxw4aywxecjdzew6hylgvsesf3hn0c", 1,
       "000000c4a5cad46221b2a187905e5266362b99d5e91c6ce24d165dab93e86433"},
      // Refused by the standard, taken here: the part before the separator is not compared
      // with anything, and versions 2 to 16 take either checksum.
      {"tc1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vq5zuyut", 1,
       "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"},
      {"tb1z0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vqglt7rf", 2,
       "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"},
      {"BC1S0XLXVLHEMJA6C4DQV22UAPCTQUPFHLXM9H8Z3K2E72Q4K9HCZ7VQ54WELL", 16,
       "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"},
      {"bc1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vqh2y7hd", -1, "",
       "invalid checksum expected bech32m encoding for address with witness version 1"},
      {"bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kemeawh", -1, "",
       "invalid checksum expected bech32 encoding for address with witness version 0"},
      {"tb1q0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vq24jc47", -1, "",
       "invalid checksum expected bech32 encoding for address with witness version 0"},
      {"BC130XLXVLHEMJA6C4DQV22UAPCTQUPFHLXM9H8Z3K2E72Q4K9HCZ7VQ7ZWS8R", -1, "",
       "invalid witness version: 17"},
      {"bc1pw5dgrnzv", -1, "", "invalid data length"},
      {"bc1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7v8n0nx0muaewav253zgeav", -1, "",
       "invalid data length"},
      {"BC1QR508D6QEJXTDG4Y5R3ZARVARYV98GJ9P", -1, "",
       "invalid data length for witness version 0: 16"},
      {"bc1p38j9r5y49hruaue7wxjce0updqjuyyx0kh56v8s25huc6995vvpql3jow4", -1, ""},
      {"tb1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vq47Zagq", -1, ""},
      {"bc1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7v07qwwzcrf", -1, ""},
      {"tb1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vpggkg4j", -1, ""},
      {"bc1gmk9yu", -1, ""},
  };
  for (const Case& c : cases) {
    auto d = decodeSegWitAddress(c.text);
    // Refused cases end here, since there is no version or program to encode again.
    if (c.version < 0) {
      ASSERT_FALSE(d) << c.text;
      if (!c.error.empty()) {
        EXPECT_EQ(d.error().Text(), c.error) << c.text;
      }
      continue;
    }
    ASSERT_TRUE(d) << c.text << ": " << d.error().Text();
    EXPECT_EQ(d->version, c.version) << c.text;
    EXPECT_EQ(Hex(d->program), c.program) << c.text;
    // What this side writes: lower case, and only versions 0 and 1.
    auto again = encodeSegWitAddress(c.text.substr(0, c.text.rfind('1')), d->version, d->program);
    if (c.version <= 1) {
      ASSERT_TRUE(again) << c.text;
      std::string lower = c.text;
      // The cast matters because tolower is defined only for unsigned char values and EOF.
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      EXPECT_EQ(*again, lower);
    } else {
      // The encoder is narrower than the decoder: versions from 2 on can be read but not written.
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().Text(), "unsupported witness version " + std::to_string(c.version));
    }
  }
  // One byte short of the 32-byte x coordinate that a Taproot output holds.
  auto wrong = encodeTaprootAddress(std::string(31, '\1'), BTCParams);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Text(), "witness program must be 32 bytes for p2tr");
}

TEST(BitcoinEncodingTest, HashForms) {
  // The tag's hash twice, then the message.
  EXPECT_EQ(Hex(taggedHash("TapTweak", "")),
            Hex(platform::crypto::Sha256(platform::crypto::Sha256("TapTweak") +
                                         platform::crypto::Sha256("TapTweak"))));
  // Version 0 and a zero hash are 21 zero bytes, and Base58 writes each leading zero byte as '1'.
  // The expected text thus opens with 21 ones, and the other 6 characters come from the 4 check
  // bytes.
  const std::string v = versionByteAddHashByCreateAddress(0, std::string(20, '\0'));
  EXPECT_EQ(adapter::base58::Encode(v), "1111111111111111111114oLvT2");
}

}  // namespace bitcoin_builders_test
}  // namespace keystore::v2::coin_address
