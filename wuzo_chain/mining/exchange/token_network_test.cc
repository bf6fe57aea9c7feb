#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "wuzo_chain/config/params.h"
#include "wuzo_chain/mining/exchange/order_book_engine.h"
#include "wuzo_chain/mining/exchange/token_store.h"
#include "wuzo_chain/mining/exchange/transaction_token.h"
#include "wuzo_chain/mining/exchange/transaction_token_order.h"
#include "wuzo_chain/mining/state/leveldb.h"
#include "wuzo_chain/mining/testing/chain_network.h"
#include "wuzo_chain/mining/testing/producer_node_testing.h"
#include "wuzo_chain/mining/testing/token_users_testing.h"
#include "wuzo_chain/mining/transaction/transaction_pay.h"

namespace wuzo_chain::mining::testing {
namespace {

OrderBookEngine& Book(ChainNode& n) {
  return *std::dynamic_pointer_cast<OrderBookEngine>(n.Node().State().oBook);
}

std::vector<std::string> CachedKeys(ChainNode& n) {
  std::vector<std::string> keys;
  Book(n).RangeTxCache([&](const std::string& key, const TxRef&, bool) {
    keys.push_back(key);
    return true;
  });
  return keys;
}

// What one node holds of the exchange: token balances and locks, coin balances, and the
// encoded orders of the token's pool and of the orders looked up by id.
struct View {
  std::vector<std::string> tokens, locked, orders;
  std::vector<uint64_t> coins;
  bool operator==(const View&) const = default;
};

std::string Encoded(const std::optional<OrderInfo>& o) {
  if (!o) return "none";
  auto p = o->Proto();
  return p ? *p : "bad";
}

View Read(ChainNetwork& net, int at, const std::string& token,
          const std::vector<std::string>& orderIds) {
  ChainNode& n = net[at];
  View v;
  for (int u = 0; u < net.Size(); ++u) {
    v.tokens.push_back(
        ReadAmount(n.Node().LevelTempDB(), TokenNotSpendBalanceKey(token, net[u].Coinbase()))
            ->Text(10));
    v.locked.push_back(
        ReadAmount(n.Node().LevelDB(), TokenLockKey(token, net[u].Coinbase()))->Text(10));
    v.coins.push_back(db::GetNotSpendBalance(n.Node().LevelTempDB(), net[u].Coinbase()).second);
  }
  for (const OrderInfo& o : Book(n).PoolOrders(GetPookKey(token, ""))) {
    v.orders.push_back(Encoded(o));
  }
  for (const std::string& id : orderIds) v.orders.push_back(Encoded(Book(n).FindOrder(id)));
  return v;
}

// A token is published and traded on three nodes: every node counts the blocks, matches the
// crossing orders itself, accepts the matching node's swap order in the next block as its own,
// and ends with the same balances, book and state.
TEST(TokenNetwork, PublishedPaidAndTradedAlikeOnEveryNode) {
  ChainNetwork net;
  ASSERT_FALSE(net.Failure()) << net.Failure().Text();
  ChainNode& alice = net[1];
  ChainNode& bob = net[2];
  TokenUsers u;
  auto coins = u.Coins(alice.Seed(), bob.Coinbase(), 1'000'000);
  auto pub = u.Publish(alice.Seed(), alice.Coinbase(), 1000);
  const std::string token = pub->GetHash();
  auto sell = u.Order(alice.Seed(), false, token, 100, 150, 1.5);
  auto buy = u.Order(bob.Seed(), true, token, 60, 120, 2.0);  // takes part of the sell
  const std::vector<std::string> ids = {sell->GetHash(), buy->GetHash()};

  uint64_t last = 0;  // the height of the newest block
  auto deliver = [&](std::vector<TxRef> txs) {
    auto b = NextBlock(net, 0, std::move(txs));
    ASSERT_TRUE(b);
    last = b->BH->Height;
    Error err = Deliver(net, 0, b);
    ASSERT_FALSE(err) << last << " " << err.Text();
  };
  // Empty blocks until every node counted the newest block with transactions.
  auto count = [&] {
    const uint64_t want = last;
    for (int i = 0; i < 6 && net[0].Height() < want; ++i) deliver({});
    ASSERT_GE(net[0].Height(), want);
    ASSERT_TRUE(net.SameHeights());
  };
  // Funds are counted before the orders spend them.
  for (std::vector<TxRef> txs : std::vector<std::vector<TxRef>>{{coins}, {pub}, {sell, buy}}) {
    deliver(std::move(txs));
    if (HasFatalFailure()) return;
    count();
    if (HasFatalFailure()) return;
  }
  ASSERT_TRUE(net.SameHeights());
  EXPECT_TRUE(net.SameDigests());

  // Every node made the one match itself.
  const std::vector<std::string> keys = CachedKeys(net[0]);
  ASSERT_EQ(keys.size(), 1u);
  for (int n = 1; n < net.Size(); ++n) EXPECT_EQ(CachedKeys(net[n]), keys) << n;

  SwapTxPack pack = Book(net[0]).SwapTxPackage();
  ASSERT_EQ(pack.Txs.size(), 1u);
  deliver(pack.Txs);
  if (HasFatalFailure()) return;
  count();
  if (HasFatalFailure()) return;

  ASSERT_TRUE(net.SameHeights());
  EXPECT_TRUE(net.SameDigests());
  const View want = Read(net, 0, token, ids);
  // Bob took 60 of alice's 100; her other 40 stay locked in her open sell, the pool's only order.
  EXPECT_EQ(want.tokens[1], "940");
  EXPECT_EQ(want.tokens[2], "60");
  EXPECT_EQ(want.locked[1], "40");
  ASSERT_EQ(want.orders.size(), 3u);
  EXPECT_NE(want.orders[0], "none");
  EXPECT_EQ(want.orders[0], want.orders[1]);
  EXPECT_EQ(want.orders[2], "none");
  for (int n = 1; n < net.Size(); ++n) {
    EXPECT_EQ(Read(net, n, token, ids), want) << n;
    EXPECT_EQ(CachedKeys(net[n]), CachedKeys(net[0])) << n;
  }
}

}  // namespace
}  // namespace wuzo_chain::mining::testing
