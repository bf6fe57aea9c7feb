#pragma once

// The chain's witness candidates with their deposits and vote totals, the vote tallies of
// communities and light nodes, and the blacklist counters. Block counting feeds it the deposits;
// the election, which sorts and reads it, comes with the schedule. Every map is keyed by the raw
// bytes of an address.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "wuzo_chain/mining/state/sync_map.h"
#include "wuzo_chain/mining/transaction/transaction.h"

namespace wuzo_chain::mining {

class Chain;

// Counting changes the amounts in place while checks and elections read them.
struct BackupWitness {
  std::shared_ptr<AddressCoin> Addr;
  std::string Puk;
  std::atomic<uint64_t> Score{0};  // the deposit
  std::atomic<uint64_t> VoteNum{0};
};

struct VoteScore {
  std::shared_ptr<AddressCoin> Witness;
  std::shared_ptr<AddressCoin> Addr;
  std::atomic<uint64_t> Scores{0};
  std::atomic<uint64_t> Vote{0};
};

using BackupWitnessRef = std::shared_ptr<BackupWitness>;
using VoteScoreRef = std::shared_ptr<VoteScore>;

class WitnessBackup {
 public:
  explicit WitnessBackup(Chain* owner) : chain(owner) {}
  WitnessBackup(const WitnessBackup&) = delete;
  WitnessBackup& operator=(const WitnessBackup&) = delete;

  uint64_t GetBackupWitnessTotal();
  // The live list, read without the lock.
  std::vector<BackupWitnessRef>& GetAllWitness() { return witnesses; }
  bool FindWitness(const AddressCoin& addr) const;
  bool haveWitness(const AddressCoin& addr);
  // Null when absent.
  VoteScoreRef haveCommunityList(const AddressCoin& addr) const;
  std::optional<std::vector<VoteScoreRef>> haveVote(const AddressCoin& addr) const;
  VoteScoreRef haveVoteList(const AddressCoin& addr) const;
  VoteScoreRef haveLight(const AddressCoin& addr) const;

  // Applies the deposits (classes 2 and 48) and withdrawals (class 3) of one counted block, in
  // block order. env gives the address prefix and the temporary store.
  void CountWitness(const TxEnv& env, const std::vector<TxRef>& txs);
  void addWitness(const TxEnv& env, std::string_view puk, uint64_t score);
  void DelWitness(const AddressCoin& addr);
  void DelBlackList(const AddressCoin& addr);
  void DelVote(const TxEnv& env, uint16_t voteType, const AddressCoin& witnessAddr,
               const AddressCoin& voteAddr, uint64_t score);

  // The list as a sequence the election sorts, under its write lock: highest VoteNum first.
  size_t Len() const { return witnesses.size(); }
  bool Less(size_t i, size_t j) const { return witnesses[i]->VoteNum > witnesses[j]->VoteNum; }
  void Swap(size_t i, size_t j) { std::swap(witnesses[i], witnesses[j]); }

  Chain* const chain;      // owns this set
  std::shared_mutex lock;  // guards witnesses
  std::vector<BackupWitnessRef> witnesses;
  SyncMap<std::string, BackupWitnessRef> witnessesMap;
  SyncMap<std::string, std::vector<VoteScoreRef>> VoteCommunity;
  SyncMap<std::string, VoteScoreRef> VoteCommunityList;
  SyncMap<std::string, std::vector<VoteScoreRef>> Vote;
  SyncMap<std::string, VoteScoreRef> VoteList;
  SyncMap<std::string, VoteScoreRef> LightNode;
  SyncMap<std::string, uint64_t> Blacklist;
};

}  // namespace wuzo_chain::mining
