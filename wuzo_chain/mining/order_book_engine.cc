/*
 * Holds the open swap orders and the swap transactions matched from them. NewOrder puts an order
 * into its pool and the index, handlePool sorts the pools, and Matching pairs buys with sells and
 * caches one swap transaction for each pair. A producer takes those from SwapTxPackage, CheckSwap
 * compares a block's swaps with the cache, and UpdateOrderV3 settles a swap against its two
 * orders. TokenAAmount is what is still unfilled, while PendingTokenAAmount is what is still
 * unmatched, so it falls at matching and rises again when a swap is dropped. mu_ guards all of
 * this state, and methods ending in Locked expect the caller to hold it.
 */
#include "wuzo_chain/mining/order_book_engine.h"

#include <algorithm>
#include <cmath>

#include "platform/bigint/decimal.h"
#include "utils/bytes.h"
#include "wuzo_chain/config/keys.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/mining/transaction_deposit.h"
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

// Null for a null transaction, for another class, and for one whose object is not a
// TxTokenSwapOrder despite its class; the pointer lives only as long as the caller's reference.
TxTokenSwapOrder* AsSwap(const TxRef& tx) {
  if (!tx || tx->Class() != cfg::Wallet_tx_type_token_swap_order) return nullptr;
  return dynamic_cast<TxTokenSwapOrder*>(tx.get());
}

AddressCoin AddrOfBytes(const std::string& b) {
  return AddressCoin(std::vector<uint8_t>(b.begin(), b.end()));
}

// Ascending, with a NaN after every number; stable sorting keeps equal prices in pool order.
bool PriceBefore(const OrderRef& a, const OrderRef& b) {
  // Comparing a NaN with < is false both ways, which would make it equal to every price and break
  // the strict weak ordering that std::stable_sort requires.
  if (std::isnan(a->Price)) return false;
  if (std::isnan(b->Price)) return true;
  return a->Price < b->Price;
}

// Without a store, or when the order does not encode, nothing is written, and a failed save is not
// reported to the caller.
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
  // The zero byte stands in for an empty token id and keeps the two directions apart: ("", "t")
  // and ("t", "") would otherwise both give the key "t". The order of the ids matters, so A/B and
  // B/A are different pools.
  std::string key = tokenAID.empty() ? std::string(1, '\0') : tokenAID;
  key.append(tokenBID.empty() ? std::string(1, '\0') : tokenBID);
  return key;
}

// The same key serves the stored record and the Orders map.
std::string OrderKey(const std::string& orderId) {
  std::string key(cfg::DBKEY_token_order);
  return key.append(orderId);
}

Result<std::pair<BigInt, BigInt>> CalcSwapTokenOrderAmountV3(const OrderInfo& maker,
                                                             const OrderInfo& taker) {
  if (maker.Buy == taker.Buy) return Fail(ErrBuySellType);
  const OrderInfo& buy = maker.Buy ? maker : taker;
  const OrderInfo& sell = maker.Buy ? taker : maker;
  // Written as a negated >= so that a NaN price on either side is refused as well.
  if (!(buy.Price >= sell.Price)) return Fail(ErrTokenPrice);
  if (buy.PendingTokenAAmount.Sign() == 0 || sell.PendingTokenAAmount.Sign() == 0) {
    return Fail(ErrPendingAmount0);
  }
  BigInt a = std::min(buy.PendingTokenAAmount, sell.PendingTokenAAmount);
  if (a.Sign() <= 0) return Fail(ErrTokenA0);
  std::optional<BigInt> b = platform::bigint::MulTruncShortest(a, maker.Price);
  if (!b) return Fail(ErrTokenPrice);
  // A small quantity at a low price can come to no token B at all; such a trade is refused.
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
  // The key stays empty when there is no keystore or coinbase, or when the key cannot be opened;
  // the swap order is then built with an empty signature.
  keystore::adapter::Bytes prk;
  if (auto* ks = env.Keystore()) {
    if (auto coinbase = ks->GetCoinbase()) {
      in.Puk = std::string(coinbase->Puk.begin(), coinbase->Puk.end());
      std::string pwd = env.Settings ? env.Settings->Wallet_keystore_default_pwd : std::string();
      auto [unused, key, err] = ks->GetKeyByPuk(coinbase->Puk, pwd);
      if (!err) prk = std::move(key);
    }
  }
  // Each try uses the next lock height, which changes the hash, until one is found that does not
  // exist yet. Hash and signature are cleared first, as both belong to the previous height. The
  // first try is height + Wallet_tx_lockHeight, the last 9,999 above it.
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
    // The pool and the index share one order object, so a change of state made through Orders is
    // seen in the pool too.
    Pools[GetPookKey(o->TokenAID, o->TokenBID)].push_back(o);
    Orders[OrderKey(o->OrderId)] = o;
    // The set keeps an id from entering NewOrders twice; the position in that list later decides
    // who is maker and who is taker.
    if (newOrderSet_.insert(o->OrderId).second) NewOrders.push_back(o->OrderId);
  }
  StoreOrder(env, *o);
  // The result is the amount to lock: a buy pays in token B, a sell delivers token A.
  if (o->Buy) return {o->TokenBID, owner, o->TokenBAmount};
  return {o->TokenAID, owner, o->TokenAAmount};
}

