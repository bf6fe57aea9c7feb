/*
 * Checks the record JSON form in both directions against a golden file that holds one transaction
 * per class. Reader and writer share their field lists, so a round trip of the text cannot notice
 * two swapped members; a second test therefore compares members with values taken straight from
 * the text. Another carries decoded transactions through their records and the parser. The
 * remaining tests pin down how keys match, which texts are refused with which message, and the two
 * errors of the encoder.
 */
#include "wuzo_chain/mining/transaction/tx_record_json.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <vector>

#include "platform/testenv/testenv.h"
#include "utils/json_codec.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/mining/exchange/transaction_swap.h"
#include "wuzo_chain/mining/exchange/transaction_token_order.h"
#include "wuzo_chain/mining/transaction/transaction_controller.h"
#include "wuzo_chain/mining/transaction/transaction_deposit_free_gas.h"
#include "wuzo_chain/mining/transaction/transaction_multsign_addr.h"
#include "wuzo_chain/mining/transaction/transaction_multsign_name.h"
#include "wuzo_chain/mining/transaction/transaction_nft.h"
#include "wuzo_chain/mining/transaction/transaction_revoke_deposit.h"

namespace wuzo_chain::mining {
namespace {

namespace cfg = wuzo_chain::config;

// One transaction of each class, written by a script from the types' key tables.
std::vector<std::string> Golden() {
  // A file that cannot be opened gives an empty list, which the count in the first test catches.
  std::ifstream in(platform::testenv::SourcePath("wuzo_chain/mining/testdata/record_json.golden"));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Reads the class with the plain JSON parser, apart from the code under test. A line that does not
// parse or lacks "t" is not handled, so the golden lines must be well formed.
uint64_t ClassOf(const std::string& line) {
  return utils::json.Parse(line)->at("t").get<uint64_t>();
}

TEST(RecordJson, GoldenTextOfEachClassComesBackByteForByte) {
  const std::vector<std::string> golden = Golden();
  // This is the number of classes in the switch of NewOfClass; a new class needs a golden line and
  // a higher count here.
  ASSERT_EQ(golden.size(), 26u);
  for (const std::string& line : golden) {
    SCOPED_TRACE(line.substr(0, 60));
    auto tx = DecodeRecordJSON(line);
    ASSERT_TRUE(tx) << tx.error().Text();
    EXPECT_EQ((*tx)->Class(), ClassOf(line));
    auto again = EncodeRecordJSON(**tx);
    ASSERT_TRUE(again) << again.error().Text();
    // Equality of the bytes also fixes the key order and the null for empty values, so a golden
    // line must stand exactly as the writer would write it.
    EXPECT_EQ(*again, line);
  }
}

// Fields of one kind side by side land each in its own member.
TEST(RecordJson, SiblingFieldsLandInTheirOwnMembers) {
  using Get = std::function<std::string(TxItr&)>;
  // If "oid1" were bound to OrderID2 and "oid2" to OrderID1, decoding and encoding would swap
  // twice and still give the golden text. Reading the member itself shows such a mistake. A new
  // type with several fields of one kind should get its rows here.
  const struct {
    uint64_t cls;
    const char* key;
    Get member;
  } cases[] = {
      {cfg::Wallet_tx_type_deposit_in, "puk",
       [](TxItr& t) { return dynamic_cast<Tx_deposit_in&>(t).Puk; }},
      {cfg::Wallet_tx_type_nft_exchange, "NFT_Recipient_puk",
       [](TxItr& t) { return dynamic_cast<Tx_nft_exchange&>(t).NFT_Recipient_puk; }},
      {cfg::Wallet_tx_type_nft_exchange, "NFT_Recipient_sign",
       [](TxItr& t) { return dynamic_cast<Tx_nft_exchange&>(t).NFT_Recipient_sign; }},
      {cfg::Wallet_tx_type_contract, "GzipSource",
       [](TxItr& t) { return dynamic_cast<Tx_Contract&>(t).GzipSource; }},
      {cfg::Wallet_tx_type_contract, "GzipAbi",
       [](TxItr& t) { return dynamic_cast<Tx_Contract&>(t).GzipAbi; }},
      {cfg::Wallet_tx_type_swap, "PukPromoter",
       [](TxItr& t) { return dynamic_cast<TxSwap&>(t).PukPromoter; }},
      {cfg::Wallet_tx_type_swap, "SignPromoter",
       [](TxItr& t) { return dynamic_cast<TxSwap&>(t).SignPromoter; }},
      {cfg::Wallet_tx_type_token_swap_order, "oid1",
       [](TxItr& t) { return dynamic_cast<TxTokenSwapOrder&>(t).OrderID1; }},
      {cfg::Wallet_tx_type_token_swap_order, "oid2",
       [](TxItr& t) { return dynamic_cast<TxTokenSwapOrder&>(t).OrderID2; }},
      {cfg::Wallet_tx_type_multsign_name, "nmh",
       [](TxItr& t) { return dynamic_cast<Tx_Multsign_Name&>(t).NetIdsMerkleHash; }},
      {cfg::Wallet_tx_type_multsign_name, "amh",
       [](TxItr& t) { return dynamic_cast<Tx_Multsign_Name&>(t).AddrCoinsMerkleHash; }},
      {cfg::Wallet_tx_type_revoke_deposit_out, "rid",
       [](TxItr& t) { return dynamic_cast<Tx_revoke_deposit_out&>(t).RevokeId; }},
      {cfg::Wallet_tx_type_mining, "h", [](TxItr& t) { return t.GetHash(); }},
      {cfg::Wallet_tx_type_mining, "bh", [](TxItr& t) { return t.GetBlockHash(); }},
      {cfg::Wallet_tx_type_mining, "p", [](TxItr& t) { return t.GetPayload(); }},
      {cfg::Wallet_tx_type_mining, "c", [](TxItr& t) { return t.GetComment(); }},
  };
  // A second line of the same class would replace the first, so the lookup relies on one line per
  // class.
  std::map<uint64_t, std::string> byClass;
  for (const std::string& line : Golden()) byClass[ClassOf(line)] = line;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key));
    const std::string& line = byClass.at(c.cls);
    auto tx = DecodeRecordJSON(line);
    ASSERT_TRUE(tx);
    // The expected bytes come from the text without using the field lists, so a wrong binding
    // there cannot hide itself.
    auto want = utils::DecodeBase64(utils::json.Parse(line)->at(c.key).get<std::string>());
    // An empty value would equal an unset member and prove nothing.
    ASSERT_TRUE(want && !want->empty());
    EXPECT_EQ(c.member(**tx), *want);
  }
  // These members are not single byte strings and do not fit the table, so they are checked by
  // their size, sign or width.
  auto name = DecodeRecordJSON(byClass.at(cfg::Wallet_tx_type_multsign_name));
  auto& n = dynamic_cast<Tx_Multsign_Name&>(**name);
  EXPECT_EQ(n.NetIds.size(), 2u);
  EXPECT_EQ(n.AddrCoins.size(), 1u);
  EXPECT_LT(n.NameActionType, 0);
  EXPECT_EQ(n.GetMultVins().size(), 2u);
  auto swap = DecodeRecordJSON(byClass.at(cfg::Wallet_tx_type_swap));
  auto& s = dynamic_cast<TxSwap&>(**swap);
  ASSERT_TRUE(s.AmountDeal);
  EXPECT_GT(s.AmountDeal->BitLen(), 64u);  // wider than 64 bits, read exactly
  // Two big integers of the same type: the difference shows that one value was not put into both
  // members.
  EXPECT_NE(*s.AmountDeal, s.AmountIn);
}

