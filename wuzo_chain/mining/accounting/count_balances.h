#pragma once

// The passes of the accounting that move coins and keep per-address books: the balance pass
// (every transaction's changes and nonces, computed in parallel), the amounts frozen until a
// later height, the multisig pass, and the history pass with the producer's counters.

#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "wuzo_chain/mining/accounting/balance.h"

namespace wuzo_chain::mining {

struct FrozenValue {
  std::string Addr;  // left empty by the balance pass
  int64_t Value = 0;
  uint64_t FrozenHeight = 0;
};

struct FrozenHeightValue {
  std::string Addr;  // address bytes
  uint64_t Value = 0;
};

// The per-transaction results of a count merged: per address and frozen height the summed
// change, per address the largest nonce. Finish gives the sums as 64-bit changes, false when one
// is outside the signed 64-bit range (the block is then refused); the outcome is the same in
// whatever order the results were added, and whichever way they were shared out before Merge.
class MergedChanges {
 public:
  // Wide enough for the sum of any count of 64-bit changes a block can hold.
  __extension__ typedef __int128 WideSum;

  void Add(TxItemCountMap& r);
  // Adds each address's changes to the one of parts its hash picks: every address stays in
  // one part, so the parts can be merged and finished apart.
  static void Add(TxItemCountMap& r, std::span<MergedChanges> parts);
  // Takes in what another part of the block's results gave.
  void Merge(MergedChanges&& other);
  bool Finish();

  // After Finish, by address: the store is read and written faster in key order.
  std::map<std::string, std::map<uint64_t, int64_t>> amounts;
  std::map<std::string, BigInt> nonces;

 private:
  // An address's heights, mostly one or two: a sorted vector is cheaper than a tree.
  using Heights = std::vector<std::pair<uint64_t, WideSum>>;
  static void AddTo(Heights& mine, uint64_t h, WideSum v);
  void noteNonce(const std::string& addr, const BigInt& nonce);
  // Until Finish; hashed, as the results of a block come in no useful order.
  std::unordered_map<std::string, Heights> wide_;
  std::unordered_map<std::string, BigInt> nonces_;
};

// Writes of a count that no later pass of the count reads, made on a task beside those passes;
// the count is committed only after Wait, which the destructor also does.
class CountTail {
 public:
  CountTail() = default;
  CountTail(const CountTail&) = delete;
  CountTail& operator=(const CountTail&) = delete;
  ~CountTail() { Wait(); }

  // Runs fn on a task, or here when none starts, after what ran before.
  void Run(platform::clock::TaskStarter& tasks, std::function<void()> fn);
  void Wait();

 private:
  std::future<void> made_;
};

// Applies the block's balance changes and nonces and records each counted transaction's
// signed bytes against replay. ErrBalanceNegative, with nothing written, when a balance would
// leave the 64-bit range. With a tail, the replay records may still be in writing on return.
Error CountBalancesNew(CountEnv& c, BlockHeadVO& bhvo, CountTail* tail = nullptr);
// Writes one gas into the ring, under its lock.
void countTxAveGas(BalanceManager& bm, uint64_t newGas);
// Writes the gases into the ring in their order, under one hold of its lock.
void countTxAveGas(BalanceManager& bm, std::span<const uint64_t> gases);

// Raises the frozen totals of the addresses (address bytes → what they freeze) and files the
// height-bound amounts under their heights. A failed read of the totals writes nothing.
void handleFrozenHeightBalance(LevelDB& temp,
                               const std::map<std::string, std::vector<FrozenValue>>& frozen);
Error AddFrozenHeightForAddrValues(LevelDB& temp,
                                   const std::map<uint64_t, std::vector<FrozenHeightValue>>& h);
// The stored totals of the keys, in order; empty when the read fails.
std::vector<uint64_t> getAddrFrozenValues(const LevelDB& temp,
                                          const std::vector<std::string>& keys);

void CountMultTx(CountEnv& c, BlockHeadVO& bhvo);
void countTxHistory(CountEnv& c, BlockHeadVO& bhvo);
void addMinerData(CountEnv& c, const AddressCoin& witness, uint64_t reward,
                  const std::string& hash);
Error addMinerTxToDb(CountEnv& c, const AddressCoin& inAddr, const std::string& blockHash);

}  // namespace wuzo_chain::mining
