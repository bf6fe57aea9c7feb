/*
 * Passes questions about the balance history to the node's history manager; a node without one
 * answers with an empty list or 0.
 */
#include "wuzo_chain/mining/accounting/history_query.h"

#include "wuzo_chain/mining/block/node_state.h"

namespace wuzo_chain::mining {

std::vector<HistoryItem> GetHistoryBalance(NodeState& s, const std::optional<BigInt>& start,
                                           int64_t total) {
  // One local copy serves both the test and the call.
  auto h = s.balanceHistoryManager;
  return h ? h->Get(start, total) : std::vector<HistoryItem>{};
}

std::vector<HistoryItem> GetHistoryBalanceDesc(NodeState& s, uint64_t start, int64_t total) {
  auto h = s.balanceHistoryManager;
  return h ? h->GetDesc(start, total) : std::vector<HistoryItem>{};
}

uint64_t GetHistoryBalanceCount(NodeState& s) {
  auto h = s.balanceHistoryManager;
  // The count is taken from the manager's highest id, not by walking the entries.
  return h ? h->GenerateMaxId().Uint64() : 0;
}

uint64_t GetAccountHistoryBalanceCount(NodeState& s, std::string_view addr) {
  auto h = s.balanceHistoryManager;
  return h ? h->AccountCountOfText(addr) : 0;
}

}  // namespace wuzo_chain::mining
