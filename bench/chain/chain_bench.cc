// One matching pass of the order book over 10,000 open orders of one pool, a tenth of them
// crossing the spread, with the swap orders built unsigned; beside it, as peers, one stable
// sort of the same orders by price and one walk that splits them into buys and sells; and a pass
// over orders that cross but can never fill.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "wuzo_chain/config/params.h"
#include "wuzo_chain/mining/exchange/order_book_engine.h"

namespace {

using namespace wuzo_chain::mining;

constexpr int kOrders = 10000;

struct OrderTerms {
  bool buy;
  double price;
  int64_t a, b;
};

// Sells above 1.0 and buys below 0.9 never meet; a tenth of the orders, half buys and half
// sells, lie between 0.9 and 1.0 and cross.
std::vector<OrderTerms> MakeOrders() {
  std::mt19937_64 rnd(42);
  std::uniform_real_distribution<double> frac(0, 1);
  std::uniform_int_distribution<int64_t> amount(1, 1000);
  std::vector<OrderTerms> out;
  for (int i = 0; i < kOrders; i++) {
    bool buy = i % 2 == 0;
    bool crossing = i % 20 < 2;
    double price = crossing ? 0.9 + 0.1 * frac(rnd) : (buy ? 0.9 * frac(rnd) : 1.0 + frac(rnd));
    price = std::max(price, 0.001);
    int64_t a = amount(rnd);
    out.push_back({buy, price, a, static_cast<int64_t>(std::ceil(a * price)) + 1});
  }
  return out;
}

const std::vector<OrderTerms>& Orders() {
  static const std::vector<OrderTerms> orders = MakeOrders();
  return orders;
}

SwapOrderBuilder Unsigned() {
  return [n = uint64_t{0}](const TxEnv&, uint64_t height, const std::string& maker,
                           const std::string& taker, const BigInt& a,
                           const BigInt& b) mutable -> Result<std::shared_ptr<TxTokenSwapOrder>> {
    auto s = std::make_shared<TxTokenSwapOrder>();
    s->SetClass(wuzo_chain::config::Wallet_tx_type_token_swap_order);
    s->OrderID1 = maker;
    s->OrderID2 = taker;
    s->TokenAAmount = a;
    s->TokenBAmount = b;
    s->Base().LockHeight = height + 300;
    s->GetHash() = std::to_string(++n);
    return s;
  };
}

std::unique_ptr<OrderBookEngine> FilledBook(const TxEnv& env) {
  auto book = std::make_unique<OrderBookEngine>(Unsigned());
  int i = 0;
  for (const OrderTerms& s : Orders()) {
    TxTokenNewOrder tx;
    tx.GetHash() = "order" + std::to_string(i++);
    tx.TokenAID = std::string(40, 'A');
    tx.Buy = s.buy;
    tx.Price = s.price;
    tx.TokenAAmount = BigInt(s.a);
    tx.TokenBAmount = BigInt(s.b);
    tx.TokenVin.Puk = std::string(32, 'k');
    book->NewOrder(env, tx);
  }
  book->handlePool();
  return book;
}

void BM_MatchingPass(benchmark::State& state) {
  TxEnv env;
  size_t swaps = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto book = FilledBook(env);
    state.ResumeTiming();
    book->Matching(env, 1);
    state.PauseTiming();
    swaps = 0;
    book->RangeTxCache([&](const std::string&, const TxRef&, bool) { return ++swaps > 0; });
    book.reset();
    state.ResumeTiming();
  }
  state.counters["swap_orders"] = static_cast<double>(swaps);
}
BENCHMARK(BM_MatchingPass)->Unit(benchmark::kMillisecond);

// A pass over 4,000 open sells and 4,000 new buys that cross them but can never fill, in the
// shape the argument names; the pass is timed alone. Beside BM_MatchingPass, its honest peer.
struct Unfillable {
  double sellPrice;
  int64_t sellA;
  double buyPrice;
  int64_t buyLock;
};
constexpr Unfillable kUnfillable[] = {
    {5e-324, 1, 5e-324, 1},  // 1 at 5e-324 on both sides
    {0.5, 1, 0.5, 1},        // 1 at 0.5 on both sides
    {1.0, 1, 1e308, 0},      // buys at 1e308 locking 0
    {0.5, 2, 1.0, 1},        // buys of 1 at 1.0 over sells of 2 at 0.5
};

void BM_UnfillablePass(benchmark::State& state) {
  constexpr int kEach = 4000;
  const Unfillable& u = kUnfillable[state.range(0)];
  TxEnv env;
  uint64_t pairs = 0;
  auto place = [&](OrderBookEngine& book, const std::string& id, bool buy, double price, int64_t a,
                   int64_t b) {
    TxTokenNewOrder tx;
    tx.GetHash() = id;
    tx.TokenAID = std::string(40, 'A');
    tx.Buy = buy;
    tx.Price = price;
    tx.TokenAAmount = BigInt(a);
    tx.TokenBAmount = BigInt(b);
    tx.TokenVin.Puk = std::string(32, 'k');
    book.NewOrder(env, tx);
  };
  for (auto _ : state) {
    state.PauseTiming();
    auto book = std::make_unique<OrderBookEngine>(Unsigned());
    for (int i = 0; i < kEach; i++)
      place(*book, "s" + std::to_string(i), false, u.sellPrice, u.sellA, 1);
    book->handlePool();
    book->Matching(env, 1);
    for (int i = 0; i < kEach; i++)
      place(*book, "b" + std::to_string(i), true, u.buyPrice, 1, u.buyLock);
    book->handlePool();
    const uint64_t before = book->PairsTried();
    state.ResumeTiming();
    book->Matching(env, 2);
    state.PauseTiming();
    pairs = book->PairsTried() - before;
    book.reset();
    state.ResumeTiming();
  }
  state.counters["pairs_tried"] = static_cast<double>(pairs);
}
BENCHMARK(BM_UnfillablePass)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

std::vector<std::shared_ptr<OrderInfo>> Infos() {
  std::vector<std::shared_ptr<OrderInfo>> out;
  for (const OrderTerms& s : Orders()) {
    auto o = std::make_shared<OrderInfo>();
    o->Buy = s.buy;
    o->Price = s.price;
    o->State = OrderStateNormal;
    out.push_back(std::move(o));
  }
  return out;
}

void BM_StableSort(benchmark::State& state) {
  const auto infos = Infos();
  for (auto _ : state) {
    auto list = infos;
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
      if (std::isnan(a->Price)) return false;
      if (std::isnan(b->Price)) return true;
      return a->Price < b->Price;
    });
    benchmark::DoNotOptimize(list.data());
  }
}
BENCHMARK(BM_StableSort)->Unit(benchmark::kMillisecond);

void BM_Walk(benchmark::State& state) {
  const auto infos = Infos();
  for (auto _ : state) {
    std::vector<std::shared_ptr<OrderInfo>> buys, sells;
    for (const auto& o : infos) {
      if (o->State != OrderStateNormal) continue;
      (o->Buy ? buys : sells).push_back(o);
    }
    std::reverse(buys.begin(), buys.end());
    benchmark::DoNotOptimize(buys.data());
    benchmark::DoNotOptimize(sells.data());
  }
}
BENCHMARK(BM_Walk)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