// The types that the parser builds from their records: what the JSON form gave them goes into the
// record and comes back as the same transaction bytes.
TEST(RecordJson, DecodedTransactionsKeepTheirBytesThroughTheirRecords) {
  TxCtrlRegistry reg;
  RegisterRecordMakers(reg);
  RegisterMultsignMakers(reg, nullptr);
  for (const std::string& line : Golden()) {
    const uint64_t cls = ClassOf(line);
    // A missing maker excuses a class only above the contract class. At or below it the test goes
    // on and expects the parser to build the transaction without one.
    if (!reg.GetMaker(cls) && cls > cfg::Wallet_tx_type_contract) continue;  // a node's controller
    if (cls >= cfg::Wallet_tx_type_token_publish && cls <= cfg::Wallet_tx_type_token_payment)
      continue;
    if (cls == cfg::Wallet_tx_type_nft_exchange || cls == cfg::Wallet_tx_type_nft_destroy)
      continue;                                       // layouts that no parser builds
    if (cls == cfg::Wallet_tx_type_mining) continue;  // its record keeps no nonces or domains
    SCOPED_TRACE(cls);
    auto tx = DecodeRecordJSON(line);
    ASSERT_TRUE(tx);
    auto rec = (*tx)->Proto();
    ASSERT_TRUE(rec) << rec.error().Text();
    // The decoded transaction is the measure: whatever its record loses or the parser misplaces
    // shows up below as different bytes or a different hash.
    auto back = ParseTxBaseProto(cls, &*rec, &reg);
    // A successful result can still hold a null pointer, so both are tested, and the error text is
    // read only when there is an error.
    ASSERT_TRUE(back && *back) << (back ? "" : back.error().Text());
    EXPECT_EQ((*back)->Serialize(), (*tx)->Serialize());
    EXPECT_EQ((*back)->GetHash(), (*tx)->GetHash());
  }
}

