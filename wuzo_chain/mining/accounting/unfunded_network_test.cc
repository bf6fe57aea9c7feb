// Transactions nobody can pay for, offered to a producing network: the pools refuse what they
// can see is unfunded, packing leaves out what only the block shows, and the chain goes on.

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "platform/bigint/bigint.h"
#include "wuzo_chain/config/errors.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/mining/exchange/token_store.h"
#include "wuzo_chain/mining/exchange/transaction_swap.h"
#include "wuzo_chain/mining/exchange/transaction_token.h"
#include "wuzo_chain/mining/state/leveldb.h"
#include "wuzo_chain/mining/testing/producer_node_testing.h"
#include "wuzo_chain/mining/testing/producing_network.h"
#include "wuzo_chain/mining/testing/token_users_testing.h"

namespace wuzo_chain::mining::testing {
namespace {

namespace cfg = wuzo_chain::config;

constexpr uint8_t kPenniless = 70;  // a promoter whose address holds nothing

TxRef TokenPay(TokenUsers& u, uint8_t from, const std::string& token, const AddressCoin& to,
               uint64_t value) {
  auto t = std::make_shared<TxTokenPay>();
  u.Base(*t, cfg::Wallet_tx_type_token_payment, from);
  t->Token_txid = token;
  t->Token_Vin_total = 1;
  t->Token_Vin.emplace_back().Puk = PukOf(KeyFromSeed(from));
  t->Token_Vout_total = 1;
  Vout& v = t->Token_Vout.emplace_back();
  v.Value = value;
  v.Address = to;
  EXPECT_TRUE(SignTx(*t, KeyFromSeed(from)));
  return t;
}

// The receiver's step of the promoter's offer of out (a token id, or empty for the base coin)
// for in, paying deal in the base coin and taking its share.
TxRef Step(TokenUsers& u, uint8_t promoter, uint8_t receiver, const AddressCoin& receiverAddr,
           const std::string& out, int64_t amountOut, int64_t amountIn, int64_t deal) {
  auto t = std::make_shared<TxSwap>();
  u.Base(*t, cfg::Wallet_tx_type_swap, receiver);
  t->TokenTxidOut = out;
  t->AmountOut = BigInt(amountOut);
  t->AmountIn = BigInt(amountIn);
  t->LockhightPromoter = t->Base().LockHeight;
  auto pk = KeyFromSeed(promoter);
  t->PukPromoter = PukOf(pk);
  t->SignPromoter = *t->GetSignStep(pk.privateKey, 0, Swap_Step_Promoter);
  t->AmountDeal = BigInt(deal);
  t->TokenVinRecv.emplace_back().Puk = PukOf(KeyFromSeed(receiver));
  if (out.empty()) {
    Vout& v = t->TokenVoutRecv.emplace_back();
    v.Value = t->CalcDstAmount().Uint64();
    v.Address = receiverAddr;
  }
  EXPECT_TRUE(SignTx(*t, KeyFromSeed(receiver)));
  return t;
}

std::string Tokens(ChainNode& n, const std::string& token, const AddressCoin& a) {
  return ReadAmount(n.Node().LevelTempDB(), TokenNotSpendBalanceKey(token, a))->Text(10);
}

// Three witnesses produce. Bob's token payment of a token he lacks is refused by the pool. Bob's
// step of an offer whose promoter holds nothing, and Alice's payment of all her tokens beside
// Carol's step that takes all of them from Alice's offer, each pass the pool: packing leaves
// out the first and whichever of the other two comes second. No slot fails, no node stalls, and
// every node ends with the same head, state and token sums.
TEST(UnfundedNetwork, WhatNobodyCanPayIsLeftOutAndTheChainGoesOn) {
  ProducingNetwork pn;
  ASSERT_FALSE(pn.Failure()) << pn.Failure().Text();
  ChainNetwork& net = *pn.net;
  ChainNode &carol = pn[0], &alice = pn[1], &bob = pn[2];
  const AddressCoin a = alice.Coinbase(), b = bob.Coinbase(), c = carol.Coinbase();
  TokenUsers u;
  ASSERT_TRUE(net.Advance(std::chrono::seconds(3)));

  auto pub = u.Publish(alice.Seed(), a, 1000);
  const std::string gold = pub->GetHash();
  ASSERT_FALSE(alice.Submit(pub));
  ASSERT_TRUE(pn.CountedEverywhere([&](ChainNode& n) {
    auto info = FindTokenInfo(n.Node().LevelTempDB(), gold);
    return info && !info->TokenId.empty();
  }));

  auto unfundedPay = TokenPay(u, bob.Seed(), gold, c, 500);
  EXPECT_TRUE(Is(bob.Submit(unfundedPay), cfg::ERROR_token_not_enough));
  --u.nonces[bob.Seed()];  // the refused payment took no nonce

  // 1000 base coin the promoter does not have, for 301.
  auto unfundedStep = Step(u, kPenniless, bob.Seed(), b, "", 1000, 301, 301);
  EXPECT_FALSE(bob.Submit(unfundedStep));
  auto pay = TokenPay(u, alice.Seed(), gold, b, 1000);
  auto step = Step(u, alice.Seed(), carol.Seed(), c, gold, 1000, 10, 10);
  EXPECT_FALSE(alice.Submit(pay));
  EXPECT_FALSE(carol.Submit(step));

  const uint64_t from = carol.LongChain().HighestBlock.load();
  std::vector<size_t> builds;
  for (int i = 0; i < 3; ++i) builds.push_back(pn.Part(i).Builds().size());
  ASSERT_TRUE(net.Advance(std::chrono::seconds(30)));
  auto highest = [&](int i) { return pn[i].LongChain().HighestBlock.load(); };
  ASSERT_TRUE(pn.AdvanceUntil(ProducingNetwork::kCatchUp, [&] {
    return net.SameHeights() && highest(1) == highest(0) && highest(2) == highest(0);
  }));
  EXPECT_GE(highest(0), from + 25);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto all = pn.Part(i).Builds();
    ASSERT_GT(all.size(), builds[i]);
    for (size_t k = builds[i]; k < all.size(); ++k) EXPECT_FALSE(all[k].err) << all[k].err.Text();
  }

  const uint64_t top = carol.Height();  // counted, and so stored by height
  std::set<std::string> packed;
  for (uint64_t h = 2; h <= top; ++h) {
    auto head = pn.Head(0, h);
    ASSERT_TRUE(head) << h;
    packed.insert(head->Tx.begin(), head->Tx.end());
  }
  EXPECT_FALSE(packed.contains(unfundedPay->GetHash()));
  EXPECT_FALSE(packed.contains(unfundedStep->GetHash()));
  const bool paid = packed.contains(pay->GetHash());
  EXPECT_NE(paid, packed.contains(step->GetHash()));

  EXPECT_TRUE(net.SameDigests());
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(pn.Head(i, top)->Hash, pn.Head(0, top)->Hash);
    EXPECT_EQ(Tokens(pn[i], gold, a), "0");
    EXPECT_EQ(Tokens(pn[i], gold, b), paid ? "1000" : "0");
    EXPECT_EQ(Tokens(pn[i], gold, c), paid ? "0" : "1000");
  }
}

}  // namespace
}  // namespace wuzo_chain::mining::testing
