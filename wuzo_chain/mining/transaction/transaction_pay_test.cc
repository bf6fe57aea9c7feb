/*
 * Checks pay, reward and vote-reward transactions against golden bytes and against tables of
 * single changes, then the gas-free rule. Each table builds a valid transaction, alters one thing
 * before or after signing, and compares the text of the resulting error. The order matters: a
 * change made before signing tests a rule of the type, while one made after it tests that the
 * signature covers the field. Balance effects, JSON, history, the record round trip and the
 * verdict cache are checked on transactions signed with keys from fixed seeds, so results repeat
 * from run to run.
 */
#include "wuzo_chain/mining/transaction/transaction_pay.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/testenv/testenv.h"
#include "utils/bytes.h"
#include "wuzo_chain/config/errors.h"
#include "wuzo_chain/config/keys.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/mining/testing/ledger_testing.h"

namespace wuzo_chain::mining {
namespace transaction_pay_test {

namespace cfg = wuzo_chain::config;
using namespace testing;  // NOLINT(build/namespaces)

// Reads whitespace-separated pairs of a name and a hex value. A file that cannot be opened gives
// an empty map, which the caller has to test, because looking up an absent name with [] yields an
// empty string instead of failing.
std::map<std::string, std::string> Golden() {
  std::ifstream in(platform::testenv::SourcePath("wuzo_chain/mining/testdata/ledger_txs.golden"));
  std::map<std::string, std::string> g;
  std::string name, hex;
  while (in >> name >> hex) g[name] = Unhex(hex);
  return g;
}

// Plain receiver addresses made from byte ranges. No test adds a key for them to the node's key
// store, so the history test can use them as foreign outputs.
const AddressCoin kA = Addr(Range(1, 27));
const AddressCoin kB = Addr(Range(101, 127));

// The transactions of the golden file, as its generator builds them.
TxRef GoldenPay() {
  // These values must stay in step with the golden file: a changed amount, payload or comment no
  // longer describes the transaction whose bytes are stored there.
  auto t = Make<Tx_Pay>(cfg::Wallet_tx_type_pay, Key(0x11), 7,
                        {Out(100, kA), Out(30, kB, 1000, "bob.wz", 2)}, 500, 1300);
  t->SetPayload("pay");
  t->SetComment("c");
  return t;
}
TxRef GoldenReward() {
  auto t = Make<Tx_reward>(cfg::Wallet_tx_type_mining, Key(0x22), 0,
                           {Out(810000000, kA), Out(50, kB, 500)}, 0, 301);
  // The sum of the two outputs, 810000000 + 50.
  t->AllReward = 810000050;
  return t;
}
TxRef GoldenVoteReward() {
  // The nonce 258 is 0x0102, so it does not fit in one byte.
  auto t = Make<Tx_Vote_Reward>(cfg::Wallet_tx_type_voting_reward, Key(0x33), 258, {Out(100, kA)},
                                500, 400);
  t->StartHeight = 10;
  t->EndHeight = 20;
  return t;
}

// Follows one transaction through its stages: bytes to sign, signature, serialised form, id. Each
// is compared on its own, so the first mismatch tells which stage went wrong. An Error is true
// when it holds a failure, hence EXPECT_FALSE for a check that should pass.
TEST(LedgerTx, BytesSignatureAndIdMatchTheGenerator) {
  auto g = Golden();
  ASSERT_FALSE(g.empty());
  Node node;
  struct Case {
    std::string name;
    TxRef tx;
    uint8_t seed;
  };
  for (auto& c : std::vector<Case>{{"pay", GoldenPay(), 0x11},
                                   {"reward", GoldenReward(), 0x22},
                                   {"vote_reward", GoldenVoteReward(), 0x33}}) {
    SCOPED_TRACE(c.name);
    Key k(c.seed);
    EXPECT_EQ(k.Puk(), g[c.name + ".puk"]);
    EXPECT_EQ(Hex(*c.tx->GetWaitSign(0)), Hex(g[c.name + ".sign_bytes"]));
    auto sig = c.tx->GetSign(k.Prk(), 0);
    ASSERT_TRUE(sig);
    EXPECT_EQ(Hex(*sig), Hex(g[c.name + ".sign"]));
    // The signature goes in before Serialize and BuildHash, since the stored bytes and id are
    // compared with those of the signed transaction.
    c.tx->SetSign(0, *sig);
    EXPECT_EQ(Hex(c.tx->Serialize()), Hex(g[c.name + ".tx_bytes"]));
    c.tx->BuildHash();
    EXPECT_EQ(Hex(c.tx->GetHash()), Hex(g[c.name + ".id"]));
    EXPECT_FALSE(c.tx->CheckSign(node.env)) << c.tx->CheckSign(node.env).Text();

    // Through the record and back: the same id from the decoded fields.
    auto rec = c.tx->Proto();
    ASSERT_TRUE(rec);
    auto back = ParseTxBaseProto(c.tx->Class(), &*rec);
    ASSERT_TRUE(back) << back.error().Text();
    // The decoded object already carries the id from the record, before anything is rebuilt.
    EXPECT_EQ((*back)->GetHash(), c.tx->GetHash());
    (*back)->GetHash().clear();
    (*back)->BuildHash();
    // BuildHash leaves a non-empty Hash alone, so without the clear above this would only compare
    // the stored id again.
    EXPECT_EQ(Hex((*back)->GetHash()), Hex(g[c.name + ".id"]));
    EXPECT_FALSE((*back)->CheckSign(node.env));
  }
}

TEST(LedgerTx, PayCheckSignCases) {
  Node node;
  Key k(0x11);
  auto good = [&] { return Make<Tx_Pay>(cfg::Wallet_tx_type_pay, k, 1, {Out(100, kA)}); };
  struct Case {
    std::string name;
    std::function<void(Tx_Pay&)> change;
    Error want;
  };
  // The case with 10001 outputs changes only the declared total and keeps one real output, as the
  // check reads Vout_total. The two frozen cases sit on either side of the limit:
  // Wallet_frozen_time_min is refused, one less is accepted.
  std::vector<Case> cases = {
      {"valid", [](Tx_Pay&) {}, Error()},
      {"two inputs", [](Tx_Pay& t) { t.GetVin().push_back(t.GetVin()[0]); },
       cfg::ERROR_pay_vin_too_much},
      {"no input", [](Tx_Pay& t) { t.GetVin().clear(); }, cfg::ERROR_pay_vin_too_much},
      {"no nonce", [](Tx_Pay& t) { t.GetVin()[0].Nonce = BigInt(); }, cfg::ERROR_pay_nonce_is_nil},
      {"10001 declared outputs", [](Tx_Pay& t) { t.Base().Vout_total = 10001; },
       cfg::ERROR_pay_vout_too_much},
      {"first output 0", [](Tx_Pay& t) { t.GetVout()[0].Value = 0; }, cfg::ERROR_amount_zero},
      {"frozen until 1600000000",
       [](Tx_Pay& t) { t.GetVout()[0].FrozenHeight = cfg::Wallet_frozen_time_min; },
       ErrFrozenHeightOutOfRange},
      {"frozen until 1599999999",
       [](Tx_Pay& t) { t.GetVout()[0].FrozenHeight = cfg::Wallet_frozen_time_min - 1; }, Error()},
      {"output above the coin total",
       [](Tx_Pay& t) { t.GetVout()[0].Value = cfg::Mining_coin_total + 1; },
       cfg::ERROR_params_fail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = good();
    c.change(*t);
    // Signed after the change, so a refusal comes from the rule under test and not from a stale
    // signature. Without an input there is no slot 0 to sign.
    if (!t->GetVin().empty()) t->SetSign(0, *t->GetSign(k.Prk(), 0));
    Error got = t->CheckSign(node.env);
    EXPECT_EQ(got.Text(), c.want.Text());
  }
  // The common check refuses such outputs for every type that calls it.
  auto out = Signed(Make<Tx_deposit_out>(cfg::Wallet_tx_type_deposit_out, k, 1,
                                         {Out(5, kA, cfg::Wallet_frozen_time_min)}),
                    k);
  EXPECT_TRUE(platform::error::Is(out->CheckSign(node.env), ErrFrozenHeightOutOfRange));

  // The signature covers the outputs.
  auto t = Signed(good(), k);
  t->GetVout()[0].Value = 101;
  EXPECT_TRUE(platform::error::Is(t->CheckSign(node.env), cfg::ERROR_sign_fail));
}

// A passed check is kept under the key, the signed bytes and the signature together: a copy of
// the checked pay passes from the cache, and no change to any of the three finds its verdict.
TEST(LedgerTx, SignVerdictsAcceptOnlyTheCheckedBytesKeyAndSignature) {
  Node node;
  // A copy, so the cache set on it stays out of node.env, which serves below as the environment
  // without a cache.
  TxEnv env = node.env;
  SignVerdicts verdicts;
  env.Verdicts = &verdicts;
  Key k(0x11), other(0x12);
  auto make = [&] { return Make<Tx_Pay>(cfg::Wallet_tx_type_pay, k, 1, {Out(100, kA)}); };
  auto checked = Signed(make(), k);
  // Fills the cache: this pass stores the verdict that the cases below try to reuse.
  ASSERT_FALSE(checked->CheckSign(env));
  const std::string sig = checked->GetVin()[0].Sign;
  // A valid signature by the same key, but over a pay of 200 instead of 100.
  const std::string otherSig =
      Signed(Make<Tx_Pay>(cfg::Wallet_tx_type_pay, k, 1, {Out(200, kA)}), k)->GetVin()[0].Sign;
  struct Case {
    std::string name;
    std::function<void(Tx_Pay&)> change;
    Error want;
  };
  std::vector<Case> cases = {
      {"the checked pay again", [](Tx_Pay&) {}, Error()},
      {"an amount changed", [](Tx_Pay& t) { t.GetVout()[0].Value = 101; }, cfg::ERROR_sign_fail},
      {"the receiver changed", [](Tx_Pay& t) { t.GetVout()[0].Address = kB; },
       cfg::ERROR_sign_fail},
      {"the gas changed", [](Tx_Pay& t) { t.Base().Gas = 501; }, cfg::ERROR_sign_fail},
      {"a signature byte flipped", [](Tx_Pay& t) { t.GetVin()[0].Sign[5] ^= 1; },
       cfg::ERROR_sign_fail},
      {"the signature of another pay", [&](Tx_Pay& t) { t.GetVin()[0].Sign = otherSig; },
       cfg::ERROR_sign_fail},
      {"another key with the signature", [&](Tx_Pay& t) { t.GetVin()[0].Puk = other.Puk(); },
       cfg::ERROR_sign_fail},
      {"another key signing the same bytes",
       [&](Tx_Pay& t) {
         // The key is replaced before signing, so the new signature belongs to it. This case
         // passes on its own merits, not through the stored verdict.
         t.GetVin()[0].Puk = other.Puk();
         t.SetSign(0, *t.GetSign(other.Prk(), 0));
       },
       Error()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = make();
    // Every case starts as an exact copy of the checked pay, signature included; the change then
    // touches the amount, receiver, gas, key or signature.
    t->SetSign(0, sig);
    c.change(*t);
    EXPECT_EQ(t->CheckSign(env).Text(), c.want.Text());
    // Refused twice: a refusal leaves no verdict behind.
    EXPECT_EQ(t->CheckSign(env).Text(), c.want.Text());
    // The same without the cache.
    EXPECT_EQ(t->CheckSign(node.env).Text(), c.want.Text());
  }
  // The parts' lengths are in the key: moving a boundary between them is another key.
  EXPECT_NE(SignVerdicts::KeyOf("ab", "c", "d"), SignVerdicts::KeyOf("a", "bc", "d"));
  // Joined without lengths, the parts of these keys would all read "abcd".
  EXPECT_NE(SignVerdicts::KeyOf("a", "bc", "d"), SignVerdicts::KeyOf("a", "b", "cd"));
  EXPECT_EQ(SignVerdicts::KeyOf("a", "b", "c"), SignVerdicts::KeyOf("a", "b", "c"));
}

TEST(LedgerTx, PayIdAndBalanceEffect) {
  Node node;
  Key k(0x11);
  AddressCoin sender = node.keystore.Addr(k.Puk());
  auto t = Make<Tx_Pay>(cfg::Wallet_tx_type_pay, k, 9, {Out(100, kA), Out(30, sender)}, 500);
  t->SetClass(99);  // the prefix is the type's class, not the field
  Signed(t, k);
  std::string id = t->GetHash();
  // 8 bytes of class and 32 bytes of SHA3-256.
  ASSERT_EQ(id.size(), 40u);
  EXPECT_EQ(id.substr(0, 8), utils::Uint64ToBytes(4));
  // With the id already set, BuildHash does nothing, so the altered amount leaves it as it was.
  // Once the amount is restored and the id cleared, hashing the same fields again must give the
  // same value.
  t->GetVout()[0].Value = 7;
  t->BuildHash();
  EXPECT_EQ(t->GetHash(), id);  // built once
  t->GetVout()[0].Value = 100;
  t->GetHash().clear();
  t->BuildHash();
  EXPECT_EQ(t->GetHash(), id);

  // AddItems maps an address to amounts by frozen height. The sender pays 100 + 30 + 500 = 630 and
  // gets 30 back as a receiver, so its entry under height 0 is -600, while GetSpend still reports
  // 630.
  auto m = t->CountTxItemsNew(node.env, 10);
  EXPECT_EQ(m.AddItems[AddrBytes(kA)], (std::map<uint64_t, int64_t>{{0, 100}}));
  EXPECT_EQ(m.AddItems[AddrBytes(sender)], (std::map<uint64_t, int64_t>{{0, -600}}));
  EXPECT_EQ(m.Nonce[AddrBytes(sender)], BigInt(9));
  EXPECT_EQ(t->GetSpend(), 630u);
  // A pay is not refused as repeated even when the list holds the pay itself.
  EXPECT_TRUE(t->CheckRepeatedTx({t}));

  auto frozen = Make<Tx_Pay>(cfg::Wallet_tx_type_pay, k, 9, {Out(100, kA, 1000)}, 500);
  auto fm = frozen->CountTxItemsNew(node.env, 10);
  // An output frozen until 1000 is booked under 1000 instead of 0.
  EXPECT_EQ(fm.AddItems[AddrBytes(kA)], (std::map<uint64_t, int64_t>{{1000, 100}}));

  auto vo = t->GetVOJSON(node.env);
  for (const char* key :
       {"hash", "type", "vin_total", "vin", "vout_total", "vout", "gas", "lock_height", "payload",
        "blockhash", "timestamp", "reward", "comment"}) {
    EXPECT_TRUE(vo.contains(key)) << key;
  }
  // Together with the 13 names above, this size rules out an extra key.
  EXPECT_EQ(vo.size(), 13u);
}

TEST(LedgerTx, RewardChecksEffectsAndRecord) {
  Node node;
  Key k(0x22);
  auto good = [&] {
    auto t =
        Make<Tx_reward>(cfg::Wallet_tx_type_mining, k, 0, {Out(100, kA), Out(50, kB, 500)}, 0, 301);
    // Equal to the outputs, 100 + 50; the test reads it back later from the record and the JSON.
    t->AllReward = 150;
    return t;
  };
  struct Case {
    std::string name;
    std::function<void(Tx_reward&)> before, after;  // before and after signing
    Error want;
  };
  auto none = [](Tx_reward&) {};
  // The rules differ from those of a pay: the nonce has to be zero, and neither zero outputs nor
  // 20000 of them are refused. AllReward is changed after signing, so its failure shows that the
  // signature covers it.
  std::vector<Case> cases = {
      {"valid", none, none, Error()},
      {"two inputs", [](Tx_reward& t) { t.GetVin().push_back(t.GetVin()[0]); }, none,
       cfg::ERROR_pay_vin_too_much},
      {"no input", [](Tx_reward& t) { t.GetVin().clear(); }, none, cfg::ERROR_pay_vin_too_much},
      {"a nonce", [](Tx_reward& t) { t.GetVin()[0].Nonce = BigInt(1); }, none,
       cfg::ERROR_pay_nonce_is_nil},
      {"AllReward changed", none, [](Tx_reward& t) { t.AllReward++; }, cfg::ERROR_sign_fail},
      {"zero output and 20000 outputs",
       [](Tx_reward& t) {
         t.GetVout().resize(20000, Out(0, kA));
         t.Base().Vout_total = 20000;
       },
       none, Error()},
      {"frozen until a time",
       [](Tx_reward& t) { t.GetVout()[1].FrozenHeight = cfg::Wallet_frozen_time_min; }, none,
       ErrFrozenHeightOutOfRange},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = good();
    c.before(*t);
    if (!t->GetVin().empty()) t->SetSign(0, *t->GetSign(k.Prk(), 0));
    c.after(*t);
    EXPECT_EQ(t->CheckSign(node.env).Text(), c.want.Text());
  }

  auto t = Signed(good(), k);
  EXPECT_EQ(t->GetHash().substr(0, 8), utils::Uint64ToBytes(1));
  // At height 1 the outputs are credited, the second under its frozen height 500, and the sender
  // gets neither a debit nor a nonce. At height 2 the same transaction has no effect here.
  auto m1 = t->CountTxItemsNew(node.env, 1);
  EXPECT_EQ(m1.AddItems[AddrBytes(kA)], (std::map<uint64_t, int64_t>{{0, 100}}));
  EXPECT_EQ(m1.AddItems[AddrBytes(kB)], (std::map<uint64_t, int64_t>{{500, 50}}));
  EXPECT_EQ(m1.AddItems.size(), 2u);
  EXPECT_TRUE(m1.Nonce.empty());
  auto m2 = t->CountTxItemsNew(node.env, 2);
  EXPECT_TRUE(m2.AddItems.empty() && m2.Nonce.empty());

  // The record keeps AllReward and drops GasUsed and the nonce.
  t->SetGasUsed(77);
  // Set after signing on purpose. A reward with a nonce is refused, so the decoded copy can pass
  // its check below only because the record left the nonce out.
  t->GetVin()[0].Nonce = BigInt(5);
  auto rec = t->Proto();
  ASSERT_TRUE(rec);
  auto back = ParseTxBaseProto(cfg::Wallet_tx_type_mining, &*rec);
  ASSERT_TRUE(back);
  auto* r = dynamic_cast<Tx_reward*>(back->get());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->AllReward, 150u);
  EXPECT_EQ(r->GetGasUsed(), 0u);
  EXPECT_EQ(r->GetVin()[0].Nonce.Sign(), 0);
  EXPECT_FALSE(r->CheckSign(node.env));

  auto vo = t->GetVOJSON(node.env);
  // The reward appears under both names; the vote reward's JSON shows 0 for "reward".
  EXPECT_EQ(vo["reward"], 150u);
  EXPECT_EQ(vo["AllReward"], 150u);

  // History: nothing for foreign outputs; one incoming item with the own outputs, repeats kept.
  t->CountTxHistory(node.env, 5);
  EXPECT_TRUE(node.history.items.empty());
  Key own(0x44);
  // Adding the key makes its address one of the node's own, and must come before CountTxHistory
  // looks at the outputs.
  node.keystore.AddPuk(own.Puk());
  AddressCoin mine = node.keystore.Addr(own.Puk());
  auto paid = Signed(Make<Tx_reward>(cfg::Wallet_tx_type_mining, k, 0,
                                     {Out(1, mine), Out(2, kA), Out(3, mine)}, 0, 301),
                     k);
  paid->CountTxHistory(node.env, 5);
  ASSERT_EQ(node.history.items.size(), 1u);
  const auto& h = node.history.items[0];
  EXPECT_TRUE(h.IsIn);
  // The item's value is 0, not the 1 + 3 paid to the own address.
  EXPECT_EQ(h.Value, 0u);
  EXPECT_TRUE(h.InAddr.empty());
  EXPECT_EQ(h.OutAddr, (std::vector<AddressCoin>{mine, mine}));
  EXPECT_EQ(h.Txid, paid->GetHash());
  EXPECT_EQ(h.Height, 5u);

  // The bloom lives in the chain store under 00 12 + id.
  EXPECT_EQ(t->GetBloom(), "");
  // Before this line there is no store to read; after it there is one without an entry. Both give
  // an empty bloom.
  t->BloomStore = node.env.LevelDB;
  EXPECT_EQ(t->GetBloom(), "");
  t->SetBloom("bloom");
  EXPECT_EQ(t->GetBloom(), "bloom");
  auto stored = node.env.LevelDB->Get(std::string(cfg::DBKEY_tx_bloom) + t->GetHash());
  // The outer test is for a failed read, the inner one for an absent key.
  ASSERT_TRUE(stored && stored->has_value());
  EXPECT_EQ(**stored, "bloom");
}

TEST(LedgerTx, VoteRewardChecksAndRepeats) {
  Node node;
  Key k(0x33), other(0x34);
  // Takes the key as a parameter, because the repeat rule is tested with two senders.
  auto good = [&](const Key& key) {
    auto t = Make<Tx_Vote_Reward>(cfg::Wallet_tx_type_voting_reward, key, 3, {Out(100, kA)}, 500);
    t->StartHeight = 10;
    t->EndHeight = 20;
    return t;
  };
  const uint64_t two63 = uint64_t{1} << 63;
  struct Case {
    std::string name;
    std::function<void(Tx_Vote_Reward&)> before, after;
    Error want;
  };
  auto none = [](Tx_Vote_Reward&) {};
  // The first pair of outputs sums to 2^64 + 5, which would wrap to 5 in 64 bits. With gas 500, an
  // output of the coin total less 499 lands one above the total and is refused, while less 500
  // lands exactly on it and passes. Unlike in a pay, a zero output is allowed. The two height
  // changes come after signing and so break the signature.
  std::vector<Case> cases = {
      {"valid", none, none, Error()},
      {"zero output", [](Tx_Vote_Reward& t) { t.GetVout()[0].Value = 0; }, none, Error()},
      {"two inputs", [](Tx_Vote_Reward& t) { t.GetVin().push_back(t.GetVin()[0]); }, none,
       cfg::ERROR_pay_vin_too_much},
      {"no nonce", [](Tx_Vote_Reward& t) { t.GetVin()[0].Nonce = BigInt(); }, none,
       cfg::ERROR_pay_nonce_is_nil},
      {"10001 declared outputs", [](Tx_Vote_Reward& t) { t.Base().Vout_total = 10001; }, none,
       cfg::ERROR_pay_vout_too_much},
      {"outputs 2^63 and 2^63+5",
       [&](Tx_Vote_Reward& t) {
         t.GetVout() = {Out(two63, kA), Out(two63 + 5, kB)};
         t.Base().Vout_total = 2;
       },
       none, cfg::ERROR_params_fail},
      {"outputs and gas above the coin total",
       [](Tx_Vote_Reward& t) { t.GetVout()[0].Value = cfg::Mining_coin_total - 499; }, none,
       cfg::ERROR_params_fail},
      {"outputs and gas at the coin total",
       [](Tx_Vote_Reward& t) { t.GetVout()[0].Value = cfg::Mining_coin_total - 500; }, none,
       Error()},
      {"frozen until a time",
       [](Tx_Vote_Reward& t) { t.GetVout()[0].FrozenHeight = cfg::Wallet_frozen_time_min + 7; },
       none, ErrFrozenHeightOutOfRange},
      {"StartHeight changed", none, [](Tx_Vote_Reward& t) { t.StartHeight++; },
       cfg::ERROR_sign_fail},
      {"EndHeight changed", none, [](Tx_Vote_Reward& t) { t.EndHeight++; }, cfg::ERROR_sign_fail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = good(k);
    c.before(*t);
    if (!t->GetVin().empty()) t->SetSign(0, *t->GetSign(k.Prk(), 0));
    c.after(*t);
    EXPECT_EQ(t->CheckSign(node.env).Text(), c.want.Text());
  }

  auto a = Signed(good(k), k);
  EXPECT_EQ(a->GetHash().substr(0, 8), utils::Uint64ToBytes(16));
  auto changed = Signed(good(k), k);
  // The heights are part of the hashed bytes: with the id cleared and rebuilt, 11 instead of 10
  // gives another id.
  changed->StartHeight = 11;
  changed->GetHash().clear();
  changed->BuildHash();
  EXPECT_NE(changed->GetHash(), a->GetHash());

  // Same sender as a, with a different EndHeight. The period does not matter to the repeat rule: a
  // second vote reward by the same key is refused in either direction, and so is a list holding
  // the transaction itself. A pay by that key, or a vote reward by another, does not count.
  auto b = Signed(good(k), k);
  b->EndHeight = 21;
  auto c = Signed(good(other), other);
  auto pay = Signed(Make<Tx_Pay>(cfg::Wallet_tx_type_pay, k, 1, {Out(1, kA)}), k);
  EXPECT_FALSE(a->CheckRepeatedTx({pay, b}));
  EXPECT_FALSE(b->CheckRepeatedTx({a}));
  EXPECT_FALSE(a->CheckRepeatedTx({a}));
  EXPECT_TRUE(a->CheckRepeatedTx({pay, c}));
  EXPECT_TRUE(c->CheckRepeatedTx({a, b}));

  AddressCoin sender = node.keystore.Addr(k.Puk());
  auto m = a->CountTxItemsNew(node.env, 3);
  // The output of 100 plus the gas of 500, with nothing coming back to the sender.
  EXPECT_EQ(m.AddItems[AddrBytes(sender)], (std::map<uint64_t, int64_t>{{0, -600}}));
  EXPECT_EQ(m.AddItems[AddrBytes(kA)], (std::map<uint64_t, int64_t>{{0, 100}}));
  EXPECT_EQ(m.Nonce[AddrBytes(sender)], BigInt(3));

  auto vo = a->GetVOJSON(node.env);
  EXPECT_EQ(vo["StartHeight"], 10u);
  EXPECT_EQ(vo["EndHeight"], 20u);
  EXPECT_EQ(vo["reward"], 0u);
}

TEST(LedgerTx, FreeGasTable) {
  Node node;
  Key k(0x55);
  AddressCoin sender = node.keystore.Addr(k.Puk());
  AddressCoin freeAddr = Addr(Range(30, 56));
  // Stores the address that CheckTxFreeGas compares with a contract call's first output.
  ASSERT_FALSE(node.env.LevelDB->Set(cfg::DBKEY_address_free_gas_deposit, AddrBytes(freeAddr)));
  // Four selector bytes followed by two 32-byte argument words, here zero.
  const std::string transfer = Unhex("a9059cbb") + std::string(64, '\0');

  // A pay object with only its class field changed is enough for these cases, since the rule
  // switches on Class(). The contract cases need a real Tx_Contract, because the rule casts to it
  // to read Action.
  auto withClass = [&](uint64_t cls, uint64_t gas) {
    auto t = Make<Tx_Pay>(cfg::Wallet_tx_type_pay, k, 1, {Out(1, kA)}, gas);
    t->SetClass(cls);
    return TxRef(t);
  };
  auto contract = [&](std::string action, std::string payload, AddressCoin to, uint64_t gas) {
    auto t = Make<Tx_Contract>(cfg::Wallet_tx_type_contract, k, 1, {Out(0, to)}, gas);
    t->Action = std::move(action);
    t->SetPayload(payload);
    return TxRef(t);
  };
  struct Case {
    std::string name;
    TxRef tx;
    std::optional<uint64_t> limit;  // the sender's entry
    bool enabled;
    bool free;
    Error err;
  };
  // Gas 1 is below the minimum, so those cases pass only through the exemption. The pairs at 499
  // and 500 mark the boundary for a sender without an entry, and switching the feature off takes
  // the exemption away but not the right to pay the normal gas.
  std::vector<Case> cases = {
      {"pay, entry", withClass(4, 1), 5, true, true, Error()},
      {"pay, entry, switch off", withClass(4, 1), 5, false, false, cfg::ERROR_tx_gas_too_little},
      {"pay, switch off, gas 500", withClass(4, 500), 5, false, false, Error()},
      {"pay, LimitCount 0", withClass(4, 1), 0, true, false, cfg::ERROR_tx_gas_too_little},
      {"pay, no entry, gas 499", withClass(4, 499), std::nullopt, true, false,
       cfg::ERROR_tx_gas_too_little},
      {"pay, no entry, gas 500", withClass(4, 500), std::nullopt, true, false, Error()},
      {"multisig pay, entry", withClass(45, 1), 1, true, true, Error()},
      {"address transfer, entry", withClass(42, 1), 1, true, true, Error()},
      {"vote reward, entry", withClass(16, 1), 5, true, false, cfg::ERROR_tx_gas_too_little},
      {"contract transfer to the free-gas address", contract("call", transfer, freeAddr, 1), 5,
       true, true, Error()},
      {"contract create", contract("create", transfer, freeAddr, 1), 5, true, false,
       cfg::ERROR_tx_gas_too_little},
      {"contract transfer elsewhere", contract("call", transfer, kA, 1), 5, true, false,
       cfg::ERROR_tx_gas_too_little},
      {"contract, other call",
       contract("call", Unhex("095ea7b3") + std::string(64, '\0'), freeAddr, 1), 5, true, false,
       cfg::ERROR_tx_gas_too_little},
      {"contract, LimitCount 0", contract("call", transfer, freeAddr, 1), 0, true, false,
       cfg::ERROR_tx_gas_too_little},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    node.settings.EnableFreeGas = c.enabled;
    // Answers only for the sender's address, so a lookup made with another address would find no
    // entry and fail the exempt cases.
    FreeGasLimit lookup = [&](const AddressCoin& a) -> std::optional<uint64_t> {
      if (a == sender) return c.limit;
      return std::nullopt;
    };
    auto [free, err] = CheckTxFreeGas(node.env, *c.tx, lookup);
    EXPECT_EQ(free, c.free);
    EXPECT_EQ(err.Text(), c.err.Text());
  }
}

}  // namespace transaction_pay_test
}  // namespace wuzo_chain::mining
