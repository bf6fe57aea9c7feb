/*
 * Checks the account builders against fixed addresses and against each other, then the registry
 * that hands them out. Most tests start from a small scalar, derive a pair, build the address and
 * compare its text, and repeat this through AddressFromPrivateKey to see that both ways meet. The
 * refusal tests look at the error code and also at the null address or empty keys beside it. The
 * Solana tests start from mnemonic words, and the registry test has to call Init before it looks
 * up a name.
 */
#include "keystore/v2/coin_address/account_builders.h"

#include <gtest/gtest.h>

#include "keystore/bip39/bip39.h"
#include "keystore/v2/coin_address/init.h"
#include "keystore/v2/coin_address/other_address.h"
#include "keystore/v2/coin_address/registry.h"
#include "keystore/v2/config/codes.h"
#include "platform/crypto/keccak.h"
#include "platform/crypto/secp256k1_keys.h"

namespace keystore::v2::coin_address {
namespace account_builders_test {

using B = std::vector<uint8_t>;

// Reads two digits at a time, and an odd last digit is dropped. The input must come without "0x",
// so callers cut that off.
B Unhex(std::string_view h) {
  B out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// Gives the public key of the scalar last, written big-endian into 32 bytes. The result is
// dereferenced unchecked, so last must not be 0, which has no public key.
B Puk(uint8_t last, bool compressed) {
  B k(32, 0);
  k[31] = last;
  return AsBytes(*platform::crypto::Secp256k1PublicKey(k, compressed));
}

// Sets only the last byte and relies on the other key bytes starting as zero, so the scalar equals
// last.
platform::crypto::Bip32Key KeyOf(uint8_t last) {
  platform::crypto::Bip32Key k;
  k.key[31] = last;
  return k;
}

// The secp256k1 group order n in hex, the smallest positive number that reduces to 0.
const std::string kOrderHex = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";
const std::string kAbandon =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";

// The first four texts mix capitals and small letters, the next two have capitals only and the
// last two small letters only, so code that wrote a single case would fail on some of them.
TEST(AccountModelTest, MixedCaseVectors) {
  for (const char* text :
       {"0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed", "0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359",
        "0xdbF03B407c01E7cD3CBea99509d93f8DDDC8C6FB", "0xD1220A0cf47c7B9Be7A2E6BA89F429762e7b9aDb",
        "0x52908400098527886E0F7030069857D2E4169EE7", "0x8617E340B3D01FA5F11F306F4090FD50E238070D",
        "0xde709f2102306220921060314715629080e2fb77",
        "0x27b1fdb04752bbc536007a920d24acb045561c26"}) {
    const B bytes = Unhex(std::string_view(text + 2));
    EXPECT_EQ(ETHAddress(bytes).String(), text);
    // Longer data gives its last 20 bytes, shorter is padded in front.
    B longer = {1, 2, 3};
    longer.insert(longer.end(), bytes.begin(), bytes.end());
    EXPECT_EQ(AddressETHBuilder().GetAddressStr(longer), text);
  }
  // No data at all is padded to 20 zero bytes, hence 40 zeros.
  EXPECT_EQ(ETHAddress(B{}).String(), "0x" + std::string(40, '0'));
  B padded(19, 0);
  padded.push_back(0xab);
  EXPECT_EQ(MixedCaseText(B{0xab}), ETHAddress(padded).String());
  EXPECT_EQ(ETHAddress(B(20, 1)).B58String(), "");
}

TEST(AccountModelTest, FiveNamesOneKeyAndTheTronForm) {
  const platform::crypto::Bip32Key key = KeyOf(1);
  AddressETHBuilder eth;
  auto [prk, puk, err] = eth.BuildPukAndPrk(key);
  ASSERT_TRUE(err.CheckSuccess());
  ASSERT_EQ(puk.size(), 65u);
  EXPECT_EQ(prk, B(key.key.begin(), key.key.end()));
  auto [addr, aerr] = eth.BuildAddress("", puk);
  ASSERT_TRUE(aerr.CheckSuccess());
  // The key of scalar 1 is the generator, whose account is well known.
  EXPECT_EQ(addr->String(), "0x7E5F4552091A69125d5DfCb7b8C2659029395Bdf");
  // These four forward to the ETH builder, so the pair and the address must come out identical.
  AddressBSCBuilder bsc;
  AddressPOLYGONBuilder polygon;
  AddressAVAXCBuilder avax;
  AddressETCBuilder etc;
  for (const CoinTypeAddressFactoryInterface* b :
       std::initializer_list<const CoinTypeAddressFactoryInterface*>{&bsc, &polygon, &avax, &etc}) {
    auto [p2, k2, e2] = b->BuildPukAndPrk(key);
    EXPECT_EQ(p2, prk);
    EXPECT_EQ(k2, puk);
    // The same key goes in as a private key this time, and must lead to the address derived above.
    auto [a2, k3, e3] = b->AddressFromPrivateKey("", prk);
    ASSERT_TRUE(e3.CheckSuccess());
    EXPECT_EQ(a2->String(), addr->String());
  }

  AddressTrxBuilder trx;
  auto [tprk, tpuk, terr] = trx.BuildPukAndPrk(key);
  ASSERT_TRUE(terr.CheckSuccess());
  // The TRON builder reduces the key where the ETH builder does not, but 1 is below the order, so
  // both give the same 65 bytes.
  EXPECT_EQ(tpuk, puk);
  auto [taddr, taerr] = trx.BuildAddress("", tpuk);
  ASSERT_TRUE(taerr.CheckSuccess());
  const B& t = taddr->Bytes();
  ASSERT_EQ(t.size(), 25u);
  EXPECT_EQ(t[0], TronBytePrefix);
  // After the prefix come the same 20 hash bytes as in the ETH address, since both use
  // PubBsToAddress on the same point.
  EXPECT_EQ(B(t.begin() + 1, t.begin() + 21), addr->Bytes());
  // The check code is computed over the first 21 bytes, prefix included, and fills the last 4 of
  // the 25.
  EXPECT_EQ(BuildVerificationCode(AsText(std::span(t).first(21))),
            std::string(AsText(std::span(t).last(4))));
  EXPECT_EQ(taddr->String().size(), 34u);
  EXPECT_EQ(taddr->String()[0], 'T');
  EXPECT_EQ(taddr->B58String(), taddr->String());
  EXPECT_EQ(trx.GetAddressStr(t), taddr->String());
}

TEST(AccountModelTest, KeysRefusedOrRead) {
  AddressETHBuilder eth;
  const B key31(31, 7);
  // 31 bytes are too short for the strict reading; the XRP builder below takes the same bytes as a
  // number and pads them to a full scalar.
  auto [a1, p1, e1] = eth.AddressFromPrivateKey("", key31);
  EXPECT_EQ(e1.Code, utils::ERROR_CODE_system_error_self);
  EXPECT_EQ(a1, nullptr);
  // The order has the right length but lies one above the largest allowed key, n - 1.
  auto [a2, p2, e2] = AddressTrxBuilder().AddressFromPrivateKey("", Unhex(kOrderHex));
  EXPECT_EQ(e2.Code, utils::ERROR_CODE_system_error_self);
  auto [x1, xp1, xe1] = AddressXRPBuilder().AddressFromPrivateKey("", key31);
  EXPECT_TRUE(xe1.CheckSuccess());
  EXPECT_EQ(xp1.size(), 33u);
  // A compressed key is a valid point, yet this builder takes only the 65-byte form.
  auto [bad, berr] = eth.BuildAddress("", Puk(1, true));
  EXPECT_EQ(berr.Code, utils::ERROR_CODE_system_error_self);
  EXPECT_EQ(bad, nullptr);

  // Keys that reduce to 0 modulo the group order have no public key.
  AddressXRPBuilder xrp;
  AddressFILBuilder fil;
  for (const B& zero : {B(32, 0), B{}, Unhex(kOrderHex), Unhex(kOrderHex + "ff")}) {
    for (const CoinTypeAddressFactoryInterface* b :
         std::initializer_list<const CoinTypeAddressFactoryInterface*>{&xrp, &fil}) {
      auto [addr, puk, err] = b->AddressFromPrivateKey("", zero);
      // A refusal must leave nothing usable behind: an error code, a null address and an empty
      // public key.
      EXPECT_EQ(err.Code, utils::ERROR_CODE_system_error_self);
      EXPECT_EQ(addr, nullptr);
      EXPECT_TRUE(puk.empty());
    }
  }
  for (const CoinTypeAddressFactoryInterface* b :
       std::initializer_list<const CoinTypeAddressFactoryInterface*>{&xrp, &fil, &eth}) {
    // A default key holds the scalar 0. The XRP and FIL builders refuse it after reducing, the ETH
    // builder through its strict reading.
    auto [prk, puk, err] = b->BuildPukAndPrk(platform::crypto::Bip32Key{});
    EXPECT_EQ(err.Code, utils::ERROR_CODE_system_error_self);
    EXPECT_TRUE(prk.empty() && puk.empty());
  }
}

TEST(AccountModelTest, XrpText) {
  B payload(21, 0);
  const std::string check = BuildVerificationCode(AsText(payload));
  payload.insert(payload.end(), check.begin(), check.end());
  // Base58 writes each leading zero byte as the first letter of the alphabet, so the 21 zero bytes
  // give 21 times "r", and the other letters come from the 4 check bytes.
  EXPECT_EQ(RippleBase58(AsText(payload)), "rrrrrrrrrrrrrrrrrrrrrhoLvTp");
  auto [addr, err] = AddressXRPBuilder().BuildAddress("", Puk(1, true));
  ASSERT_TRUE(err.CheckSuccess());
  EXPECT_TRUE(addr->String().starts_with("r"));
  EXPECT_EQ(addr->B58String(), "");
  // The address bytes already are the text, so GetAddressStr has to return them unchanged.
  EXPECT_EQ(AddressXRPBuilder().GetAddressStr(addr->Bytes()), addr->String());
}

TEST(FilecoinTest, TextsAsPython) {
  // f1 and base32 of blake2b(key, 20) and blake2b(0x01 ‖ that, 4), from Debian's python3.
  struct Case {
    uint8_t scalar;
    std::string text;
  } cases[] = {{1, "f1wcuzrs736zqzbbjjdgl2wvyyufuk4pefbymzf2i"},
               {2, "f1zq74sjmud64dhfowxkybc3sbw3abpcxbckglw6i"}};
  for (const Case& c : cases) {
    for (bool compressed : {true, false}) {
      // Both forms of the key must give one text, because the compressed one is expanded before
      // hashing.
      auto text = pubKeyToFilecoinAddress(AsText(Puk(c.scalar, compressed)), true);
      ASSERT_TRUE(text);
      EXPECT_EQ(*text, c.text);
      EXPECT_EQ(text->size(), 41u);
    }
  }
  B prk(32, 0);
  prk[31] = 1;
  auto [addr, puk, err] = AddressFILBuilder().AddressFromPrivateKey("", prk);
  ASSERT_TRUE(err.CheckSuccess());
  EXPECT_EQ(addr->String(), cases[0].text);
  // The builder returns the 33-byte key although the address is hashed from the 65-byte form.
  EXPECT_EQ(puk, Puk(1, true));
  // The network letter is not part of the checksum, so the rest of the text stays the same.
  EXPECT_EQ(*pubKeyToFilecoinAddress(AsText(Puk(1, true)), false), "t" + cases[0].text.substr(1));

  // 64 bytes is the length of a point without its mark byte, which is not accepted either.
  auto bad = pubKeyToFilecoinAddress(std::string(64, '\1'), true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(),
            "pubkey must be 65 bytes (uncompressed) or 33 bytes (compressed), got 64");
  // The length and the mark byte are right, but no point of the curve has x = 0, so the failure
  // comes from the parser and not from the length check.
  auto off = pubKeyToFilecoinAddress("\x02" + std::string(32, '\0'), true);
  ASSERT_FALSE(off);
  EXPECT_TRUE(off.error().Text().starts_with("parse compressed pubkey: "));
  auto [none, berr] = AddressFILBuilder().BuildAddress("", B(64, 1));
  EXPECT_EQ(berr.Code, utils::ERROR_CODE_system_error_self);
  EXPECT_EQ(none, nullptr);
}

TEST(SolanaTest, KeysFromTheWords) {
  AddressSOLBuilder sol;
  const auto& english = *bip39::wordlists::English();
  // Public keys along m/44'/501'/0'/i' from Debian's python3 (pbkdf2, hmac, PyNaCl).
  struct Case {
    uint32_t index;
    std::string address;
  } cases[] = {{3, "EbRros2uDEJC6pnyrkj6woipb4PSejP7Q4sWuPyFopZN"},
               {5, "A9dXuWYcryX43eLhFFZ2BmAXu32oRHY3hZ2xftfyXxWB"}};
  for (const Case& c : cases) {
    // index is the last level of the path, so the two cases differ only there.
    auto [prk, puk, err] = sol.BuildSolPukAndPrk(kAbandon, 44, 501, 0, c.index, english);
    ASSERT_TRUE(err.CheckSuccess()) << err.Msg;
    ASSERT_EQ(prk.size(), 64u);
    // The second half of the stored private key is the public key.
    EXPECT_EQ(puk, B(prk.begin() + 32, prk.end()));
    auto [addr, aerr] = sol.BuildAddress("", puk);
    ASSERT_TRUE(aerr.CheckSuccess());
    EXPECT_EQ(addr->String(), c.address);
    EXPECT_EQ(addr->B58String(), c.address);
    // Importing the stored 64 bytes must lead back to the derived address.
    auto [again, againPuk, ierr] = sol.AddressFromPrivateKey("", prk);
    ASSERT_TRUE(ierr.CheckSuccess());
    EXPECT_EQ(again->String(), c.address);
  }
  // One byte over the 32 of an Ed25519 public key.
  auto [bad, berr] = sol.BuildAddress("", B(33, 1));
  EXPECT_EQ(berr, (utils::ERROR{config::ERROR_code_seed_password_fail, ""}));
  EXPECT_EQ(bad, nullptr);
  auto [bad2, bp, berr2] = sol.AddressFromPrivateKey("", B(63, 1));
  EXPECT_EQ(berr2.Code, config::ERROR_code_seed_password_fail);
  // The BIP-32 way reports success with both keys empty, so success alone does not mean there is a
  // key.
  auto [np, nk, nerr] = sol.BuildPukAndPrk(KeyOf(1));
  EXPECT_TRUE(nerr.CheckSuccess() && np.empty() && nk.empty());
  // Both words are in the list, but two words are no valid sentence length.
  auto [wp, wk, werr] = sol.BuildSolPukAndPrk("abandon about", 44, 501, 0, 0, english);
  EXPECT_EQ(werr.Code, utils::ERROR_CODE_system_error_self);
}

TEST(SolanaTest, WordsOfTheirOwnList) {
  // A sentence of another language is checked against the list given, whatever list the
  // process has made current.
  auto entropy = std::string(16, '\x5a');
  const auto& chinese = *bip39::wordlists::ChineseSimplified();
  // 16 bytes of entropy make a sentence of 12 words.
  auto words = bip39::NewMnemonic(entropy, chinese);
  ASSERT_TRUE(words);
  // The current list is deliberately not the one passed below, so success there can only come from
  // the argument.
  bip39::SetWordList(bip39::wordlists::English());
  auto [prk, puk, err] =
      AddressSOLBuilder().BuildSolPukAndPrk(words->view(), 44, 501, 0, 0, chinese);
  EXPECT_TRUE(err.CheckSuccess()) << err.Msg;
  EXPECT_EQ(puk.size(), 32u);
  // The same words must fail with the English list, which does not contain them.
  auto [p2, k2, e2] = AddressSOLBuilder().BuildSolPukAndPrk(words->view(), 44, 501, 0, 0,
                                                            *bip39::wordlists::English());
  EXPECT_EQ(e2.Code, utils::ERROR_CODE_system_error_self);
}

TEST(RegistryStartUpTest, EveryNameHasItsBuilderAndType) {
  Init();
  struct Case {
    const char* name;
    uint32_t slip44;
  } cases[] = {{"AVAX", 60},
               {"BCH", 145},
               {"BNB", 60},
               {"BTC", 0},
               {"BTC_NativeSegWit", 0},
               {"BTC_NestedSegWit", 0},
               {"BTC_Taproot", 0},
               {"YUX", 733},
               {"YUX_DH", 734},
               {"DOGE", 3},
               {"ETC", 61},
               {"ETH", 60},
               {"FIL", 461},
               {"LTC", 2},
               {"LTC_NestedSegWit", 2},
               {"MATIC", 60},
               {"SOL", 501},
               {"TRX", 195},
               {"XRP", 144}};
  for (const Case& c : cases) {
    // The registry gives the coin type with the hardened bit set, so the plain number in the table
    // gets it added before the comparison.
    EXPECT_EQ(GetCoinType(c.name), c.slip44 | kCoinTypeHardened) << c.name;
    EXPECT_NE(GetCoinTypeFactory(c.name), nullptr) << c.name;
  }
  // A name nobody registered gives null, not some default builder.
  EXPECT_EQ(GetCoinTypeFactory("DASH"), nullptr);
  // BuildSolPukAndPrk is declared on the concrete class and overrides nothing, so the registered
  // object must really be of that type for a cast to reach it.
  EXPECT_NE(dynamic_cast<const AddressSOLBuilder*>(GetCoinTypeFactory("SOL").get()), nullptr);
}

}  // namespace account_builders_test
}  // namespace keystore::v2::coin_address
