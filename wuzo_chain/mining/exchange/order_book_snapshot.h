#pragma once

// The order book as a snapshot manager "order_book": open orders with their pending amounts,
// the orders placed since the last matching pass and the cached swap orders, so that a node
// restarted from a snapshot matches as the others do.

#include <memory>
#include <string>
#include <string_view>

#include "wuzo_chain/mining/exchange/order_book_engine.h"
#include "wuzo_chain/mining/snapshot/snapshot.h"

namespace wuzo_chain::mining {

class OrderBookSnapshot : public snapshot::SnapshotMgr {
 public:
  explicit OrderBookSnapshot(std::shared_ptr<OrderBookEngine> book) : book_(std::move(book)) {}

  std::string SnapshotName() const override { return "order_book"; }
  Result<std::string> SnapshotSerialize() override;
  // On an error the book stays as it was.
  Error SnapshotDeSerialize(std::string_view bytes) override;

 private:
  std::shared_ptr<OrderBookEngine> book_;
};

}  // namespace wuzo_chain::mining
