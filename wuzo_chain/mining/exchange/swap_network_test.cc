#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "wuzo_chain/config/params.h"
#include "wuzo_chain/db/db.h"
#include "wuzo_chain/mining/exchange/transaction_swap.h"
#include "wuzo_chain/mining/exchange/transaction_swap_manager.h"
#include "wuzo_chain/mining/testing/chain_network.h"

namespace wuzo_chain::mining::testing {
namespace {

namespace cfg = wuzo_chain::config;

TransactionSwapManager& Pool(ChainNode& n) { return *ChainSwapPool(n.Node().Env()); }

// n's offer of base coin for base coin, signed by n's coinbase key.
std::shared_ptr<TxSwap> Offer(ChainNode& n, int64_t out, int64_t in, uint64_t lockHeight) {
  auto t = std::make_shared<TxSwap>();
  t->Base().Type = cfg::Wallet_tx_type_swap;
  t->Base().LockHeight = lockHeight;
  t->AmountOut = BigInt(out);
  t->AmountIn = BigInt(in);
  t->LockhightPromoter = lockHeight;
  t->PukPromoter = n.Node().Keystore().Puk(n.Seed());
  t->SignPromoter = *t->GetSignStep(KeyFromSeed(n.Seed()).privateKey, 0, Swap_Step_Promoter);
  t->BuildHashPromoter();
  return t;
}

// n's receiver step of offer o, paying deal and taking its share.
std::shared_ptr<TxSwap> Step(ChainNode& n, const TxSwap& o, int64_t deal, uint64_t nonce,
                             uint64_t lockHeight) {
  auto t = std::make_shared<TxSwap>();
  TxBase& b = t->Base();
  b.Type = cfg::Wallet_tx_type_swap;
  b.Vin_total = 1;
  Vin& in = b.Vin.emplace_back();
  in.Puk = n.Node().Keystore().Puk(n.Seed());
  in.Nonce = BigInt::FromUint64(nonce);
  b.Gas = 1000;
  b.LockHeight = lockHeight;
  t->AmountOut = o.AmountOut;
  t->AmountIn = o.AmountIn;
  t->LockhightPromoter = o.LockhightPromoter;
  t->PukPromoter = o.PukPromoter;
  t->SignPromoter = o.SignPromoter;
  t->AmountDeal = BigInt(deal);
  t->TokenVinRecv.emplace_back().Puk = in.Puk;
  Vout& v = t->TokenVoutRecv.emplace_back();
  v.Value = t->CalcDstAmount().Uint64();
  v.Address = n.Coinbase();
  b.Vin[0].Sign = *t->GetSign(KeyFromSeed(n.Seed()).privateKey, 0);
  t->BuildHash();
  return t;
}

uint64_t Balance(ChainNode& at, ChainNode& of) {
  return db::GetNotSpendBalance(at.Node().LevelTempDB(), of.Coinbase()).second;
}

std::vector<std::string> LinkedIds(const SwapTransaction& e) {
  std::vector<std::string> ids;
  for (const auto& s : e.Linked) ids.push_back(s->GetHash());
  return ids;
}

TEST(SwapNetwork, OfferAndItsStepsLeaveOnePoolOnEveryNode) {
  ChainNetwork net;
  ASSERT_FALSE(net.Failure()) << net.Failure().Text();
  ChainNode& promoter = net[0];
  const uint64_t lock = promoter.Height() + 100;
  auto offer = Offer(promoter, 1000, 300, lock);
  const std::string id = offer->GetHash();

  // Admitted by its own node, then multicast: every node holds it, its whole amount pending.
  ASSERT_FALSE(Pool(promoter).AddTx(offer, Swap_Step_Promoter));
  offer->MulticastTx(promoter.Node().Env(), [](std::function<void()> f) { f(); });
  ASSERT_TRUE(net.Advance(Duration::zero()));
  for (int n = 0; n < 3; ++n) {
    SCOPED_TRACE(n);
    auto e = Pool(net[n]).GetSwapSwapTransaction(id);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Surplus, BigInt(1000));
    EXPECT_EQ(Pool(net[n]).Pending().Amount("", promoter.Coinbase()), BigInt(1000));
  }

  // The other two nodes' users take 300 and 200 of it in one block.
  auto s1 = Step(net[1], *offer, 90, 1, lock);
  auto s2 = Step(net[2], *offer, 60, 1, lock);
  std::vector<uint64_t> before;
  for (int a = 0; a < 3; ++a) before.push_back(Balance(net[0], net[a]));
  uint64_t stepsAt = 0;
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    auto b = NextBlock(net, 0, i == 0 ? std::vector<TxRef>{s1, s2} : std::vector<TxRef>{});
    ASSERT_TRUE(b);
    if (i == 0) stepsAt = b->BH->Height;
    ASSERT_FALSE(Deliver(net, 0, b));
  }
  ASSERT_TRUE(net.SameHeights());
  EXPECT_TRUE(net.SameDigests());
  const std::vector<std::string> linked = {s1->GetHash(), s2->GetHash()};
  for (int n = 0; n < 3; ++n) {
    SCOPED_TRACE(n);
    auto e = Pool(net[n]).GetSwapSwapTransaction(id);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Surplus, BigInt(500));
    EXPECT_EQ(LinkedIds(*e), linked);
    auto record = Pool(net[n]).LoadSwapTxRecord(id);
    ASSERT_TRUE(record);
    EXPECT_EQ(*record, linked);
    // The promoter gives 500 for 150; each receiver pays its deal and its gas for its share.
    EXPECT_EQ(Balance(net[n], net[0]), before[0] - 500 + 150);
    EXPECT_EQ(Balance(net[n], net[1]), before[1] + 300 - 90 - 1000);
    EXPECT_EQ(Balance(net[n], net[2]), before[2] + 200 - 60 - 1000);
    EXPECT_EQ(Pool(net[n]).Pending().Amount("", promoter.Coinbase()),
              Pool(net[0]).Pending().Amount("", promoter.Coinbase()));
  }

  // Restarted on its stores, its state store empty, a node replays the counted steps into the
  // same open offer. The stored offer itself was in the state store and is not rebuilt.
  auto again = net.Restart(2);
  ASSERT_TRUE(again) << again.error().Text();
  ASSERT_GE((*again)->Height(), stepsAt);
  auto e = Pool(**again).GetSwapSwapTransaction(id);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Tx->GetHash(), id);
  EXPECT_EQ(e->Tx->AmountOut, BigInt(1000));
  EXPECT_EQ(e->Surplus, BigInt(500));
  EXPECT_EQ(LinkedIds(*e), linked);
  EXPECT_EQ(Pool(**again).GetSwapPool(Swap_Step_Promoter).size(), 1u);
  EXPECT_EQ(Balance(**again, net[1]), Balance(net[0], net[1]));
}

}  // namespace
}  // namespace wuzo_chain::mining::testing
