/*
 * Drives the order book engine from placing orders through matching, packing, counting, cancelling
 * and expiry, without a store or a key store. Orders enter through Book::Place, Book::Pass sorts
 * the pools and matches, and the swap orders this adds to the engine's cache are what the tests
 * compare. Open orders and their pending amounts carry over from pass to pass, so the order of
 * calls in a test decides its result. Counting a swap order takes two calls, UpdateOrderV3 for the
 * orders and balances, then RemoveTxCache for the cache. PlainBook is a simple reference matcher
 * that must agree with the engine on random orders.
 */
#include "wuzo_chain/mining/exchange/order_book_engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <random>

#include "platform/bigint/decimal.h"
#include "utils/bytes.h"
#include "wuzo_chain/config/params.h"

namespace wuzo_chain::mining {
namespace {

// Two different ids, so that A against B and B against A give different pool keys.
const std::string kTokenA(40, 'A');
const std::string kTokenB(40, 'B');

// The terms of one order to place. A sell locks a of token ta, a buy locks b of token tb. Orders
// with the same owner letter belong to one owner; by default buyer and seller share it, which does
// not stop them from matching.
struct OrderTerms {
  std::string id;
  bool buy;
  double price;
  int64_t a, b;
  char owner = 'o';
  std::string ta = kTokenA, tb = kTokenB;
};

// One match in plain integers. Equality covers the roles too, so the same two orders with maker
// and taker exchanged count as a different match.
struct Swap {
  std::string maker, taker;
  int64_t a, b;
  bool operator==(const Swap&) const = default;
};

// GoogleTest finds this operator by argument lookup and prints the matches readably when a
// comparison fails.
std::ostream& operator<<(std::ostream& os, const Swap& s) {
  return os << "{" << s.maker << ", " << s.taker << ", " << s.a << ", " << s.b << "}";
}

// A book whose swap orders are built unsigned, without a store, each at its own hash.
struct Book {
  TxEnv env;
  int built = 0;
  // The builder captures this Book's address, so a Book must stay where it was made. The engine's
  // mutex already rules out copying or moving it.
  OrderBookEngine engine{[this](const TxEnv&, uint64_t height, const std::string& maker,
                                const std::string& taker, const BigInt& a,
                                const BigInt& b) -> Result<std::shared_ptr<TxTokenSwapOrder>> {
    auto s = std::make_shared<TxTokenSwapOrder>();
    s->SetClass(config::Wallet_tx_type_token_swap_order);
    s->OrderID1 = maker;
    s->OrderID2 = taker;
    s->TokenAAmount = a;
    s->TokenBAmount = b;
    s->Base().LockHeight = height + 300;
    // Numbered in building order, which lets the packing test name its swap orders swap1, swap2
    // and swap3.
    s->GetHash() = "swap" + std::to_string(++built);
    return s;
  }};

