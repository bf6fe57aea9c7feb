#pragma once

// Locked spending: the transactions this node built and sent that no counted block holds yet,
// per sending address, with the totals they spend and the nonce a new transaction follows.

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "wuzo_chain/mining/state/leveldb.h"
#include "wuzo_chain/mining/transaction/transaction.h"

namespace wuzo_chain::mining {

// Whether a lock or frozen height has been reached: above Wallet_frozen_time_min it is a time in
// seconds compared with the block time, else a block height.
bool CheckFrozenHeightFree(uint64_t lockHeight, uint64_t blockHeight, int64_t blockTime);

struct TxList {
 public:
  void AddTx(TxRef tx);
  // Removes the first entry with tx's id.
  void DelTx(TxItr& tx);
  size_t GetLen() const;
  std::pair<uint64_t, uint64_t> GetLockTotal() const;
  // The nonce of the first input of the newest transaction; none when empty.
  std::optional<BigInt> LastNonce();
  // The transactions whose lock height has been reached.
  std::vector<TxRef> Reached(uint64_t blockHeight, int64_t blockTime);
  // Whether a listed transaction's input 0 signs the bytes of this replay digest.
  bool HoldsSignedDigest(std::string_view digest) const;

 private:
  mutable std::shared_mutex Lock;
  std::vector<TxRef> Txs;
  uint64_t lockNotspendTotal = 0;
  uint64_t lockVoteRewardTotal = 0;
};

// cacheTxlock: the sender address's bytes to its list; a list exists while it holds a
// transaction. A transaction without inputs has no sender and is left alone.
class CacheTxLock {
 public:
  // The current nonce of addr: that of its newest locked transaction, else the stored one in
  // temp (0 when unreadable).
  BigInt FindNonce(const LevelDB& temp, const AddressCoin& addr) const;
  void AddLockTx(const TxEnv& env, TxRef tx);
  void DelLockTx(const TxEnv& env, TxItr& tx);
  std::pair<uint64_t, uint64_t> FindLockTotalByAddr(const AddressCoin& addr) const;
  void UnlockByHeight(const TxEnv& env, uint64_t blockHeight, int64_t blockTime);
  size_t Size() const;
  bool HoldsSignedDigest(const AddressCoin& sender, std::string_view digest) const;

 private:
  std::shared_ptr<TxList> Find(const AddressCoin& addr) const;

  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<TxList>> lists_;
};

}  // namespace wuzo_chain::mining
