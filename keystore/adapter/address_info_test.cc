/*
 * Checks that remembered texts outlive changes to the fields behind them, that several tasks can
 * read one record at once, and that the JSON forms round-trip and refuse malformed input.
 */
#include "keystore/adapter/address_info.h"

#include <gtest/gtest.h>

#include <thread>

#include "keystore/adapter/keystore_interface.h"

namespace keystore::adapter {
namespace {

using B = std::vector<uint8_t>;

TEST(AddressInfoTest, RememberedTexts) {
  AddressInfo a;
  EXPECT_EQ(a.GetAddrStr(), "");
  EXPECT_EQ(a.GetPukStr(), "");
  a.Puk = B(32, 0xAB);
  a.Puk[0] = 0x01;
  const std::string hex = a.GetPukStr();
  EXPECT_EQ(hex.size(), 64u);
  EXPECT_EQ(hex.substr(0, 4), "01ab");
  // The new key does not show until PukStr is cleared, because the reader recomputes only an empty
  // text.
  a.Puk = B(32, 0);
  EXPECT_EQ(a.GetPukStr(), hex);
  a.PukStr.clear();
  EXPECT_EQ(a.GetPukStr(), std::string(64, '0'));

  a.Addr = crypto::BuildAddr("IM", B(32));
  EXPECT_EQ(a.GetAddrStr(), "IMHqoNfpAJFMy9E36DBSk1ktPQ9o9fUAtfB3");
  // Even an emptied Addr leaves the remembered text in place.
  a.Addr = crypto::AddressCoin();
  EXPECT_EQ(a.GetAddrStr(), "IMHqoNfpAJFMy9E36DBSk1ktPQ9o9fUAtfB3");

  // Many tasks on one fresh record all see the one text.
  AddressInfo shared;
  shared.Addr = crypto::BuildAddr("IM", B(32));
  shared.Puk = B(32, 7);
  std::string sevens;
  for (int k = 0; k < 32; ++k) sevens += "07";
  // Declared after shared and sevens, so the threads are joined before the objects they use are
  // destroyed.
  std::vector<std::jthread> tasks;
  for (int i = 0; i < 8; ++i) {
    tasks.emplace_back([&] {
      EXPECT_EQ(shared.GetAddrStr(), "IMHqoNfpAJFMy9E36DBSk1ktPQ9o9fUAtfB3");
      EXPECT_EQ(shared.GetPukStr(), sevens);
    });
  }
}

TEST(AddressInfoTest, JsonForm) {
  AddressInfo a;
  a.Index = 3;
  a.Nickname = "main";
  a.Addr = crypto::AddressCoin(B{'I', 'M', 2});
  a.Puk = {0xFF, 0xEE};
  a.SubKey = {1};
  a.CheckHash = {};
  a.Version = 2;
  // Fills both remembered texts, so that the dump below proves they stay out of the JSON.
  a.GetAddrStr();
  a.GetPukStr();
  const nlohmann::json j = AddressInfoToJson(a);
  // nlohmann::json sorts object keys by name, hence this order. Bytes 49 4D 02 become "SU0C", and
  // FF EE become "/+4=" with one pad.
  EXPECT_EQ(j.dump(), R"({"addr":"SU0C","checkhash":"","index":3,"nickname":"main","puk":"/+4=",)"
                      R"("subKey":"AQ==","version":2})");
  auto back = AddressInfoFromJson(j);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(back->Addr, a.Addr);
  EXPECT_EQ(back->Puk, a.Puk);
  EXPECT_EQ(back->SubKey, a.SubKey);
  EXPECT_EQ(back->Index, 3u);
  EXPECT_EQ(back->Version, 2);
  EXPECT_EQ(back->Nickname, "main");
  EXPECT_EQ(back->AddrStr, "");

  // In turn: missing padding, a blank that keeps the length at 4, a character outside Base64, a
  // text for a number, a number for a text, and an array instead of an object.
  for (const char* bad : {R"({"puk":"/+4"})", R"({"puk":"/+4 "})", R"({"puk":"*+4="})",
                          R"({"index":"3"})", R"({"nickname":1})", R"([])"}) {
    EXPECT_FALSE(AddressInfoFromJson(nlohmann::json::parse(bad)).has_value()) << bad;
  }
}

TEST(DHKeyPairTest, JsonForm) {
  DHKeyPair d;
  d.Index = 1;
  d.KeyPair.PublicKey[0] = 9;
  d.KeyPair.PrivateKey[31] = 255;
  d.SubKey = {2, 3, 4};
  const nlohmann::json j = DHKeyPairToJson(d);
  ASSERT_TRUE(j["keypair"]["PublicKey"].is_array());
  EXPECT_EQ(j["keypair"]["PublicKey"].size(), 32u);
  EXPECT_EQ(j["keypair"]["PublicKey"][0], 9);
  EXPECT_EQ(j["keypair"]["PrivateKey"][31], 255);
  EXPECT_EQ(j["subKey"], "AgME");
  EXPECT_EQ(j["checkhash"], "");
  auto back = DHKeyPairFromJson(j);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(back->KeyPair, d.KeyPair);
  EXPECT_EQ(back->SubKey, d.SubKey);

  nlohmann::json wrong = j;
  // A key element has to fit in a byte, so 256 is one too many.
  wrong["keypair"]["PrivateKey"][0] = 256;
  EXPECT_FALSE(DHKeyPairFromJson(wrong).has_value());
  wrong = j;
  // Leaves 31 elements where 32 are needed.
  wrong["keypair"]["PublicKey"].erase(0);
  EXPECT_FALSE(DHKeyPairFromJson(wrong).has_value());
}

// The interface compiles as a host would implement it: every operation is pure.
static_assert(std::is_abstract_v<KeystoreInterface>);

}  // namespace
}  // namespace keystore::adapter
