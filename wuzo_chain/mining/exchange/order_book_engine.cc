#include "wuzo_chain/mining/exchange/order_book_engine.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "platform/bigint/decimal.h"
#include "utils/bytes.h"
#include "wuzo_chain/config/keys.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/mining/transaction/transaction_deposit.h"
#include "wuzo_chain/protos/tx_token_order.rec.h"

namespace wuzo_chain::mining {

namespace cfg = wuzo_chain::config;
using platform::bigint::MagnitudeBytes;
using platform::error::Fail;

const Error ErrSwapTxRepeated = Error::New("swap tx repeated");
const Error ErrSwapBuyOrderIdNotEqual = Error::New("swap tx buy order id not equal");
const Error ErrSwapSellOrderIdNotEqual = Error::New("swap tx sell order id not equal");
const Error ErrSwapTokenAAmountNotEqual = Error::New("swap tx tokena amount not equal");
const Error ErrSwapTokenBAmountNotEqual = Error::New("swap tx tokenb amount not equal");
const Error ErrBuySellType = Error::New("buy/sell type");
const Error ErrPendingAmount0 = Error::New("pending amount 0");
const Error ErrTokenA0 = Error::New("tokena 0");
const Error ErrTokenB0 = Error::New("tokenb 0");

namespace {

TxTokenSwapOrder* AsSwap(const TxRef& tx) {
  if (!tx || tx->Class() != cfg::Wallet_tx_type_token_swap_order) return nullptr;
  return dynamic_cast<TxTokenSwapOrder*>(tx.get());
}

AddressCoin AddrOfBytes(const std::string& b) {
  return AddressCoin(std::vector<uint8_t>(b.begin(), b.end()));
}

// Ascending, with a NaN after every number; stable sorting keeps equal prices in pool order.
bool PriceBefore(const OrderRef& a, const OrderRef& b) {
  if (std::isnan(a->Price)) return false;
  if (std::isnan(b->Price)) return true;
  return a->Price < b->Price;
}

// Whether a of token A pays at least one unit of token B at price. A product of doubles lies
// within a few parts in 10^16 of the exact one when price is a normal number, so only products
// near 1 are computed exactly; a subnormal price times less than 2^63 is far below 1.
bool PaysAUnit(const BigInt& a, double price) {
  if (a.Sign() <= 0) return false;
  if (a.BitLen() <= 63 && std::isfinite(price) && price > 0) {
    if (price < std::numeric_limits<double>::min()) return false;
    const double product = static_cast<double>(a.Uint64()) * price;
    if (product >= 1 + 1e-12) return true;
    if (product < 1 - 1e-12) return false;
  }
  std::optional<BigInt> b = platform::bigint::MulTruncShortest(a, price);
  return b && b->Sign() > 0;
}

// Over the values of a list, the first position at or after x whose value is above v.
class FirstAbove {
 public:
  explicit FirstAbove(const std::vector<int64_t>& values) : n_(values.size()) {
    while (size_ < n_) size_ <<= 1;
    max_.assign(2 * size_, -1);
    for (size_t i = 0; i < n_; i++) max_[size_ + i] = values[i];
    for (size_t i = size_ - 1; i > 0; i--) max_[i] = std::max(max_[2 * i], max_[2 * i + 1]);
  }
  void Set(size_t i, int64_t v) {
    i += size_;
    max_[i] = v;
    for (i >>= 1; i > 0; i >>= 1) max_[i] = std::max(max_[2 * i], max_[2 * i + 1]);
  }
  // n when there is none.
  size_t Find(size_t x, int64_t v) const { return std::min(find(1, 0, size_, x, v), n_); }

 private:
  size_t find(size_t node, size_t lo, size_t hi, size_t x, int64_t v) const {
    if (hi <= x || max_[node] <= v) return n_;
    if (hi - lo == 1) return lo;
    const size_t mid = lo + (hi - lo) / 2;
    size_t r = find(2 * node, lo, mid, x, v);
    return r < n_ ? r : find(2 * node + 1, mid, hi, x, v);
  }