  // Passes the order straight to the engine under its own id and returns the balance to lock.
  // Nothing here checks the amounts against the price, so a case can place a buy of 10 at 2.0 that
  // locks just 5.
  AddrToken Place(const OrderTerms& s) {
    TxTokenNewOrder tx;
    tx.GetHash() = s.id;
    tx.Buy = s.buy;
    tx.Price = s.price;
    tx.TokenAID = s.ta;
    tx.TokenBID = s.tb;
    tx.TokenAAmount = BigInt(s.a);
    tx.TokenBAmount = BigInt(s.b);
    // The owner's key is the letter 32 times; a cancel must carry the same key to close the order.
    tx.TokenVin.Puk = std::string(32, s.owner);
    return engine.NewOrder(env, tx);
  }
  // Collects the cached swap orders in caching order. The pointers stay valid after the engine
  // drops an entry, so a test can still count or delete a swap order that is gone from the cache.
  std::vector<std::shared_ptr<TxTokenSwapOrder>> Cached() {
    std::vector<std::shared_ptr<TxTokenSwapOrder>> out;
    engine.RangeTxCache([&](const std::string&, const TxRef& tx, bool) {
      out.push_back(std::dynamic_pointer_cast<TxTokenSwapOrder>(tx));
      return true;
    });
    return out;
  }
  // Runs one matching pass and returns just its own matches. New swap orders are appended to the
  // cache and none leave it during the pass, so those from index before onwards are the new ones.
  std::vector<Swap> Pass() {
    size_t before = Cached().size();
    // Must come before Matching: it puts the pools in ascending price order and drops orders that
    // are no longer open.
    engine.handlePool();
    engine.Matching(env, 10);
    std::vector<Swap> out;
    auto all = Cached();
    for (size_t i = before; i < all.size(); i++) {
      out.push_back({all[i]->OrderID1, all[i]->OrderID2, all[i]->TokenAAmount.Int64(),
                     all[i]->TokenBAmount.Int64()});
    }
    return out;
  }
  // The part of A not covered by uncounted matches. The order must still be open, because the
  // empty optional of a closed one is dereferenced unchecked.
  int64_t Pending(const std::string& id) {
    return engine.FindOrder(id)->PendingTokenAAmount.Int64();
  }
};

TEST(OrderBookEngineTest, MatchingCases) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<OrderTerms> open;    // placed and passed first, matching nothing
    std::vector<OrderTerms> placed;  // placed before the pass under test
    std::vector<Swap> want;
  };
  // A match takes the smaller pending A and pays A times the maker's price, cut to whole units.
  // With two sells, the buy of 10 takes 4 at 1.0 for 4, then its remaining 6 at 1.5 for 9. A sell
  // of 5 at 0.01 would pay 0.05, cut to 0, so it is passed over. The sell of 2 at 0.6 gives 1 to
  // b2; its last unit would pay 0 at 0.6, but b1 is the maker at 1.0 and pays 1.
  const Case cases[] = {
      {"a buy after an open sell takes the sell's price",
       {{"s1", false, 1.5, 10, 15}},
       {{"b1", true, 2.0, 10, 20}},
       {{"s1", "b1", 10, 15}}},
      {"a sell after an open buy at its price",
       {{"b1", true, 2.0, 5, 10}},
       {{"s1", false, 2.0, 5, 10}},
       {{"b1", "s1", 5, 10}}},
      {"two new orders: the first placed is the maker",
       {},
       {{"b1", true, 2.0, 3, 6}, {"s1", false, 1.0, 3, 3}},
       {{"b1", "s1", 3, 6}}},
      {"one buy fills two sells in one pass",
       {{"s1", false, 1.0, 4, 4}, {"s2", false, 1.5, 10, 15}},
       {{"b1", true, 2.0, 10, 20}},
       {{"s1", "b1", 4, 4}, {"s2", "b1", 6, 9}}},
      {"a payment below one unit is skipped, the next sell is tried",
       {{"s1", false, 0.01, 5, 1}, {"s2", false, 0.5, 4, 2}},
       {{"b1", true, 1.0, 5, 5}},
       {{"s2", "b1", 4, 2}}},
      {"0.1 counts as exactly one tenth",
       {{"s1", false, 0.1, 30, 3}},
       {{"b1", true, 0.1, 30, 3}},
       {{"s1", "b1", 30, 3}}},
      {"a buy below every sell", {{"s1", false, 3.0, 1, 3}}, {{"b1", true, 2.0, 1, 2}}, {}},
      {"the reverse pair is another pool",
       {{"s1", false, 1.0, 5, 5}},
       {{"b1", true, 5.0, 5, 25, 'o', kTokenB, kTokenA}},
       {}},
      {"a NaN price never matches", {{"s1", false, nan, 5, 5}}, {{"b1", true, 2.0, 5, 10}}, {}},
      {"a payment beyond the buyer's lock is not made",
       {{"s1", false, 2.0, 10, 20}},
       {{"b1", true, 2.0, 10, 5}},
       {}},
      {"a new sell takes an open buy at the buy's price, though it pays nothing at its own",
       {{"b1", true, 1.0, 1, 1}, {"s0", false, 2.0, 4, 8}},
       {{"s1", false, 0.5, 2, 1}},
       {{"b1", "s1", 1, 1}}},
      {"a new sell's remainder that pays nothing at its price still takes a buy at the buy's",
       {{"b1", true, 1.0, 1, 1}, {"b2", true, 1.0, 1, 1}},
       {{"s1", false, 0.6, 2, 1}},
       {{"b2", "s1", 1, 1}, {"b1", "s1", 1, 1}}},
      {"buys go by descending price, equal prices latest first",
       {{"b1", true, 2.0, 1, 2}, {"b2", true, 3.0, 1, 3}, {"b3", true, 2.0, 1, 2}},
       {{"s1", false, 1.0, 2, 2}},
       {{"b2", "s1", 1, 3}, {"b3", "s1", 1, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Book book;
    for (const OrderTerms& s : c.open) book.Place(s);
    // This pass makes no match but empties the list of new orders. The orders in open are
    // therefore older than those placed next and become the makers.
    ASSERT_TRUE(book.Pass().empty());
    EXPECT_TRUE(book.engine.NewOrderIds().empty());
    for (const OrderTerms& s : c.placed) book.Place(s);
    EXPECT_EQ(book.Pass(), c.want);
  }
}

// 1,000 open sells and then 1,000 buys that cross them: whatever the shape, a pass tries no more
// pairs than it has orders and matches. Before, every crossing pair that could not fill was
// tried, a million per pass.
TEST(OrderBookEngineTest, APassTriesPairsBoundedByItsOrdersAndMatches) {
  constexpr int kEach = 1000;
  struct Shape {
    const char* name;
    double sellPrice;
    int64_t sellA;
    double buyPrice;
    int64_t buyLock;
    size_t matches;
  };
  // Why the first four shapes cannot fill: 1 at 5e-324 and 1 at 0.5 both pay less than one unit; a
  // buy locking 0 cannot pay the 1 asked; and a buy of 1 from a sell of 2 at 0.5 again pays 0.5,
  // cut to 0. Prices still cross in each of them, so price alone does not end the search.
  const Shape shapes[] = {
      {"1 at 5e-324 on both sides", 5e-324, 1, 5e-324, 1, 0},
      {"1 at 0.5 on both sides", 0.5, 1, 0.5, 1, 0},
      {"buys at 1e308 locking 0", 1.0, 1, 1e308, 0, 0},
      {"buys of 1 at 1.0 over sells of 2 at 0.5", 0.5, 2, 1.0, 1, 0},
      {"honest: 1 at 1.0 on both sides", 1.0, 1, 1.0, 1, kEach},
  };
  for (const Shape& sh : shapes) {
    SCOPED_TRACE(sh.name);
    Book book;
    for (int i = 0; i < kEach; i++) {
      book.Place({"s" + std::to_string(i), false, sh.sellPrice, sh.sellA, 1, 's'});
    }
    ASSERT_TRUE(book.Pass().empty());
    for (int i = 0; i < kEach; i++) {
      book.Place({"b" + std::to_string(i), true, sh.buyPrice, 1, sh.buyLock, 'b'});
    }
    // The counter runs over the engine's whole life, so the work of one pass is a difference.
    const uint64_t before = book.engine.PairsTried();
    EXPECT_EQ(book.Pass().size(), sh.matches);
    // There are 2,000 orders, so the limit is 2,000 pairs for the shapes without matches and 3,000
    // for the honest one.
    EXPECT_LE(book.engine.PairsTried() - before, 2 * kEach + sh.matches);
    // The next pass has nothing new to match and tries as little.
    const uint64_t second = book.engine.PairsTried();
    EXPECT_TRUE(book.Pass().empty());
    EXPECT_LE(book.engine.PairsTried() - second, 2 * kEach);
  }
}

// The pass that tries every crossing pair, as the book once did, over orders kept in pool order.
struct PlainBook {
  // Filled orders stay here with a pending amount of 0 and are skipped; nothing is ever removed.
  std::vector<OrderInfo> pool;
  // Ids placed since the last pass; the position in this list decides which of two new orders is
  // the maker.
  std::vector<std::string> placed;

  std::vector<Swap> Pass() {
    // The sort must be stable. New orders are appended behind the already sorted ones, so equal
    // prices stay in placing order, and the choice between equal orders depends on that.
    std::stable_sort(pool.begin(), pool.end(),
                     [](const OrderInfo& a, const OrderInfo& b) { return a.Price < b.Price; });
    std::map<std::string, size_t> at;
    for (size_t i = 0; i < placed.size(); i++) at[placed[i]] = i;
    // These point into pool, which must not grow or be sorted again until the loops below are
    // done.
    std::vector<OrderInfo*> buys, sells;
    for (OrderInfo& o : pool) (o.Buy ? buys : sells).push_back(&o);
    // Reversing gives buys by descending price and, at equal prices, the latest first. Sells keep
    // ascending price with the earliest first.
    std::reverse(buys.begin(), buys.end());
    std::vector<Swap> out;
    for (OrderInfo* buy : buys) {
      for (OrderInfo* sell : sells) {
        // Sells ascend in price, so after the first one too dear for this buy the rest are too
        // dear as well. A used-up sell is merely skipped, since a later one may have something
        // left.
        if (!(buy->Price >= sell->Price) || buy->PendingTokenAAmount.Sign() == 0) break;
        if (sell->PendingTokenAAmount.Sign() == 0) continue;
        // Of two new orders the later placed is the taker; if just one is new, that one is. When
        // both are old the buy is the taker, so the sell's price holds.
        auto pb = at.find(buy->OrderId), ps = at.find(sell->OrderId);
        bool buyIsTaker = pb != at.end() && ps != at.end() ? pb->second > ps->second
                                                           : pb != at.end() || ps == at.end();
        OrderInfo* maker = buyIsTaker ? sell : buy;
        OrderInfo* taker = buyIsTaker ? buy : sell;
        auto amounts = CalcSwapTokenOrderAmountV3(*maker, *taker);
        // A pair that cannot fill does not end the search. For a new buy of 1 at 2.0, an old sell
        // at 0.3 would pay 0, while the next at 1.0 pays 1.
        if (!amounts || amounts->second > buy->TokenBAmount) continue;
        out.push_back(
            {maker->OrderId, taker->OrderId, amounts->first.Int64(), amounts->second.Int64()});
        // The matched A is the smaller of the two pending amounts, so neither falls below zero and
        // at least one reaches it.
        maker->PendingTokenAAmount = maker->PendingTokenAAmount - amounts->first;
        taker->PendingTokenAAmount = taker->PendingTokenAAmount - amounts->first;
      }
    }
    // From the next pass on these orders count as old.
    placed.clear();
    return out;
  }
};

// Over orders that can fill, the pass that jumps over what cannot makes the same matches as the
// one that tries every crossing pair.
TEST(OrderBookEngineTest, TheBoundedPassMatchesAsTheFullOne) {
  const double prices[] = {0.3, 0.5, 0.6, 0.9, 1.0, 1.5, 2.0, 3.0};
  size_t matches = 0;
  // A seed repeats its orders on each run with the same standard library; another library's
  // uniform_int_distribution may draw different ones.
  for (uint32_t seed = 1; seed <= 20; seed++) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
    Book book;
    PlainBook plain;
    int n = 0;
    for (int round = 0; round < 30; round++) {
      for (int k = pick(6); k > 0; k--) {
        // A braced list is evaluated left to right, so side, price and amount are drawn in a fixed
        // order. The lock is filled in below.
        OrderTerms t{"o" + std::to_string(n++), pick(2) == 0, prices[pick(8)], 1 + pick(5), 0};
        auto value = platform::bigint::MulTruncShortest(BigInt(t.a), t.price);
        // The lock is the cut value of A at the order's price, plus 0 to 2 spare units for a buy.
        // For 3 at 0.5 the value is 1, so a sell has 1 and a buy locks 1 to 3.
        t.b = value->Int64() + (t.buy ? pick(3) : 0);
        t.owner = static_cast<char>('a' + pick(3));
        // Refused terms are dropped before either book sees them, so both hold the same orders.
        // The id is used up all the same.
        if (CheckOrderValue(BigInt(t.a), BigInt(t.b), t.price, t.buy)) continue;
        book.Place(t);
        OrderInfo o;
        o.OrderId = t.id;
        o.Buy = t.buy;
        o.Price = t.price;
        o.TokenAAmount = o.PendingTokenAAmount = BigInt(t.a);
        o.TokenBAmount = BigInt(t.b);
        plain.pool.push_back(o);
        plain.placed.push_back(t.id);
      }
      std::vector<Swap> swaps = book.Pass();
      // Compared after each round, because one differing match would change the pending amounts
      // and so the rounds after it.
      ASSERT_EQ(swaps, plain.Pass()) << round;
      matches += swaps.size();
    }
  }
  // Guards against a run in which both sides agree merely because hardly anything matched.
  EXPECT_GT(matches, 500u);
}

TEST(OrderBookEngineTest, PendingAmountsFollowMatchesAndExpiry) {
  Book book;
  book.Place({"s1", false, 1.0, 4, 4});
  book.Place({"s2", false, 1.5, 10, 15});
  book.Pass();
  book.Place({"b1", true, 2.0, 10, 20});
  ASSERT_EQ(book.Pass().size(), 2u);
  // b1 took 4 from s1 and 6 of the 10 in s2, which leaves s2 with 4 and b1 with nothing.
  EXPECT_EQ(book.Pending("s2"), 4);
  EXPECT_EQ(book.Pending("b1"), 0);
  // Covered by uncounted matches: nothing more until one expires.
  book.Place({"b2", true, 2.0, 10, 20});
  EXPECT_EQ(book.Pass(), (std::vector<Swap>{{"s2", "b2", 4, 6}}));
  EXPECT_TRUE(book.Pass().empty());
  auto cached = book.Cached();
  ASSERT_EQ(cached.size(), 3u);
  book.engine.DelTxCache(cached[0]);  // s1 with b1, A = 4
  // Dropping an uncounted match returns its A to both orders, so each can be matched again.
  EXPECT_EQ(book.Pending("s1"), 4);
  EXPECT_EQ(book.Pending("b1"), 4);
  // Equal buy prices: the later buy comes first.
  EXPECT_EQ(book.Pass(), (std::vector<Swap>{{"s1", "b2", 4, 4}}));
  book.engine.DelTxCache(cached[0]);  // gone already: nothing is given back twice
  // b2 had 6 left after its match with s2 and took the 4 of s1. No sell is left for b1, which
  // keeps its returned 4.
  EXPECT_EQ(book.Pending("s1"), 0);
  EXPECT_EQ(book.Pending("b1"), 4);
}

TEST(OrderBookEngineTest, CountingAFullMatch) {
  Book book;
  AddrToken lockS = book.Place({"s1", false, 1.5, 10, 15, 's'});
  AddrToken lockB = book.Place({"b1", true, 2.0, 10, 20, 'b'});
  EXPECT_EQ(lockS.TokenId, kTokenA);
  EXPECT_EQ(lockS.Value, BigInt(10));
  EXPECT_EQ(lockB.TokenId, kTokenB);
  EXPECT_EQ(lockB.Value, BigInt(20));
  ASSERT_EQ(book.Pass().size(), 1u);
  auto swap = book.Cached()[0];
  auto [update, unlocked] = book.engine.UpdateOrderV3(book.env, *swap);
  book.engine.RemoveTxCache(*swap);
  // Ten units at the maker's 1.5 cost 15. The changes are the buyer's +10 A and -15 B, then the
  // seller's -10 A and +15 B, so each token sums to zero.
  ASSERT_EQ(update.size(), 4u);
  EXPECT_EQ(update[0].TokenId, kTokenA);
  EXPECT_EQ(update[0].Value, BigInt(10));
  EXPECT_EQ(update[0].Addr, lockB.Addr);
  EXPECT_EQ(update[1].TokenId, kTokenB);
  EXPECT_EQ(update[1].Value, BigInt(-15));
  EXPECT_EQ(update[2].TokenId, kTokenA);
  EXPECT_EQ(update[2].Value, BigInt(-10));
  EXPECT_EQ(update[2].Addr, lockS.Addr);
  EXPECT_EQ(update[3].Value, BigInt(15));
  // The buyer's 15 paid, its 5 not needed, the seller's 10 given.
  ASSERT_EQ(unlocked.size(), 3u);
  EXPECT_EQ(unlocked[0].Value, BigInt(15));
  EXPECT_EQ(unlocked[1].Value, BigInt(5));
  EXPECT_EQ(unlocked[1].TokenId, kTokenB);
  EXPECT_EQ(unlocked[2].Value, BigInt(10));
  EXPECT_FALSE(book.engine.FindOrder("s1"));
  EXPECT_FALSE(book.engine.FindOrder("b1"));
  EXPECT_TRUE(book.Cached().empty());
  // Counted again (no longer open): nothing changes.
  auto again = book.engine.UpdateOrderV3(book.env, *swap);
  EXPECT_TRUE(again.first.empty());
  EXPECT_TRUE(again.second.empty());
  book.engine.handlePool();
  // With both of its orders closed, the pool itself is gone after handlePool.
  EXPECT_EQ(book.engine.PoolCount(), 0u);
}

TEST(OrderBookEngineTest, SwapOrdersBeyondTheRemainderChangeNothing) {
  Book book;
  book.Place({"b1", true, 3.0, 5, 15});
  book.Place({"s1", false, 1.0, 10, 10});
  // Both orders are new and b1 was placed first, so it is the maker: 5 units at its price of 3.0
  // make 15.
  ASSERT_EQ(book.Pass(), (std::vector<Swap>{{"b1", "s1", 5, 15}}));
  auto swap = book.Cached()[0];
  // Larger than either order's rest: no balance moves, and A is matchable again.
  TxTokenSwapOrder big = *swap;
  // One more than the 5 that b1 has open.
  big.TokenAAmount = BigInt(6);
  EXPECT_TRUE(book.engine.UpdateOrderV3(book.env, big).first.empty());
  EXPECT_EQ(book.Pending("s1"), 11);
  TxTokenSwapOrder dear = *swap;
  // One more than the 15 that b1 has locked, with A left as matched.
  dear.TokenBAmount = BigInt(16);
  EXPECT_TRUE(book.engine.UpdateOrderV3(book.env, dear).first.empty());
  // The honest one: the seller is paid 15 for 5 and asked 10, so its rest asks 0, not -5.
  auto [update, unlocked] = book.engine.UpdateOrderV3(book.env, *swap);
  ASSERT_EQ(update.size(), 4u);
  auto s1 = book.engine.FindOrder("s1");
  ASSERT_TRUE(s1);
  EXPECT_EQ(s1->TokenAAmount, BigInt(5));
  EXPECT_EQ(s1->TokenBAmount, BigInt(0));
  // An order's list starts with its own id and gains the hash of the swap order counted against
  // it.
  EXPECT_EQ(s1->TxIds, (std::vector<std::string>{"s1", swap->GetHash()}));
}

TEST(OrderBookEngineTest, CancelReleasesOnlyTheOwnersOpenOrders) {
  Book book;
  book.Place({"b1", true, 2.0, 5, 10, 'x'});
  book.Place({"s1", false, 9.0, 7, 63, 'x'});
  book.Place({"s2", false, 9.0, 3, 27, 'y'});
  TxTokenCancelOrder cancel;
  cancel.GetHash() = "c1";
  cancel.TokenVin.Puk = std::string(32, 'x');
  // Ids that are unknown or belong to another owner are passed over without stopping the rest. The
  // second b1 finds the order closed already, so its lock is released once.
  cancel.OrderIDs = {"b1", "s2", "missing", "s1", "b1"};
  auto unlocked = book.engine.CancelOrder(book.env, cancel);
  // Releases follow the order of the list: the buy gives back its 10 of B, the sell its 7 of A.
  ASSERT_EQ(unlocked.size(), 2u);
  EXPECT_EQ(unlocked[0].TokenId, kTokenB);
  EXPECT_EQ(unlocked[0].Value, BigInt(10));
  EXPECT_EQ(unlocked[1].TokenId, kTokenA);
  EXPECT_EQ(unlocked[1].Value, BigInt(7));
  EXPECT_FALSE(book.engine.FindOrder("b1"));
  EXPECT_TRUE(book.engine.FindOrder("s2"));  // another owner's
  book.engine.handlePool();
  auto pool = book.engine.PoolOrders(GetPookKey(kTokenA, kTokenB));
  ASSERT_EQ(pool.size(), 1u);
  EXPECT_EQ(pool[0].OrderId, "s2");
}

// S and B1 match as X; B1 is cancelled and counted before X is: X gives S its 10 back, and S
// matches the next buy.
TEST(OrderBookEngineTest, TheOrderLeftByACancelMatchesAgain) {
  Book book;
  book.Place({"S", false, 1.0, 10, 10, 's'});
  book.Place({"B1", true, 1.0, 10, 10, 'b'});
  ASSERT_EQ(book.Pass(), (std::vector<Swap>{{"S", "B1", 10, 10}}));
  auto x = book.Cached()[0];
  TxTokenCancelOrder cancel;
  cancel.GetHash() = "c1";
  cancel.TokenVin.Puk = std::string(32, 'b');
  cancel.OrderIDs = {"B1"};
  ASSERT_EQ(book.engine.CancelOrder(book.env, cancel).size(), 1u);
  // B1 is closed, so no balance moves, yet this call still has to free the part of S that the
  // match held.
  auto [update, unlocked] = book.engine.UpdateOrderV3(book.env, *x);
  book.engine.RemoveTxCache(*x);
  EXPECT_TRUE(update.empty());
  EXPECT_TRUE(unlocked.empty());
  // Given back once: 10 and not 20, although two calls have dealt with the same swap order.
  EXPECT_EQ(book.Pending("S"), 10);
  book.Place({"B2", true, 1.0, 10, 10, 'c'});
  EXPECT_EQ(book.Pass(), (std::vector<Swap>{{"S", "B2", 10, 10}}));
}

TEST(OrderBookEngineTest, PoolsSortStablyWithNaNLastAndVisitBaseCoinFirst) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Book book;
  // Placed first, so that it ends up last by sorting and not by placing order. NaN compares false
  // with every number, so the plain less-than is no valid sort order here.
  book.Place({"n1", false, nan, 1, 1});
  book.Place({"p2", false, 2.0, 1, 2});
  book.Place({"q2", false, 2.0, 1, 2});
  book.Place({"p1", false, 1.0, 1, 1});
  book.engine.handlePool();
  std::vector<std::string> ids;
  for (const auto& o : book.engine.PoolOrders(GetPookKey(kTokenA, kTokenB))) {
    ids.push_back(o.OrderId);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"p1", "p2", "q2", "n1"}));

  Book two;
  two.Place({"ts", false, 1.0, 1, 1});
  two.Place({"tb", true, 1.0, 1, 1});
  two.Place({"cs", false, 1.0, 1, 1, 'o', "", kTokenB});
  two.Place({"cb", true, 1.0, 1, 1, 'o', "", kTokenB});
  // The base coin pool is visited first although its orders were placed last: pool keys go in byte
  // order and its key begins with a 00 byte.
  EXPECT_EQ(two.Pass(), (std::vector<Swap>{{"cs", "cb", 1, 1}, {"ts", "tb", 1, 1}}));
  // Without the 00 byte, the pair of the base coin and a token and its reverse would share one
  // key.
  EXPECT_EQ(GetPookKey("", kTokenB), std::string(1, '\0') + kTokenB);
  EXPECT_EQ(GetPookKey(kTokenA, ""), kTokenA + std::string(1, '\0'));
}