// Returns the balance changes and the amounts to unlock. The pending quantities are left alone on
// success, because matching has already reduced them.
std::pair<std::vector<AddrToken>, std::vector<AddrToken>> OrderBookEngine::UpdateOrderV3(
    const TxEnv& env, TxTokenSwapOrder& tx) {
  std::vector<AddrToken> update, unlocked;
  OrderInfo buyerCopy, sellerCopy;
  {
    std::lock_guard lock(mu_);
    auto i1 = Orders.find(OrderKey(tx.OrderID1));
    auto i2 = Orders.find(OrderKey(tx.OrderID2));
    if (i1 == Orders.end() || i2 == Orders.end()) return {};
    // These are owning references: a filled order is erased from Orders below and still used
    // afterwards.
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
      // A buy filled below its own price leaves part of its lock over. With 10 A wanted, 30 B
      // locked and a fill at 2.5, 25 B is paid and the other 5 is released here.
      if (buyer->TokenBAmount.Sign() > 0) {
        unlocked.push_back({buyer->TokenBID, buyerAddr, buyer->TokenBAmount});
      }
      buyer->State = OrderStateDone;
      // The order leaves only the index; its pool entry stays until handlePool drops it by its
      // state.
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
    // Copied under the lock, so that the store can be written after it is released.
    buyerCopy = *buyer;
    sellerCopy = *seller;
  }
  StoreOrder(env, buyerCopy);
  StoreOrder(env, sellerCopy);
  return {std::move(update), std::move(unlocked)};
}

