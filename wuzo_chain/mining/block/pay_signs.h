#pragma once

// The signature checks of a block's pay transactions, begun on the node's tasks while the
// caller goes on with the block's other checks: a pay's check reads the transaction alone, and
// verifying is most of an import. The caller takes each verdict in block order; one that no task
// has begun yet it makes itself, so the checks never wait on a busy pool.

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "wuzo_chain/mining/transaction/tx_base.h"

namespace wuzo_chain::mining {

struct ChainCore;

class PaySigns {
 public:
  PaySigns(ChainCore& c, const std::vector<TxRef>& txs);
  // Stops the tasks at their next transaction and waits for them.
  ~PaySigns();
  PaySigns(const PaySigns&) = delete;
  PaySigns& operator=(const PaySigns&) = delete;

  // Transaction i's signature check, none for a transaction that is not a pay.
  std::optional<Error> Get(size_t i);

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace wuzo_chain::mining
