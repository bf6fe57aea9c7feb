#pragma once

// The chain's witness candidates with their deposits and vote totals, the vote tallies of
// communities and light nodes, and the blacklist counters. Its operations come with the
// election; here it is the data a host makes with its chain. Every map is keyed by the raw
// bytes of an address.

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "wuzo_chain/mining/sync_map.h"
#include "wuzo_chain/mining/transaction.h"

namespace wuzo_chain::mining {

class Chain;

struct BackupWitness {
  std::shared_ptr<AddressCoin> Addr;
  std::string Puk;
  uint64_t Score = 0;  // the deposit
  uint64_t VoteNum = 0;
};

struct VoteScore {
  std::shared_ptr<AddressCoin> Witness;
  std::shared_ptr<AddressCoin> Addr;
  uint64_t Scores = 0;
  uint64_t Vote = 0;
};

using BackupWitnessRef = std::shared_ptr<BackupWitness>;
using VoteScoreRef = std::shared_ptr<VoteScore>;

class WitnessBackup {
 public:
  explicit WitnessBackup(Chain* owner) : chain(owner) {}
  WitnessBackup(const WitnessBackup&) = delete;
  WitnessBackup& operator=(const WitnessBackup&) = delete;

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