TEST(RecordJson, KeysMatchAsTheStandardDecodingMatchesThem) {
  // The upper-case keys have no exact match and are found by the comparison without letter case.
  // The unknown member holds nested values, to show that it is passed over whole.
  auto tx = DecodeRecordJSON(R"({"T":4,"G":7,"unknown":[1,{}],"vin":null,"p":null,"c":"",
                                 "VOT":[{"Value":5,"ADDRESS":"AQI="}]})");
  ASSERT_TRUE(tx) << tx.error().Text();
  EXPECT_NE(dynamic_cast<Tx_Pay*>(tx->get()), nullptr);
  EXPECT_EQ((*tx)->GetGas(), 7u);
  EXPECT_TRUE((*tx)->GetVin().empty());
  // The text gives no "vot_t", so the expected output below has a total of 0 beside one output.
  ASSERT_EQ((*tx)->GetVout().size(), 1u);
  EXPECT_EQ((*tx)->GetVout()[0].Value, 5u);
  // "AQI=" is base64 for the two bytes 1 and 2.
  EXPECT_EQ((*tx)->GetVout()[0].Address.Bytes(), (std::vector<uint8_t>{1, 2}));
  // Empty values are written as unset ones.
  EXPECT_EQ(*EncodeRecordJSON(**tx),
            R"({"h":null,"t":4,"vin_t":0,"vin":null,"vot_t":0,"vot":[{"value":5,"address":"AQI=",)"
            R"("frozen_height":0,"domain":null,"domain_type":0}],"g":7,"l_h":0,"p":null,"bh":null,)"
            R"("GasUsed":0,"c":null})");
}

TEST(RecordJson, RefusedTexts) {
  // Several numbers sit one past a limit: 65536 for 16 bits, 4294967296 for 32,
  // 18446744073709551616 for 64 unsigned and 9223372036854775808 for 64 signed. "AQI" lacks the
  // padding of its group of four. For a bad value inside an input the message names the inner key
  // n, while an entry that is no object is reported under "vin".
  const struct {
    const char* text;
    const char* error;  // empty: ErrUnknownTransactionType
  } cases[] = {
      {"[]", "json: the text is not an object"},
      {R"({"t":4)", "invalid JSON text"},
      {"{}", ""},
      {R"({"t":9})", ""},
      {R"({"t":"4"})", "json: field t is not an unsigned integer"},
      {R"({"t":4,"g":-1})", "json: field g is not an unsigned integer"},
      {R"({"t":4,"g":1.5})", "json: field g is not an unsigned integer"},
      {R"({"t":4,"g":18446744073709551616})", "json: field g is not an unsigned integer"},
      {R"({"t":2,"rate":65536})", "json: field rate does not fit 16 bits"},
      {R"({"t":44,"mjr":4294967296})", "json: field mjr does not fit 32 bits"},
      {R"({"t":4,"h":"AQI"})", "json: field h illegal base64 data at input byte 0"},
      {R"({"t":4,"h":7})", "json: field h is not a base64 text"},
      {R"({"t":4,"vin":[{"n":-1}]})", "json: field n is not an unsigned integer"},
      {R"({"t":4,"vin":[{"n":"1"}]})", "json: field n is not an unsigned integer"},
      {R"({"t":4,"vin":{}})", "json: field vin is not a list"},
      {R"({"t":4,"vin":[7]})", "json: field vin is not an object"},
      {R"({"t":38,"buy":1})", "json: field buy is not true or false"},
      {R"({"t":38,"Price":"1"})", "json: field Price is not a number"},
      {R"({"t":46,"nt":9223372036854775808})", "json: field nt is not a 64-bit integer"},
      {R"({"t":17,"NFT_name":5})", "json: field NFT_name is not a text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto tx = DecodeRecordJSON(c.text);
    ASSERT_FALSE(tx);
    if (*c.error == 0) {
      EXPECT_EQ(tx.error(), ErrUnknownTransactionType);
    } else {
      EXPECT_EQ(tx.error().Text(), c.error);
    }
  }
}

TEST(RecordJson, EncodeRefusesAnObjectNotOfItsClass) {
  // A plain TxBaseItr is not a deposit, so the cast fails although class 2 has a type, and the
  // mismatch is reported. Class 9 has no type at all, and the same false from TypeFields becomes
  // the other error.
  TxBaseItr plain;
  plain.SetClass(cfg::Wallet_tx_type_deposit_in);
  EXPECT_EQ(EncodeRecordJSON(plain).error().Text(),
            "json: the transaction is not of the type of class 2");
  plain.SetClass(9);
  EXPECT_EQ(EncodeRecordJSON(plain).error(), ErrUnknownTransactionType);
}

}  // namespace
}  // namespace wuzo_chain::mining