// A block's swap orders must equal the cached ones; whether a chain carries one twice is
// judged where the block is placed, so another block's copy of a cached match passes here.
TEST(OrderBookEngineTest, CheckSwapAcceptsWhatEqualsTheCache) {
  Book book;
  book.Place({"s1", false, 1.0, 4, 4});
  book.Place({"b1", true, 1.0, 4, 4});
  ASSERT_EQ(book.Pass().size(), 1u);
  auto mine = book.Cached()[0];
  // Another node's swap order for the same match: its own signer, hash and lock height.
  auto theirs = std::make_shared<TxTokenSwapOrder>(*mine);
  theirs->GetHash() = "other";
  theirs->Base().LockHeight = 999;
  theirs->Base().Vin.emplace_back().Puk = std::string(32, 'w');
  auto other = std::make_shared<TxBaseItr>();
  other->SetClass(config::Wallet_tx_type_pay);
  // A block's other transactions, such as this payment, are not looked up in the cache.
  EXPECT_FALSE(book.engine.CheckSwap({other}));

  auto changed = std::make_shared<TxTokenSwapOrder>(*mine);
  // The match paid 4. A different amount gives a different swap key, which the cache does not
  // hold.
  changed->TokenBAmount = BigInt(5);
  EXPECT_TRUE(platform::error::Is(book.engine.CheckSwap({changed}), ErrSwapNotFoundInCachePool));
  EXPECT_FALSE(book.engine.CheckSwap({other, theirs}));
  EXPECT_FALSE(book.engine.CheckSwap({mine}));  // another block, before the first is counted
  book.engine.UpdateOrderV3(book.env, *theirs);
  book.engine.RemoveTxCache(*theirs);
  // Counting the other node's copy also removed this node's own, as both have the same swap key.
  EXPECT_TRUE(platform::error::Is(book.engine.CheckSwap({mine}), ErrSwapNotFoundInCachePool));
}

