#pragma once

// The signature checks of a block's pay transactions, begun on the node's tasks while the
// caller goes on with the block's other checks: a pay's check reads the transaction alone, and
// verifying is most of an import. The caller takes each verdict in block order; one that no task
// has begun yet it makes itself, and while a task still checks the one it asks for, it checks
// the next pays no one has taken: the caller's thread is one of the checkers, so the checks
// never wait on a busy pool and no core stands idle. Beside a passing check, the task reads what
// the pay's later checks read of the counted state, which the block's checks do not change: the
// caller then does no store lookup of its own in turn. It also makes the pay's stored bytes, which
// the caller would otherwise encode when it stores the block.

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "wuzo_chain/mining/block/placement.h"
#include "wuzo_chain/mining/transaction/tx_base.h"

namespace wuzo_chain::mining {

class PaySigns {
 public:
  // ids, when as many as txs, are the ids the block's head gives them, which the store reads
  // take instead of the transactions' own: the caller may then rebuild those while the tasks
  // run. A block whose rebuilt ids differ is refused before any read is used.
  PaySigns(ChainCore& c, const std::vector<TxRef>& txs, std::span<const std::string> ids = {});
  // Stops the tasks at their next transaction and waits for them.
  ~PaySigns();
  PaySigns(const PaySigns&) = delete;
  PaySigns& operator=(const PaySigns&) = delete;

  // Transaction i's signature check, none for a transaction that is not a pay.
  std::optional<Error> Get(size_t i);
  // After Get(i): what transaction i's checks read of the store, null when not read ahead. The
  // caller may move out of it.
  StoreReads* Reads(size_t i);
  // Whether tasks check beside the caller: there are cores to spare for other work too.
  bool Parallel() const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace wuzo_chain::mining
