#pragma once

// Placing an imported block in its witness's slot: finding the slot and the block it builds on,
// checking the head and every transaction of the block against the counted state and the
// block's uncounted predecessors, the reward rule of a round's first block, and dropping the
// schedule's history far behind the last confirmed block.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/error/error.h"
#include "wuzo_chain/mining/accounting/balance.h"
#include "wuzo_chain/mining/block/block_head.h"
#include "wuzo_chain/mining/consensus/schedule.h"
#include "wuzo_chain/mining/pool/transaction_manager.h"
#include "wuzo_chain/mining/transaction/transaction_check.h"

namespace wuzo_chain::mining {

// What a transaction takes from each payer, by the payer's address bytes.
using TxSpends = std::map<std::string, std::pair<AddressCoin, uint64_t>>;

// The transactions of the block placed last and, by position, the signed digests and spends
// that the checks of its pays made: the next import notes that block while it stays uncounted,
// and so needs neither to load nor to hash it again.
struct PlacedTxs {
  std::string id;  // the block's
  std::vector<TxRef> txs;
  // None where the notes make their own.
  std::vector<std::optional<std::string>> digests;
  std::vector<std::optional<TxSpends>> spends;
};

class LastPlaced {
 public:
  std::shared_ptr<const PlacedTxs> Get() const {
    std::lock_guard lock(mu_);
    return p_;
  }
  // Returns the one before, for the caller to free.
  std::shared_ptr<const PlacedTxs> Set(std::shared_ptr<const PlacedTxs> p) {
    std::lock_guard lock(mu_);
    p_.swap(p);
    return p;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const PlacedTxs> p_;
};

// What the chain core of one node works with: its chain, schedule, state, accounting and clock.
// Everything it names outlives it.
struct ChainCore {
  const TxEnv& env;
  NodeState& state;
  Chain& chain;
  WitnessChain& wc;
  CountEnv& count;
  platform::clock::Clock& clock;
  TxCheck* gate = nullptr;  // the pools' check gate, held shut while a block is imported
  // Saves a snapshot at the counted height; empty saves none.
  std::function<Error(uint64_t)> saveSnapshot = {};
  std::function<uint64_t()> snapshotHeight = {};  // the last snapshot's height
  LastPlaced placed = {};
};

// What a transaction's checks in a block read of the counted state, and what they make of the
// transaction alone, ahead of its turn on the task that checks its signature. Nothing in it knows
// the block's own earlier transactions: the checks weigh those on top, as they do for values read
// in turn.
struct StoreReads {
  bool counted = false;                // its id is stored as counted
  std::optional<BigInt> nonce;         // the sender's counted nonce, for an input 0 with a nonce
  std::string digest;                  // the signed digest, for an input 0 with a nonce
  std::optional<uint64_t> replayLock;  // the lock height stored for the sender and digest
  bool valueBig = false;               // an input's address is marked as holding too much
  bool frozen = false;                 // the sender's address is marked as frozen
  TxSpends spends;                     // what it takes, by payer
  std::vector<uint64_t> have;          // each payer's spendable coin, in the order of spends
  size_t bytes = 0;                    // the serialised transaction's size
  // The pay's stored bytes, made on the checking task; none when they could not be made.
  std::optional<std::string> record;
};

// None without a temporary store; id is tx's.
std::optional<StoreReads> ReadStore(ChainCore& c, TxItr& tx, const std::string& id);

// The slot of an arriving block by its group height and witness; the second result is true when
// the block's group lies beyond the last group of the schedule.
std::pair<Witness*, bool> FindWitnessForBlockOnly(WitnessChain& wc, const BlockHeadVO& bhvo);
// The slot of an arriving block, also matching the last group once the block's time has come.
Witness* FindWitnessForBlock(ChainCore& c, const BlockHeadVO& bhvo);
// The slot whose block has id h, from the nearest built group on.
Witness* FindPreWitnessForBlock(WitnessChain& wc, const std::string& h);
bool FindBlockInCurrent(WitnessChain& wc, const BlockHead& head);
bool CheckRepeatImportBlock(WitnessChain& wc, const BlockHeadVO& bhvo);
Witness* FindWitnessByAddr(WitnessChain& wc, const AddressCoin& a);
bool FindWitness(WitnessChain& wc, const AddressCoin& a);
Witness* GetCurrGroupLastWitness(WitnessChain& wc);

// "Setting witness block failed": the slot, the head or the block's place in the chain refused.
extern const Error ErrSetWitnessBlock;

// Stores the block and places it in its slot once every check passed;
// ERROR_import_block_illegal_tx, wrapped with the transaction's id and the reason, when a
// transaction is refused, ErrSetWitnessBlock for any other refusal, a failed store write among
// them. Nothing of the schedule changes on a refusal. signs: the signature checks of bhvo's
// transactions, when begun already.
class PaySigns;
Error SetWitnessBlock(ChainCore& c, BlockHeadVO& bhvo, PaySigns* signs = nullptr);
// The same checks, with nothing placed, stored or stopped.
Error CheckWitnessBlock(ChainCore& c, BlockHeadVO& bhvo);

// The placement's checks of a block's transactions (each against the counted state, the
// uncounted blocks before and the block's earlier transactions: nonces, replays, base-coin and
// token funds, swap steps), one at a time in block order: block packing runs its candidates
// through one, so that a producer never builds a block its own import refuses. The signature
// is taken as checked, since the pool checked it.
class BlockTxFilter final : public PackFilter {
 public:
  // pending: the uncounted blocks the new block follows, in chain order.
  BlockTxFilter(ChainCore& c, uint64_t height, const std::vector<Block>& pending);
  ~BlockTxFilter() override;
  BlockTxFilter(const BlockTxFilter&) = delete;
  BlockTxFilter& operator=(const BlockTxFilter&) = delete;

  // The swap keys the pending blocks carry, which the new block may not carry again.
  const std::unordered_set<std::string>& CarriedSwapKeys() const;
  // Takes a transaction that goes before the pool's in the new block, unchecked.
  void Ahead(const TxRef& tx);
  std::string Admit(const TxRef& tx) override;

 private:
  struct State;
  ChainCore& c_;
  uint64_t height_;
  std::unique_ptr<State> s_;
};

// Moves the current group after a placement (the import does the height-1 case itself).
void BuildBlockGroup(ChainCore& c, const BlockHeadVO& bhvo, Witness* prev);

// Drops the schedule's history more than 300 blocks before the last confirmed block.
void GCWitness(WitnessChain& wc);
void GCWitnessV2(WitnessChain& wc);
void GCWitnessOld(WitnessChain& wc);

}  // namespace wuzo_chain::mining