// Packing hands a cached swap order out until a counted block takes it, leaves out what the
// blocks before carry and what has expired, and stops at the first that does not fit.
TEST(OrderBookEngineTest, PackageLeavesOutWhatTheChainCarriesAndWhatDoesNotFit) {
  Book book;
  book.Place({"s1", false, 1.0, 2, 2});
  book.Place({"s2", false, 1.0, 2, 2});
  book.Place({"s3", false, 1.0, 2, 2});
  book.Place({"b1", true, 1.0, 6, 6});
  ASSERT_EQ(book.Pass().size(), 3u);
  auto cached = book.Cached();
  // One size stands for all three swap orders, whose fields have equal lengths.
  const uint64_t size = cached[0]->Serialize().size();
  auto ids = [](const SwapTxPack& p) { return p.TxIds; };
  using Ids = std::vector<std::string>;
  EXPECT_EQ(ids(book.engine.SwapTxPackage()), (Ids{"swap1", "swap2", "swap3"}));
  EXPECT_EQ(ids(book.engine.SwapTxPackage()), (Ids{"swap1", "swap2", "swap3"}));
  SwapRoom room;
  // Carried matches are named by swap key and not by transaction id, so another node's copy of the
  // match is left out too.
  room.carried = {cached[1]->BuildSwapTxKey()};
  EXPECT_EQ(ids(book.engine.SwapTxPackage(room)), (Ids{"swap1", "swap3"}));
  room.carried.clear();
  // Room for two and a half swap orders: the third does not fit.
  room.bytes = 2 * size + size / 2;
  EXPECT_EQ(ids(book.engine.SwapTxPackage(room)), (Ids{"swap1", "swap2"}));
  room.bytes = size - 1;
  EXPECT_TRUE(book.engine.SwapTxPackage(room).Txs.empty());
  room = {};
  room.height = cached[0]->GetLockHeight() + 1;  // every one has expired there
  EXPECT_TRUE(book.engine.SwapTxPackage(room).Txs.empty());

  int packed = 0;
  book.engine.RangeTxCache([&](const std::string& key, const TxRef& tx, bool isPackage) {
    EXPECT_EQ(key, dynamic_cast<TxTokenSwapOrder&>(*tx).BuildSwapTxKey());
    packed += isPackage;
    book.engine.DelTxCache(tx);  // the walk runs over a copy
    return true;
  });
  // The flag stays set once a swap order has been packed, even though the last two calls handed
  // out nothing.
  EXPECT_EQ(packed, 3);
  EXPECT_TRUE(book.Cached().empty());
}