std::vector<AddrToken> OrderBookEngine::CancelOrder(const TxEnv& env, TxTokenCancelOrder& tx) {
  std::vector<AddrToken> unlocked;
  std::vector<OrderInfo> changed;
  std::string owner = AddrKey(TokenVinAddr(env, tx.TokenVin));
  {
    std::lock_guard lock(mu_);
    for (const std::string& id : tx.OrderIDs) {
      auto it = Orders.find(OrderKey(id));
      // An id listed twice is skipped the second time, since the first pass has erased it from
      // Orders.
      if (it == Orders.end() || it->second->State != OrderStateNormal) continue;
      OrderRef o = it->second;
      // Only the owner may cancel, whenever the cancel was checked.
      if (o->Address != owner) continue;
      AddressCoin addr = AddrOfBytes(o->Address);
      // What is released is the unfilled rest, including quantity already matched into a cached
      // swap: no tokens have moved for that, and UpdateOrderV3 does nothing once one of the orders
      // is gone.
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

// Unlike DelTxCache, this returns no quantity to matching.
void OrderBookEngine::RemoveTxCache(const TxTokenSwapOrder& tx) {
  std::lock_guard lock(mu_);
  RemoveTxCacheLocked(tx.BuildSwapTxKey());
}

void OrderBookEngine::RemoveTxCacheLocked(const std::string& key) {
  checkedKeys_.erase(key);
  auto it = cacheIndex_.find(key);
  if (it == cacheIndex_.end()) return;
  // The index holds the list position, so the list entry is erased before the index entry; erasing
  // from the list leaves the other stored positions valid.
  txCachePool.erase(it->second);
  cacheIndex_.erase(it);
}

void OrderBookEngine::GiveBackPendingLocked(const TxTokenSwapOrder& tx) {
  for (const std::string* id : {&tx.OrderID1, &tx.OrderID2}) {
    auto it = Orders.find(OrderKey(*id));
    // An order that was filled or cancelled is no longer in Orders and gets nothing back.
    if (it != Orders.end()) {
      it->second->PendingTokenAAmount = it->second->PendingTokenAAmount + tx.TokenAAmount;
    }
  }
}

// ---- the chain core's calls

Error OrderBookEngine::CheckSwap(const std::vector<TxRef>& txs) {
  std::lock_guard lock(mu_);
  std::unordered_set<std::string> keys;
  for (const TxRef& t : txs) {
    if (!t || t->Class() != cfg::Wallet_tx_type_token_swap_order) continue;
    TxTokenSwapOrder* s = AsSwap(t);
    if (!s) return ErrSwapNotFoundInCachePool;
    std::string key = s->BuildSwapTxKey();
    auto it = cacheIndex_.find(key);
    if (it == cacheIndex_.end()) return ErrSwapNotFoundInCachePool;
    const TxTokenSwapOrder& c = *it->second->second.Tx;
    if (s->OrderID1 != c.OrderID1) return ErrSwapBuyOrderIdNotEqual;
    if (s->OrderID2 != c.OrderID2) return ErrSwapSellOrderIdNotEqual;
    if (s->TokenAAmount != c.TokenAAmount) return ErrSwapTokenAAmountNotEqual;
    if (s->TokenBAmount != c.TokenBAmount) return ErrSwapTokenBAmountNotEqual;
    // checkedKeys_ catches a swap that an earlier block already carried, keys one that appears
    // twice in this block.
    if (checkedKeys_.contains(key) || !keys.insert(key).second) return ErrSwapTxRepeated;
  }
  // Marked only once the whole list has passed, so a block refused here leaves no trace.
  checkedKeys_.insert(keys.begin(), keys.end());
  return Error();
}

void OrderBookEngine::ForgetCheckedSwap(const std::vector<TxRef>& txs) {
  std::lock_guard lock(mu_);
  for (const TxRef& t : txs) {
    if (TxTokenSwapOrder* s = AsSwap(t)) checkedKeys_.erase(s->BuildSwapTxKey());
  }
}

SwapTxPack OrderBookEngine::SwapTxPackage() {
  std::lock_guard lock(mu_);
  SwapTxPack pack;
  for (auto& [key, entry] : txCachePool) {
    // Entries handed out stay cached with their flag set, because CheckSwap must still find them
    // when the block comes in.
    if (entry.IsPackage) continue;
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
  // An entry already gone returns here, so its quantity is not given back a second time.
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
  // mu_ is released before fn runs, since DelTxCache takes it; the flag fn sees is the one at the
  // time of the copy.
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
    // Matching relies on this ascending order to stop at the first sell that is too dear.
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
    // The list keeps the order of matching, which is also the order of packing; the key was
    // computed before the swap is moved away.
    txCachePool.emplace_back(key, SwapTxCache{false, std::move(s)});
    cacheIndex_[key] = std::prev(txCachePool.end());
  }
}

std::vector<std::shared_ptr<TxTokenSwapOrder>> OrderBookEngine::matchingRuleV3Locked(
    const TxEnv& env, uint64_t height) {
  std::vector<std::shared_ptr<TxTokenSwapOrder>> out;
  std::unordered_map<std::string, size_t> placed;
  // Maps each order that arrived since the last pass to its position of arrival.
  for (size_t i = 0; i < NewOrders.size(); i++) placed.emplace(NewOrders[i], i);
  for (auto& [poolKey, list] : Pools) {
    std::vector<OrderRef> buys, sells;
    for (const OrderRef& o : list) {
      if (o->State != OrderStateNormal) continue;
      (o->Buy ? buys : sells).push_back(o);
    }
    // Buys by descending price, equal prices in reverse pool order.
    std::reverse(buys.begin(), buys.end());
    for (const OrderRef& buy : buys) {
      for (const OrderRef& sell : sells) {
        // Sells come cheapest first with NaN last, so no later one can match either; a buy with a
        // NaN price stops at its first sell.
        if (!(buy->Price >= sell->Price)) break;
        auto pb = placed.find(buy->OrderId);
        auto ps = placed.find(sell->OrderId);
        bool buyIsTaker;
        // When both are new, the later arrival is the taker: with the sell at position 0 and the
        // buy at 1, the sell's price applies. If only one is new it is the taker, and if neither
        // is, the buy is.
        if (pb != placed.end() && ps != placed.end()) {
          buyIsTaker = pb->second > ps->second;
        } else {
          buyIsTaker = pb != placed.end() || ps == placed.end();
        }
        const OrderRef& maker = buyIsTaker ? sell : buy;
        const OrderRef& taker = buyIsTaker ? buy : sell;
        auto amounts = CalcSwapTokenOrderAmountV3(*maker, *taker);
        // Also reached when one side has nothing pending left, so a fully matched order simply
        // passes over the remaining pairs.
        if (!amounts) continue;
        auto& [a, b] = *amounts;
        // The buyer's lock must cover the payment.
        if (b > buy->TokenBAmount) continue;
        auto swap = build_(env, height, maker->OrderId, taker->OrderId, a, b);
        if (!swap || !*swap) continue;
        out.push_back(std::move(*swap));
        // Reduced only once the swap is built, so a failed build costs nothing and the next pair
        // sees the rest. A buy of 10 against sells of 4 and 8 gives swaps of 4 and 6 and leaves 2
        // pending on the second sell.
        maker->PendingTokenAAmount = maker->PendingTokenAAmount - a;
        taker->PendingTokenAAmount = taker->PendingTokenAAmount - a;
      }
    }
  }
  // Whatever stays unmatched counts as resting from the next pass on.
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

// Until the next handlePool the list can still hold filled or cancelled orders, recognizable by
// their State.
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

// The ids in order of arrival since the last Matching, which empties the list.
std::vector<std::string> OrderBookEngine::NewOrderIds() const {
  std::lock_guard lock(mu_);
  return NewOrders;
}

}  // namespace wuzo_chain::mining
