#pragma once

// What a host calls to make the node take part in staking: pay or withdraw its witness deposit,
// revoke a withdrawal, vote and withdraw votes (directly or through the reward contract), or
// build a transaction of any class with a registered controller. Each checks the node's role
// state, has the class's constructor build and sign the transaction, multicasts it (10208) from
// a task of its own and then submits it to the chain's pool. The broadcast goes out before the
// pool has seen the transaction and is not withdrawn when the pool refuses it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "utils/spawn_task.h"
#include "wuzo_chain/mining/block/chain.h"
#include "wuzo_chain/mining/block/node_state.h"
#include "wuzo_chain/mining/transaction/transaction_deposit.h"

namespace wuzo_chain::cvm {
class CvmNode;
}

namespace wuzo_chain::mining {

// What the builders read and where they send. b signs with the node's key store and locks into
// the chain's balance manager; cvm names the reward contract (null: none); the broadcasts run
// on start (empty: none is sent); they are submitted to pool, or to the chain's own when null.
struct StakingBuilders {
  const TxBuilder& b;
  Chain& chain;
  NodeState& state;
  cvm::CvmNode* cvm = nullptr;
  utils::TaskStarter start;
  services::TransactionManager* pool = nullptr;

  Error DepositIn(uint64_t amount, uint64_t gas, std::string_view pwd, std::string_view payload,
                  uint16_t rate);
  // An empty addr receives at the key store's first address.
  Error DepositOut(std::string_view addr, uint64_t amount, uint64_t gas, std::string_view pwd,
                   uint64_t frozenHeight);
  // Value, payload and rate come from the withdrawal rid revokes.
  Error RevokeDepositOut(uint64_t amount, uint64_t gas, std::string_view rid, std::string_view pwd,
                         std::string_view payload, uint16_t rate);
  Error VoteIn(uint16_t voteType, uint16_t rate, const AddressCoin& witnessAddr,
               const AddressCoin& addr, uint64_t amount, uint64_t gas, std::string_view pwd,
               std::string_view payload);
  // The same transaction under the older rules, which read the candidate set's lists.
  Error VoteInOld(uint16_t voteType, uint16_t rate, const AddressCoin& witnessAddr,
                  const AddressCoin& addr, uint64_t amount, uint64_t gas, std::string_view pwd,
                  std::string_view payload);
  Error RevokeVoteOut(uint16_t voteType, uint16_t rate, const AddressCoin& witnessAddr,
                      const AddressCoin& addr, uint64_t amount, uint64_t gas, std::string_view rid,
                      std::string_view pwd, std::string_view payload);
  Error VoteOut(uint16_t voteType, const AddressCoin& addr, uint64_t amount, uint64_t gas,
                std::string_view pwd, uint64_t frozenHeight, std::string_view payload);
  Error VoteInContract(uint16_t voteType, uint16_t rate, const AddressCoin& voteTo,
                       const AddressCoin& voter, uint64_t amount, uint64_t gas,
                       std::string_view pwd, std::string_view name, uint64_t gasPrice);
  // The pool's refusal comes back wrapped in "add other tx fail!", and the transaction's lock
  // is taken back. A class without a controller is refused.
  Result<TxRef> BuildOtherTx(uint64_t cls, const AddressCoin* srcAddr, const AddressCoin* addr,
                             uint64_t amount, uint64_t gas, uint64_t frozenHeight,
                             std::string_view pwd, std::string_view comment,
                             const std::vector<std::string>& params);
  // Sends tx's record bytes as one multicast from a task of start's; nothing when they cannot
  // be had.
  void MulticastTx(const TxRef& tx);

 private:
  // Hash, broadcast, submit; the pool's verdict.
  Error Tail(const TxRef& tx);
};

// "no controller for this transaction class".
extern const Error ErrNoTxController;

}  // namespace wuzo_chain::mining