TEST(OrderBookEngineTest, AmountsOfOneMatch) {
  struct Case {
    bool makerBuy, takerBuy;
    double buyPrice, sellPrice;
    int64_t buyPending, sellPending;
    const Error* err;
    int64_t a, b;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // A sell maker at 1.5 with 5 against 7 pending gives 5 for 7.5, cut to 7; with the buy as maker
  // at 2 the same 5 cost 10. At 0.1 the 5 would cost 0.5, cut to 0, which is ErrTokenB0.
  const Case cases[] = {
      {true, true, 2, 1, 5, 5, &ErrBuySellType, 0, 0},
      {false, true, 1, 2, 5, 5, &ErrTokenPrice, 0, 0},
      {false, true, 2, 1, 0, 5, &ErrPendingAmount0, 0, 0},
      {false, true, 2, 1, 5, 0, &ErrPendingAmount0, 0, 0},
      {false, true, 2, 0.1, 5, 5, &ErrTokenB0, 0, 0},
      {true, false, inf, 1, 5, 5, &ErrTokenPrice, 0, 0},  // an infinite maker price
      {false, true, 2, 1.5, 7, 5, nullptr, 5, 7},
      {true, false, 2, 1.5, 7, 5, nullptr, 5, 10},
  };
  for (const Case& c : cases) {
    OrderInfo maker, taker;
    maker.Buy = c.makerBuy;
    taker.Buy = c.takerBuy;
    OrderInfo& buy = c.makerBuy ? maker : taker;
    OrderInfo& sell = c.makerBuy ? taker : maker;
    // This copies the maker into the taker through the reference and does not rebind it, so the
    // values set below still go to two separate orders.
    if (c.makerBuy == c.takerBuy) sell = maker;
    buy.Price = c.buyPrice;
    sell.Price = c.sellPrice;
    buy.PendingTokenAAmount = BigInt(c.buyPending);
    sell.PendingTokenAAmount = BigInt(c.sellPending);
    auto r = CalcSwapTokenOrderAmountV3(maker, taker);
    if (c.err) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(platform::error::Is(r.error(), *c.err)) << r.error().Text();
    } else {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->first, BigInt(c.a));
      EXPECT_EQ(r->second, BigInt(c.b));
    }
  }
}

