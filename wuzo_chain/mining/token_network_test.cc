#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "wuzo_chain/config/params.h"
#include "wuzo_chain/mining/leveldb.h"
#include "wuzo_chain/mining/order_book_engine.h"
#include "wuzo_chain/mining/producer_node_testing.h"
#include "wuzo_chain/mining/testing/chain_network.h"
#include "wuzo_chain/mining/token_store.h"
#include "wuzo_chain/mining/transaction_pay.h"
#include "wuzo_chain/mining/transaction_token.h"
#include "wuzo_chain/mining/transaction_token_order.h"

namespace wuzo_chain::mining::testing {
namespace {

namespace cfg = wuzo_chain::config;

std::span<const uint8_t> Span(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string Prk(uint8_t seed) {
  auto kp = KeyFromSeed(seed);
  return std::string(kp.privateKey.begin(), kp.privateKey.end());
}

// Transactions of the nodes' coinbase users, each sender's nonces in order.
struct Users {
  std::map<uint8_t, uint64_t> nonces;

  void Base(TxItr& tx, uint64_t cls, uint8_t payer) {
    TxBase& b = tx.Base();
    b.Type = cls;
    b.Vin_total = 1;
    Vin& in = b.Vin.emplace_back();
    in.Puk = PukOf(KeyFromSeed(payer));
    in.Nonce = BigInt::FromUint64(++nonces[payer]);
    b.Gas = 1000;
    b.LockHeight = 400;
  }
  static void Sign(TxItr& tx, uint8_t payer) {
    tx.Base().Hash.clear();
    tx.SetSign(0, *tx.GetSign(Span(Prk(payer)), 0));
  }

  TxRef Coins(ChainNode& from, ChainNode& to, uint64_t value) {
    auto t = std::make_shared<Tx_Pay>();
    Base(*t, cfg::Wallet_tx_type_pay, from.Seed());
    Vout& v = t->Base().Vout.emplace_back();
    v.Value = value;
    v.Address = to.Coinbase();
    t->Base().Vout_total = 1;
    EXPECT_TRUE(SignTx(*t, KeyFromSeed(from.Seed())));
    return t;
  }
  std::shared_ptr<TxTokenPublish> Publish(ChainNode& owner, uint64_t supply) {
    auto t = std::make_shared<TxTokenPublish>();
    Base(*t, cfg::Wallet_tx_type_token_publish, owner.Seed());
    t->Token_name = "Gold";
    t->Token_symbol = "GLD";
    t->Token_supply = BigInt::FromUint64(supply);
    t->Token_accuracy = 8;
    t->Token_Vout_total = 1;
    Vout& v = t->Token_Vout.emplace_back();
    v.Value = supply;
    v.Address = owner.Coinbase();
    Sign(*t, owner.Seed());
    t->BuildHash();
    return t;
  }
  std::shared_ptr<TxTokenNewOrder> Order(ChainNode& owner, bool buy, const std::string& token,
                                         uint64_t a, uint64_t b, double price) {
    const uint8_t seed = owner.Seed();
    auto t = std::make_shared<TxTokenNewOrder>();
    Base(*t, cfg::Wallet_tx_type_token_new_order, seed);
    t->TokenAID = token;
    t->TokenAAmount = BigInt::FromUint64(a);
    t->TokenBAmount = BigInt::FromUint64(b);
    t->Price = price;
    t->Buy = buy;
    t->TokenVin.Puk = PukOf(KeyFromSeed(seed));
    Sign(*t, seed);
    t->TokenVin.Sign = *t->GetTokenSign(Span(Prk(seed)));
    t->BuildHash();
    return t;
  }
};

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
  Users u;
  auto coins = u.Coins(alice, bob, 1'000'000);
  auto pub = u.Publish(alice, 1000);
  const std::string token = pub->GetHash();
  auto sell = u.Order(alice, false, token, 100, 150, 1.5);
  auto buy = u.Order(bob, true, token, 60, 120, 2.0);  // takes part of the sell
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
