/*
 * Saves a book halfway through its work, loads the bytes into a second book and checks that both
 * hold the same state and then make the same matches. Place feeds orders in, and Dump turns a book
 * into text so that two books compare as strings. Last, bytes that fail to decode must leave the
 * restored book unchanged.
 */
#include "wuzo_chain/mining/exchange/order_book_snapshot.h"

#include <gtest/gtest.h>

#include "wuzo_chain/config/params.h"

namespace wuzo_chain::mining {
namespace {

const std::string kTokenA(40, 'A');
const std::string kTokenB(40, 'B');

// Swap orders built unsigned, without a store, each at its own hash.
std::shared_ptr<OrderBookEngine> MakeBook() {
  // Held by shared pointer so that copies of the builder go on with one count; each book starts
  // its own at swap1.
  auto built = std::make_shared<int>(0);
  return std::make_shared<OrderBookEngine>(
      [built](const TxEnv&, uint64_t height, const std::string& maker, const std::string& taker,
              const BigInt& a, const BigInt& b) -> Result<std::shared_ptr<TxTokenSwapOrder>> {
        auto s = std::make_shared<TxTokenSwapOrder>();
        s->SetClass(config::Wallet_tx_type_token_swap_order);
        s->OrderID1 = maker;
        s->OrderID2 = taker;
        s->TokenAAmount = a;
        s->TokenBAmount = b;
        s->Base().LockHeight = height + 300;
        s->GetHash() = "swap" + std::to_string(++*built);
        return s;
      });
}

// The id is set as the transaction hash and comes back as the order's id, which the checks for
// "new b2;" and "s1b2" rely on. An empty ta puts the order in the second pool that Dump reads.
void Place(OrderBookEngine& book, const std::string& id, bool buy, double price, int64_t a,
           int64_t b, const std::string& ta = kTokenA) {
  TxEnv env;
  TxTokenNewOrder tx;
  tx.GetHash() = id;
  tx.Buy = buy;
  tx.Price = price;
  tx.TokenAID = ta;
  tx.TokenBID = kTokenB;
  tx.TokenAAmount = BigInt(a);
  tx.TokenBAmount = BigInt(b);
  tx.TokenVin.Puk = std::string(32, 'o');
  book.NewOrder(env, tx);
}

// Everything a later pass depends on, as text.
std::string Dump(OrderBookEngine& book, bool hashes = true) {
  std::string out;
  for (const std::string& pool : {GetPookKey(kTokenA, kTokenB), GetPookKey("", kTokenB)}) {
    for (const auto& o : book.PoolOrders(pool)) {
      out += o.OrderId + ":" + std::to_string(o.State) + ":" + o.PendingTokenAAmount.Text(10) +
             ":" + o.TokenAAmount.Text(10) + ":" + o.TokenBAmount.Text(10) + ":" +
             std::to_string(o.TxIds.size()) + ";";
      if (auto f = book.FindOrder(o.OrderId)) out += "open;";
    }
  }
  for (const auto& id : book.NewOrderIds()) out += "new " + id + ";";
  book.RangeTxCache([&](const std::string& key, const TxRef& tx, bool packaged) {
    auto s = std::dynamic_pointer_cast<TxTokenSwapOrder>(tx);
    out += "cache " + std::to_string(key.size()) + " " + (hashes ? tx->GetHash() : "") + " " +
           s->OrderID1 + s->OrderID2 + s->TokenAAmount.Text(10) + s->TokenBAmount.Text(10) +
           (packaged ? " p" : "") + ";";
    return true;
  });
  return out;
}

TEST(OrderBookSnapshot, RestoresTheBookAsSaved) {
  auto a = MakeBook();
  // b1 wants 4 of the 10 that s1 offers, so s1 stays open for b2 later.
  Place(*a, "s1", false, 2.0, 10, 20);
  Place(*a, "b1", true, 2.0, 4, 8);
  Place(*a, "s2", false, 1.5, 6, 9, "");
  TxEnv env;
  a->handlePool();
  a->Matching(env, 10);
  a->SwapTxPackage();  // the first swap order handed to production
  // Placed after the pass, so the saved book also has orders still waiting as new.
  Place(*a, "b2", true, 3.0, 3, 9);
  Place(*a, "b3", true, 1.0, 3, 3, "");
  OrderBookSnapshot sa(a);
  EXPECT_EQ(sa.SnapshotName(), "order_book");
  auto bytes = sa.SnapshotSerialize();
  ASSERT_TRUE(bytes) << bytes.error().Text();

  auto b = MakeBook();
  OrderBookSnapshot sb(b);
  ASSERT_FALSE(sb.SnapshotDeSerialize(*bytes));
  std::string before = Dump(*a);
  // These three make sure the compared text holds an open order, a new one and a packaged swap, as
  // two empty books would also be equal.
  EXPECT_NE(before.find("open;"), std::string::npos);
  EXPECT_NE(before.find("new b2;"), std::string::npos);
  EXPECT_NE(before.find(" p;"), std::string::npos);
  EXPECT_EQ(Dump(*b), before);
  // Both books make the same next matches (their stand-in builders number hashes apart).
  for (auto* book : {a.get(), b.get()}) {
    book->handlePool();
    book->Matching(env, 11);
  }
  EXPECT_EQ(Dump(*b, false), Dump(*a, false));
  // The s1 and b2 pair is absent before the second pass and present after it, so the restored
  // orders really took part in matching.
  EXPECT_EQ(before.find("s1b2"), std::string::npos);
  EXPECT_NE(Dump(*b).find("s1b2"), std::string::npos);

  // A record that does not decode changes nothing.
  std::string kept = Dump(*b);
  // The second pass has changed the book since the first dump, hence the fresh one to compare
  // with.
  EXPECT_TRUE(sb.SnapshotDeSerialize(std::string("\x0a\xff", 2)));
  EXPECT_EQ(Dump(*b), kept);
}

}  // namespace
}  // namespace wuzo_chain::mining