TEST(OrderBookEngineTest, SwapKeyAndWitnessBuiltSwapOrder) {
  TxTokenSwapOrder s;
  s.OrderID1 = std::string(40, 'M');
  s.OrderID2 = std::string(40, 'T');
  s.TokenAAmount = BigInt(4);
  s.TokenBAmount = BigInt(6);
  // The key is 40 bytes, 8 of prefix and 32 more. The fixed value catches a change in how the key
  // is built, which would stop nodes from recognising each other's swap orders.
  EXPECT_EQ(utils::Hex(s.BuildSwapTxKey()),
            "270000000000000038ad83c986a6e1fcb07dfc1f030b1fa6c4d1f7dbf66ef05c475e5ab5f6aee7e4");
  s.Base().LockHeight = 77;
  s.GetHash() = "anything";
  EXPECT_EQ(utils::Hex(s.BuildSwapTxKey()).substr(0, 16), "2700000000000000");

  // Without a key store the node still knows its match; the lock height follows the counted
  // block.
  TxEnv env;
  auto built =
      BuildSwapTokenOrderByWitness(env, 1000, s.OrderID1, s.OrderID2, BigInt(4), BigInt(6));
  ASSERT_TRUE(built);
  // The counted height 1000 plus 300: without a store no id is taken, so the first height tried is
  // used.
  EXPECT_EQ((*built)->GetLockHeight(), 1300u);
  // The lock heights are 1300 and 77 and the hashes differ, yet the keys are equal: the key
  // depends on the match and not on who built the transaction or when.
  EXPECT_EQ((*built)->BuildSwapTxKey(), s.BuildSwapTxKey());
  EXPECT_EQ(utils::Hex((*built)->GetHash()).substr(0, 16), "2700000000000000");
  EXPECT_EQ((*built)->GetHash().size(), 40u);
  EXPECT_EQ((*built)->GetVin().size(), 1u);
  EXPECT_TRUE((*built)->GetVout().empty());
}

}  // namespace
}  // namespace wuzo_chain::mining
