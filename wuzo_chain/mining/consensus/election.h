#pragma once

// Elections of witnesses from the candidate set: the blacklist that bars candidates who keep
// missing their blocks, the election of a round and its ordering by distance to the chain's
// random value, and the score queries over the vote tallies and the reward contract.
//
// Every node must elect the same order, so candidates are ordered by a total order (votes,
// highest first, then address bytes, lowest first) that does not depend on the order in which a
// node learnt of them.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/bigint/bigint.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/mining/accounting/witness_backup.h"
#include "wuzo_chain/mining/consensus/schedule.h"

namespace wuzo_chain::cvm {
class CvmNode;
}

namespace wuzo_chain::mining {

struct ElectionSettings {
  int64_t BlockTime = config::Mining_block_time;  // nanoseconds
  uint64_t WitnessBackupMax = config::Witness_backup_max;
};

// The count above which a candidate among `candidates` is barred; 0 candidates have no limit.
uint64_t BlackListLimit(uint64_t candidates, const ElectionSettings& s);

void AddBlackList(WitnessBackup& wb, const AddressCoin& addr);
// Only for a candidate with a count.
void SubBlackList(WitnessBackup& wb, const AddressCoin& addr);
// False without a count, and without any candidate.
bool FindWitnessInBlackList(WitnessBackup& wb, const AddressCoin& addr, const ElectionSettings& s);

// Whether a is placed before b in an election.
bool ElectionBefore(const BackupWitness& a, const BackupWitness& b);

// Removes the candidates over the blacklist limit, sorts the candidate list in election order
// and makes a witness record of each: the first WitnessBackupMax scheduled, the rest kept.
std::shared_ptr<WitnessBigGroup> GetWitnessListSortOld(WitnessBackup& wb,
                                                       const ElectionSettings& s);
// The same, with each witness's vote lists read from the reward contract.
std::shared_ptr<WitnessBigGroup> GetWitnessListSort(WitnessBackup& wb, const ElectionSettings& s,
                                                    cvm::CvmNode& cvm);

// A new round for the schedule, ordered by the schedule's random value and linked to its
// election; empty without candidates.
std::vector<WitnessRef> CreateWitnessGroup(WitnessBackup& wb, WitnessChain& wc);

// Ascending by (address XOR random) as unsigned big-endian integers. A later witness of an
// address already met stands for both.
std::vector<WitnessRef> OrderWitness(const std::vector<WitnessRef>& ws, std::string_view random);

class AddrASC {
 public:
  using BigInt = platform::bigint::BigInt;
  BigInt findNode;
  std::vector<BigInt> nodes;
  std::unordered_map<std::string, std::string> addrMap;  // minimal bytes → address bytes

  size_t Len() const { return nodes.size(); }
  bool Less(size_t i, size_t j) const;
  void Swap(size_t i, size_t j) { std::swap(nodes[i], nodes[j]); }
  std::vector<std::string> Sort();
};

AddrASC NewAddrASC(std::string_view random, const std::vector<std::string>& addrs);

uint64_t GetCommunityVote(WitnessBackup& wb, const AddressCoin& addr);
using VoteScores = std::pair<std::vector<VoteScoreRef>, std::vector<VoteScoreRef>>;
// The communities backing a witness and their votes, from the tallies; updates the stored
// community entries' Vote.
VoteScores FindScore(WitnessBackup& wb, const AddressCoin& addr);
// The same from the reward contract.
VoteScores FindScoreNew(cvm::CvmNode& cvm, const AddressCoin& addr);

struct VoteScoreVO {
  std::string Witness;
  std::string Addr;
  std::string Payload;
  uint64_t Score = 0;
  uint64_t Vote = 0;
};
// One display entry per community, in no defined order.
std::vector<VoteScoreVO> GetCommunityListSort(WitnessBackup& wb, const db::leveldb::LevelDB& temp);
// The stored name of an address; empty when none.
std::string FindWitnessName(const db::leveldb::LevelDB& temp, const AddressCoin& addr);
void PrintWitnessBackup(WitnessBackup& wb, const ElectionSettings& s);

}  // namespace wuzo_chain::mining