  size_t n_;
  size_t size_ = 1;
  std::vector<int64_t> max_;
};

void StoreOrder(const TxEnv& env, const OrderInfo& o) {
  if (!env.LevelDB) return;
  auto bytes = o.Proto();
  if (!bytes) return;
  (void)env.LevelDB->Save(OrderKey(o.OrderId), *bytes);
}

}  // namespace

Result<std::string> OrderInfo::Proto() const {
  protos::OrderInfo rec;
  rec.OrderId = OrderId;
  rec.TokenAID = TokenAID;
  rec.TokenAAmount = MagnitudeBytes(TokenAAmount);
  rec.TokenBID = TokenBID;
  rec.TokenBAmount = MagnitudeBytes(TokenBAmount);
  rec.Address = Address;
  rec.Buy = Buy;
  rec.State = State;
  rec.Price = Price;
  rec.TxIds = TxIds;
  rec.PendingTokenAAmount = MagnitudeBytes(PendingTokenAAmount);
  return rec.Marshal();
}

std::string GetPookKey(const std::string& tokenAID, const std::string& tokenBID) {
  std::string key = tokenAID.empty() ? std::string(1, '\0') : tokenAID;
  key.append(tokenBID.empty() ? std::string(1, '\0') : tokenBID);
  return key;
}

std::string OrderKey(const std::string& orderId) {
  std::string key(cfg::DBKEY_token_order);
  return key.append(orderId);
}

Result<std::pair<BigInt, BigInt>> CalcSwapTokenOrderAmountV3(const OrderInfo& maker,
                                                             const OrderInfo& taker) {
  if (maker.Buy == taker.Buy) return Fail(ErrBuySellType);
  const OrderInfo& buy = maker.Buy ? maker : taker;
  const OrderInfo& sell = maker.Buy ? taker : maker;
  if (!(buy.Price >= sell.Price)) return Fail(ErrTokenPrice);
  if (buy.PendingTokenAAmount.Sign() == 0 || sell.PendingTokenAAmount.Sign() == 0) {
    return Fail(ErrPendingAmount0);
  }
  BigInt a = std::min(buy.PendingTokenAAmount, sell.PendingTokenAAmount);
  if (a.Sign() <= 0) return Fail(ErrTokenA0);
  std::optional<BigInt> b = platform::bigint::MulTruncShortest(a, maker.Price);
  if (!b) return Fail(ErrTokenPrice);
  if (b->Sign() <= 0) return Fail(ErrTokenB0);
  return std::pair<BigInt, BigInt>(std::move(a), std::move(*b));
}

Result<std::shared_ptr<TxTokenSwapOrder>> BuildSwapTokenOrderByWitness(
    const TxEnv& env, uint64_t height, const std::string& makerId, const std::string& takerId,
    const BigInt& a, const BigInt& b) {
  auto tx = std::make_shared<TxTokenSwapOrder>();
  TxBase& base = tx->Base();
  base.Type = cfg::Wallet_tx_type_token_swap_order;
  base.Vin_total = 1;
  Vin& in = base.Vin.emplace_back();
  tx->OrderID1 = makerId;
  tx->OrderID2 = takerId;
  tx->TokenAAmount = a;
  tx->TokenBAmount = b;
  keystore::adapter::Bytes prk;
  if (auto* ks = env.Keystore()) {
    if (auto coinbase = ks->GetCoinbase()) {
      in.Puk = std::string(coinbase->Puk.begin(), coinbase->Puk.end());
      std::string pwd = env.Settings ? env.Settings->Wallet_keystore_default_pwd : std::string();
      auto [unused, key, err] = ks->GetKeyByPuk(coinbase->Puk, pwd);
      if (!err) prk = std::move(key);
    }
  }
  for (uint64_t i = 0; i < 10000; i++) {
    base.LockHeight = height + cfg::Wallet_tx_lockHeight + i;
    base.Hash.clear();
    in.Sign.clear();
    if (!prk.empty()) {
      auto sig = tx->GetSign(prk, 0);
      if (sig) in.Sign = std::move(*sig);
    }
    tx->BuildHash();
    if (!tx->CheckHashExist(env)) return tx;
  }
  return Fail("no free lock height for the swap order");
}

// ---- counting

AddrToken OrderBookEngine::NewOrder(const TxEnv& env, TxTokenNewOrder& tx) {
  auto o = std::make_shared<OrderInfo>();
  AddressCoin owner = TokenVinAddr(env, tx.TokenVin);
  o->OrderId = tx.GetHash();
  o->TokenAID = tx.TokenAID;
  o->TokenBID = tx.TokenBID;
  o->Buy = tx.Buy;
  o->Price = tx.Price;
  o->TokenAAmount = tx.TokenAAmount;
  o->PendingTokenAAmount = tx.TokenAAmount;
  o->TokenBAmount = tx.TokenBAmount;
  o->Address = AddrKey(owner);
  o->State = OrderStateNormal;
  o->TxIds.push_back(tx.GetHash());
  {
    std::lock_guard lock(mu_);
    Pools[GetPookKey(o->TokenAID, o->TokenBID)].push_back(o);
    Orders[OrderKey(o->OrderId)] = o;
    if (newOrderSet_.insert(o->OrderId).second) NewOrders.push_back(o->OrderId);
  }
  StoreOrder(env, *o);
  if (o->Buy) return {o->TokenBID, owner, o->TokenBAmount};
  return {o->TokenAID, owner, o->TokenAAmount};
}

std::pair<std::vector<AddrToken>, std::vector<AddrToken>> OrderBookEngine::UpdateOrderV3(
    const TxEnv& env, TxTokenSwapOrder& tx) {
  TxTokenSwapOrder* one = &tx;
  return UpdateOrdersV3(env, std::span<TxTokenSwapOrder* const>(&one, 1));
}

std::pair<std::vector<AddrToken>, std::vector<AddrToken>> OrderBookEngine::UpdateOrdersV3(
    const TxEnv& env, std::span<TxTokenSwapOrder* const> txs) {
  std::vector<AddrToken> update, unlocked;
  // Each changed order is written once, as the last swap order leaves it: a buy filled by
  // thousands of sells would otherwise rewrite its growing record once per fill.
  std::vector<OrderInfo> changed;
  {
    std::lock_guard lock(mu_);
    std::unordered_map<OrderInfo*, OrderRef> touched;
    std::vector<OrderRef> order;
    for (TxTokenSwapOrder* s : txs) {
      for (OrderRef& o : updateOrderLocked(*s, update, unlocked)) {
        if (touched.emplace(o.get(), o).second) order.push_back(o);
      }
    }
    for (const OrderRef& o : order) changed.push_back(*o);
  }
  for (const OrderInfo& o : changed) StoreOrder(env, o);
  return {std::move(update), std::move(unlocked)};
}

std::vector<OrderRef> OrderBookEngine::updateOrderLocked(TxTokenSwapOrder& tx,
                                                         std::vector<AddrToken>& update,
                                                         std::vector<AddrToken>& unlocked) {
  auto i1 = Orders.find(OrderKey(tx.OrderID1));
  auto i2 = Orders.find(OrderKey(tx.OrderID2));
  // An order cancelled or filled before this swap order was counted: the one left gets back
  // the amount this match held, or it would never match it again.
  if (i1 == Orders.end() || i2 == Orders.end()) {
    GiveBackPendingLocked(tx);
    return {};
  }
  OrderRef buyer = i1->second->Buy ? i1->second : i2->second;
  OrderRef seller = i1->second->Buy ? i2->second : i1->second;
  const BigInt& a = tx.TokenAAmount;
  const BigInt& b = tx.TokenBAmount;
  // A swap order larger than what is left would drive an amount below zero; its quantity
  // returns to matching instead.
  if (buyer == seller || !buyer->Buy || seller->Buy || a > buyer->TokenAAmount ||
      a > seller->TokenAAmount || b > buyer->TokenBAmount) {
    GiveBackPendingLocked(tx);
    return {};
  }
  AddressCoin buyerAddr = AddrOfBytes(buyer->Address);
  AddressCoin sellerAddr = AddrOfBytes(seller->Address);
  buyer->TokenAAmount = buyer->TokenAAmount - a;
  buyer->TokenBAmount = buyer->TokenBAmount - b;
  update.push_back({buyer->TokenAID, buyerAddr, a});
  update.push_back({buyer->TokenBID, buyerAddr, b.Neg()});
  unlocked.push_back({buyer->TokenBID, buyerAddr, b});
  if (buyer->TokenAAmount.Sign() == 0) {
    if (buyer->TokenBAmount.Sign() > 0) {
      unlocked.push_back({buyer->TokenBID, buyerAddr, buyer->TokenBAmount});
    }
    buyer->State = OrderStateDone;
    Orders.erase(OrderKey(buyer->OrderId));
  }
  buyer->TxIds.push_back(tx.GetHash());
  seller->TokenAAmount = seller->TokenAAmount - a;
  update.push_back({seller->TokenAID, sellerAddr, a.Neg()});
  unlocked.push_back({seller->TokenAID, sellerAddr, a});
  // A sell filled at a higher buy price receives more than it asked.
  seller->TokenBAmount = b > seller->TokenBAmount ? BigInt() : seller->TokenBAmount - b;
  update.push_back({seller->TokenBID, sellerAddr, b});
  if (seller->TokenAAmount.Sign() == 0) {
    seller->State = OrderStateDone;
    Orders.erase(OrderKey(seller->OrderId));
  }
  seller->TxIds.push_back(tx.GetHash());
  return {buyer, seller};
}

std::vector<AddrToken> OrderBookEngine::CancelOrder(const TxEnv& env, TxTokenCancelOrder& tx) {
  std::vector<AddrToken> unlocked;
  std::vector<OrderInfo> changed;
  std::string owner = AddrKey(TokenVinAddr(env, tx.TokenVin));
  {
    std::lock_guard lock(mu_);
    for (const std::string& id : tx.OrderIDs) {
      auto it = Orders.find(OrderKey(id));
      if (it == Orders.end() || it->second->State != OrderStateNormal) continue;
      OrderRef o = it->second;
      // Only the owner may cancel, whenever the cancel was checked.
      if (o->Address != owner) continue;
      AddressCoin addr = AddrOfBytes(o->Address);
      if (o->Buy) {
        unlocked.push_back({o->TokenBID, addr, o->TokenBAmount});
      } else {
        unlocked.push_back({o->TokenAID, addr, o->TokenAAmount});
      }
      o->State = OrderStateCancel;
      Orders.erase(it);
      o->TxIds.push_back(tx.GetHash());
      changed.push_back(*o);
    }
  }
  for (const OrderInfo& o : changed) StoreOrder(env, o);
  return unlocked;
}

void OrderBookEngine::RemoveTxCache(const TxTokenSwapOrder& tx) {
  std::lock_guard lock(mu_);
  RemoveTxCacheLocked(tx.BuildSwapTxKey());
}

void OrderBookEngine::RemoveTxCacheLocked(const std::string& key) {
  auto it = cacheIndex_.find(key);
  if (it == cacheIndex_.end()) return;
  txCachePool.erase(it->second);
  cacheIndex_.erase(it);
}

void OrderBookEngine::GiveBackPendingLocked(const TxTokenSwapOrder& tx) {
  for (const std::string* id : {&tx.OrderID1, &tx.OrderID2}) {
    auto it = Orders.find(OrderKey(*id));
    if (it != Orders.end()) {
      it->second->PendingTokenAAmount = it->second->PendingTokenAAmount + tx.TokenAAmount;
    }
  }
}

// ---- the chain core's calls

Error OrderBookEngine::CheckSwap(const std::vector<TxRef>& txs) {
  std::lock_guard lock(mu_);
  for (const TxRef& t : txs) {
    if (!t || t->Class() != cfg::Wallet_tx_type_token_swap_order) continue;
    TxTokenSwapOrder* s = AsSwap(t);
    if (!s) return ErrSwapNotFoundInCachePool;
    auto it = cacheIndex_.find(s->BuildSwapTxKey());
    if (it == cacheIndex_.end()) return ErrSwapNotFoundInCachePool;
    const TxTokenSwapOrder& c = *it->second->second.Tx;
    if (s->OrderID1 != c.OrderID1) return ErrSwapBuyOrderIdNotEqual;
    if (s->OrderID2 != c.OrderID2) return ErrSwapSellOrderIdNotEqual;
    if (s->TokenAAmount != c.TokenAAmount) return ErrSwapTokenAAmountNotEqual;
    if (s->TokenBAmount != c.TokenBAmount) return ErrSwapTokenBAmountNotEqual;
  }
  return Error();
}

SwapTxPack OrderBookEngine::SwapTxPackage(const SwapRoom& room) {
  std::lock_guard lock(mu_);
  SwapTxPack pack;
  uint64_t bytes = 0, gas = 0;
  for (auto& [key, entry] : txCachePool) {
    if (room.carried.contains(key)) continue;
    if (room.height != 0 && entry.Tx->CheckLockHeight(room.height)) continue;
    const uint64_t size = entry.Tx->Serialize().size();
    const uint64_t used = entry.Tx->GetGasUsed();
    if (size > room.bytes - bytes || used > room.gas - gas) break;
    bytes += size;
    gas += used;
    pack.Txs.push_back(entry.Tx);
    pack.TxIds.push_back(entry.Tx->GetHash());
    entry.IsPackage = true;
  }
  return pack;
}

void OrderBookEngine::DelTxCache(const TxRef& swap) {
  TxTokenSwapOrder* s = AsSwap(swap);
  if (!s) return;
  std::lock_guard lock(mu_);
  std::string key = s->BuildSwapTxKey();
  if (!cacheIndex_.contains(key)) return;
  RemoveTxCacheLocked(key);
  GiveBackPendingLocked(*s);
}

void OrderBookEngine::RangeTxCache(
    const std::function<bool(const std::string&, const TxRef&, bool)>& fn) {
  std::vector<std::pair<std::string, SwapTxCache>> copy;
  {
    std::lock_guard lock(mu_);
    copy.assign(txCachePool.begin(), txCachePool.end());
  }
  for (const auto& [key, entry] : copy) {
    if (!fn(key, entry.Tx, entry.IsPackage)) return;
  }
}

void OrderBookEngine::handlePool() {
  std::lock_guard lock(mu_);
  for (auto it = Pools.begin(); it != Pools.end();) {
    std::vector<OrderRef>& list = it->second;
    std::erase_if(list, [](const OrderRef& o) { return o->State != OrderStateNormal; });
    if (list.empty()) {
      it = Pools.erase(it);
      continue;
    }
    std::stable_sort(list.begin(), list.end(), PriceBefore);
    ++it;
  }
}

void OrderBookEngine::Matching(const TxEnv& env, uint64_t countedHeight) {
  std::lock_guard lock(mu_);
  for (std::shared_ptr<TxTokenSwapOrder>& s : matchingRuleV3Locked(env, countedHeight)) {
    std::string key = s->BuildSwapTxKey();
    if (cacheIndex_.contains(key)) {
      // The same match is cached already: its quantity is counted as pending once.
      GiveBackPendingLocked(*s);
      continue;
    }
    txCachePool.emplace_back(key, SwapTxCache{false, std::move(s)});
    cacheIndex_[key] = std::prev(txCachePool.end());
  }
}

// A pass does work bounded by its orders and the matches it makes: a pair is tried only when it
// is not known to fail, and a pair that fails for a reason that stays while both orders stand
// ends the buy's walk.
//
// A sell that was open before the pass is the maker of every pair, so it pays at its own price:
// the open sells priced so low that the buy's pending amount pays nothing there are jumped
// over at once, being first in price order. A sell placed since the last pass is the maker only
// for the buys placed after it; the taker of the others, which pay their own higher price.
std::vector<std::shared_ptr<TxTokenSwapOrder>> OrderBookEngine::matchingRuleV3Locked(
    const TxEnv& env, uint64_t height) {
  std::vector<std::shared_ptr<TxTokenSwapOrder>> out;
  std::unordered_map<std::string, size_t> placed;
  for (size_t i = 0; i < NewOrders.size(); i++) placed.emplace(NewOrders[i], i);
  auto placing = [&](const OrderRef& o) -> int64_t {
    auto it = placed.find(o->OrderId);
    return it == placed.end() ? -1 : static_cast<int64_t>(it->second);
  };
  for (auto& [poolKey, list] : Pools) {
    std::vector<OrderRef> buys, sells;
    for (const OrderRef& o : list) {
      if (o->State != OrderStateNormal) continue;
      (o->Buy ? buys : sells).push_back(o);
    }
    // Buys by descending price, equal prices in reverse pool order.
    std::reverse(buys.begin(), buys.end());
    // The open sells and the new ones, each in pool order, by their place in sells.
    std::vector<size_t> open, fresh;
    std::vector<int64_t> freshPlacing;
    for (size_t i = 0; i < sells.size(); i++) {
      int64_t at = placing(sells[i]);
      if (at < 0) {
        open.push_back(i);
      } else {
        fresh.push_back(i);
        freshPlacing.push_back(at);
      }
    }
    // An open sell leaves the pass once nothing of it is pending or what is pending pays less
    // than a unit at its own price; nextOpen[k] leads to the first open sell at or after k still
    // in the pass. A new sell keeps its placing in freshTakers while something of it is pending,
    // and in freshMakers while that pays a unit at its own price; -1 once it left.
    std::vector<size_t> nextOpen(open.size() + 1);
    for (size_t k = 0; k < nextOpen.size(); k++) nextOpen[k] = k;
    auto openFrom = [&](size_t k) {
      size_t r = k;
      while (nextOpen[r] != r) r = nextOpen[r];
      while (nextOpen[k] != r) k = std::exchange(nextOpen[k], r);
      return r;
    };
    FirstAbove freshTakers(freshPlacing), freshMakers(freshPlacing);
    auto paysAtOwnPrice = [](const OrderInfo& o) {
      return PaysAUnit(o.PendingTokenAAmount, o.Price);
    };
    for (const OrderRef& buy : buys) {
      // A buy at a price beyond the numbers matches nothing; a lock of nothing pays nothing.
      if (!std::isfinite(buy->Price) || buy->TokenBAmount.Sign() <= 0) continue;
      const int64_t buyAt = placing(buy);
      size_t ko = 0, kf = 0;
      while (buy->PendingTokenAAmount.Sign() > 0) {
        const BigInt& pending = buy->PendingTokenAAmount;
        // Every match pays at most the buy's own price for its pending amount.
        if (!PaysAUnit(pending, buy->Price)) break;
        auto paysNothing = [&](size_t i) {
          return std::isfinite(sells[i]->Price) && !PaysAUnit(pending, sells[i]->Price);
        };
        auto low = [&](const std::vector<size_t>& idx, size_t from) {
          return static_cast<size_t>(
              std::partition_point(idx.begin() + from, idx.end(), paysNothing) - idx.begin());
        };
        // The sell at ko or kf that comes first in price order, or none.
        bool fromOpen = false;
        auto first = [&]() -> const OrderRef* {
          const bool o = ko < open.size(), f = kf < fresh.size();
          if (!o && !f) return nullptr;
          fromOpen = o && (!f || open[ko] < fresh[kf]);
          return &sells[fromOpen ? open[ko] : fresh[kf]];
        };
        // Jumps only go to higher prices: when the lowest sell left does not cross, none does.
        ko = openFrom(ko);
        kf = freshTakers.Find(kf, -1);
        const OrderRef* lowest = first();
        if (!lowest || !(buy->Price >= (*lowest)->Price)) break;
        ko = openFrom(low(open, ko));
        // The first new sell that is a maker paying at its price, or a taker.
        kf = std::min(freshMakers.Find(low(fresh, kf), -1), freshTakers.Find(kf, buyAt));
        const OrderRef* next = first();
        if (!next || !(buy->Price >= (*next)->Price)) break;
        const OrderRef& sell = *next;
        const int64_t sellAt = fromOpen ? -1 : freshPlacing[kf];
        if (sell->PendingTokenAAmount.Sign() == 0) {
          if (fromOpen) {
            nextOpen[ko] = ko + 1;
          } else {
            freshTakers.Set(kf, -1);
            freshMakers.Set(kf, -1);
          }
          continue;
        }
        if (!paysAtOwnPrice(*sell)) {
          if (fromOpen) {
            nextOpen[ko] = ko + 1;
            continue;
          }
          freshMakers.Set(kf, -1);
          if (sellAt < buyAt) continue;
        }
        // A taker pays the buy's price, which no later buy exceeds.
        if (sellAt > buyAt && !PaysAUnit(sell->PendingTokenAAmount, buy->Price)) {
          freshTakers.Set(kf, -1);
          freshMakers.Set(kf, -1);
          continue;
        }
        pairsTried_++;
        bool buyIsTaker;
        if (buyAt >= 0 && sellAt >= 0) {
          buyIsTaker = buyAt > sellAt;
        } else {
          buyIsTaker = buyAt >= 0 || sellAt < 0;
        }
        const OrderRef& maker = buyIsTaker ? sell : buy;
        const OrderRef& taker = buyIsTaker ? buy : sell;
        // What fails here fails against the later sells too while both orders stand: the
        // buyer's lock that cannot cover the payment, say.
        auto amounts = CalcSwapTokenOrderAmountV3(*maker, *taker);
        if (!amounts) break;
        auto& [a, b] = *amounts;
        if (b > buy->TokenBAmount) break;
        auto swap = build_(env, height, maker->OrderId, taker->OrderId, a, b);
        if (!swap || !*swap) break;
        out.push_back(std::move(*swap));
        maker->PendingTokenAAmount = maker->PendingTokenAAmount - a;
        taker->PendingTokenAAmount = taker->PendingTokenAAmount - a;
      }
    }
  }
  NewOrders.clear();
  newOrderSet_.clear();
  return out;
}

// ---- views

std::optional<OrderInfo> OrderBookEngine::FindOrder(const std::string& orderId) const {
  std::lock_guard lock(mu_);
  auto it = Orders.find(OrderKey(orderId));
  if (it == Orders.end()) return std::nullopt;
  return *it->second;
}

std::vector<OrderInfo> OrderBookEngine::PoolOrders(const std::string& poolKey) const {
  std::lock_guard lock(mu_);
  std::vector<OrderInfo> out;
  auto it = Pools.find(poolKey);
  if (it == Pools.end()) return out;
  for (const OrderRef& o : it->second) out.push_back(*o);
  return out;
}

size_t OrderBookEngine::PoolCount() const {
  std::lock_guard lock(mu_);
  return Pools.size();
}

std::vector<std::string> OrderBookEngine::NewOrderIds() const {
  std::lock_guard lock(mu_);
  return NewOrders;
}

}  // namespace wuzo_chain::mining
