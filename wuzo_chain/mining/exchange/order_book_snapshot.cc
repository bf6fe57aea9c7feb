/*
 * Packs an order book into one byte string and rebuilds it from those bytes. Saving walks the
 * pools, the new order ids and the swap cache under the book's lock. Loading first builds local
 * containers, then takes the lock only to put them in place. The open-order map, the set of new
 * ids and the cache index are not stored, so loading derives them again from the lists.
 */
#include "wuzo_chain/mining/exchange/order_book_snapshot.h"

#include "wuzo_chain/protos/snapshot_orderbook.rec.h"

namespace wuzo_chain::mining {

namespace {

std::string Magnitude(const BigInt& v) {
  std::vector<uint8_t> b = v.Bytes();
  return std::string(b.begin(), b.end());
}

BigInt FromMagnitude(const std::string& s) {
  return BigInt::FromBytes(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

const Error ErrBadCacheEntry = Error::New("order book snapshot: bad swap order");

}  // namespace

Result<std::string> OrderBookSnapshot::SnapshotSerialize() {
  protos::SnapshotOrderBook rec;
  std::lock_guard lock(book_->mu_);
  // The pool key is not saved, since loading computes it again from each order's two token ids.
  for (const auto& [key, pool] : book_->Pools) {
    for (const auto& o : pool) {
      protos::OrderInfo& r = rec.Orders.emplace_back();
      r.OrderId = o->OrderId;
      r.TokenAID = o->TokenAID;
      r.TokenAAmount = Magnitude(o->TokenAAmount);
      r.TokenBID = o->TokenBID;
      r.TokenBAmount = Magnitude(o->TokenBAmount);
      r.Address = o->Address;
      r.Buy = o->Buy;
      r.State = o->State;
      r.Price = o->Price;
      r.TxIds = o->TxIds;
      r.PendingTokenAAmount = Magnitude(o->PendingTokenAAmount);
    }
  }
  rec.NewOrders = book_->NewOrders;
  for (const auto& [key, c] : book_->txCachePool) {
    protos::SwapTxCacheEntry& e = rec.TxCache.emplace_back();
    e.Key = key;
    e.IsPackage = c.IsPackage;
    if (c.Tx) {
      auto tx = c.Tx->Proto();
      if (!tx) return platform::error::Fail(tx.error());
      e.Tx = std::move(*tx);
    }
  }
  return rec.Marshal();
}

Error OrderBookSnapshot::SnapshotDeSerialize(std::string_view bytes) {
  protos::SnapshotOrderBook rec;
  if (Error err = rec.Unmarshal(bytes)) return err;
  std::map<std::string, std::vector<OrderRef>> pools;
  std::unordered_map<std::string, OrderRef> orders;
  for (const auto& r : rec.Orders) {
    auto o = std::make_shared<OrderInfo>();
    o->OrderId = r.GetOrderId();
    o->TokenAID = r.GetTokenAID();
    o->TokenAAmount = FromMagnitude(r.GetTokenAAmount());
    o->TokenBID = r.GetTokenBID();
    o->TokenBAmount = FromMagnitude(r.GetTokenBAmount());
    o->Address = r.GetAddress();
    o->Buy = r.Buy;
    o->State = r.State;
    o->Price = r.Price;
    o->TxIds = r.TxIds;
    o->PendingTokenAAmount = FromMagnitude(r.GetPendingTokenAAmount());
    // Only orders in the normal state can be found by key; others stay in their pool alone. Both
    // containers share one OrderInfo, and this copy must come before the move below empties o.
    if (o->State == OrderStateNormal) orders[OrderKey(o->OrderId)] = o;
    pools[GetPookKey(o->TokenAID, o->TokenBID)].push_back(std::move(o));
  }
  std::list<std::pair<std::string, SwapTxCache>> cache;
  for (const auto& e : rec.TxCache) {
    std::shared_ptr<TxTokenSwapOrder> tx;
    if (e.Tx) {
      auto t = ParseTokenSwapOrder(*e.Tx);
      if (!t) return t.error();
      tx = std::move(*t);
    }
    // Catches an entry saved with no transaction as well as a null parse result, so each restored
    // entry holds a swap order.
    if (!tx) return ErrBadCacheEntry;
    cache.emplace_back(e.GetKey(), SwapTxCache{e.IsPackage, std::move(tx)});
  }
  std::lock_guard lock(book_->mu_);
  book_->Pools = std::move(pools);
  book_->Orders = std::move(orders);
  book_->NewOrders.clear();
  book_->newOrderSet_.clear();
  // Repeated ids keep their first place: b2, b3, b2 is restored as b2, b3.
  for (const auto& id : rec.NewOrders) {
    if (book_->newOrderSet_.insert(id).second) book_->NewOrders.push_back(id);
  }
  book_->txCachePool = std::move(cache);
  // The index holds iterators into the list, so it is refilled only after the new list is in
  // place; the old ones point at replaced elements.
  book_->cacheIndex_.clear();
  for (auto it = book_->txCachePool.begin(); it != book_->txCachePool.end(); ++it)
    book_->cacheIndex_[it->first] = it;
  return Error();
}

}  // namespace wuzo_chain::mining
