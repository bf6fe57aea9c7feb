#pragma once

// The chain's queries of the node's balance history. A node without a history answers with
// nothing: no entries and counts of 0.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "wuzo_chain/mining/accounting/tx_history.h"

namespace wuzo_chain::mining {

class NodeState;

// Entries counting down from start (the newest without one); total 0 means 10.
std::vector<HistoryItem> GetHistoryBalance(NodeState& s, const std::optional<BigInt>& start,
                                           int64_t total);
// Entries from the newest, passing over the first start of them.
std::vector<HistoryItem> GetHistoryBalanceDesc(NodeState& s, uint64_t start, int64_t total);
// The last id given to an entry, its low 64 bits.
uint64_t GetHistoryBalanceCount(NodeState& s);
// The number of transactions listed for the address text, whatever the case of its letters.
uint64_t GetAccountHistoryBalanceCount(NodeState& s, std::string_view addr);

}  // namespace wuzo_chain::mining
