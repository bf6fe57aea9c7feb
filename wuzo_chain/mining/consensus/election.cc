/*
 * Turns the candidates in a WitnessBackup into the ordered witnesses of one election. Missed-block
 * counts in Blacklist are measured against a limit; an election first drops the candidates above
 * it, then ranks the rest by votes and splits them into scheduled and reserve witnesses.
 * CreateWitnessGroup runs that path and reorders the scheduled part by XOR distance to a random
 * value. The remaining functions report votes and names, from the in-memory maps, the contract
 * state or the store. The maps are keyed by raw address bytes, and wb.lock guards the candidate
 * list while it is sorted or read.
 */
#include "wuzo_chain/mining/consensus/election.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "quellnet/engine/log.h"
#include "utils/bytes.h"
#include "wuzo_chain/config/keys.h"
#include "wuzo_chain/cvm/common/cvmutils/tools.h"
#include "wuzo_chain/cvm/precompiled/reward_query.h"
#include "wuzo_chain/db/leveldb/leveldb.h"

namespace wuzo_chain::mining {

namespace {

using platform::bigint::BigInt;

// The raw bytes, not the Base58 text. Elect turns such a key straight back into an address, so the
// form must stay reversible.
std::string KeyElection(const AddressCoin& a) {
  return std::string(utils::Bytes2string(a.Bytes()));
}

std::string AsString(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

BigInt ReadBig(std::string_view bytes) {
  return BigInt::FromBytes(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// Gives the elected witness an address object of its own instead of sharing the candidate's; null
// stays null.
std::shared_ptr<AddressCoin> Copy(const std::shared_ptr<AddressCoin>& a) {
  return a ? std::make_shared<AddressCoin>(*a) : nullptr;
}

}  // namespace

// The limit is how many blocks fit into 259200 seconds, divided by the number of groups, or by the
// candidates when there are one or two. BlockTime is in the unit of config::kSecond, and a value
// of zero or less falls back to the configured block time.
uint64_t BlackListLimit(uint64_t candidates, const ElectionSettings& s) {
  if (candidates == 0) return 0;
  const int64_t blockTime = s.BlockTime > 0 ? s.BlockTime : config::Mining_block_time;
  const uint64_t q = static_cast<uint64_t>(int64_t{259200} * config::kSecond / blockTime);
  if (candidates > 2) {
    // Fewer than three scheduled witnesses per round still leave one group to divide by.
    uint64_t groups = std::max<uint64_t>(s.WitnessBackupMax / 3, 1);
    // With one-second blocks and WitnessBackupMax 31 there are 10 groups, so the limit is 259200 /
    // 10 = 25920. Two candidates would get 129600 each.
    return q / groups;
  }
  return q / candidates;
}

void AddBlackList(WitnessBackup& wb, const AddressCoin& addr) {
  const std::string k = KeyElection(addr);
  auto n = wb.Blacklist.Load(k);
  wb.Blacklist.Store(k, n ? *n + 1 : 1);
}

// Lowers the count only while the address is a candidate. The entry is deleted rather than stored
// as zero, so a missing entry means a count of nothing.
void SubBlackList(WitnessBackup& wb, const AddressCoin& addr) {
  const std::string k = KeyElection(addr);
  if (!wb.witnessesMap.Load(k)) return;
  auto n = wb.Blacklist.Load(k);
  if (!n) return;
  if (*n <= 1) {
    wb.Blacklist.Delete(k);
  } else {
    wb.Blacklist.Store(k, *n - 1);
  }
}

bool FindWitnessInBlackList(WitnessBackup& wb, const AddressCoin& addr, const ElectionSettings& s) {
  auto n = wb.Blacklist.Load(KeyElection(addr));
  if (!n) return false;
  uint64_t total = wb.GetBackupWitnessTotal();
  if (total == 0) return false;
  // Strictly above, as in Elect: a count equal to the limit does not yet exclude the witness.
  return *n > BlackListLimit(total, s);
}

// More votes come first, and equal votes fall back to ascending address bytes, so the ranking does
// not depend on the order in which candidates were added. A missing address compares as empty
// bytes.
bool ElectionBefore(const BackupWitness& a, const BackupWitness& b) {
  // Each vote count is read once, so both comparisons below work on the same values.
  uint64_t va = a.VoteNum, vb = b.VoteNum;
  if (va != vb) return va > vb;
  static const std::vector<uint8_t> none;
  const auto& ba = a.Addr ? a.Addr->Bytes() : none;
  const auto& bb = b.Addr ? b.Addr->Bytes() : none;
  return ba < bb;
}

namespace {

void SortCandidates(WitnessBackup& wb) {
  std::unique_lock l(wb.lock);
  std::stable_sort(
      wb.witnesses.begin(), wb.witnesses.end(),
      [](const BackupWitnessRef& a, const BackupWitnessRef& b) { return ElectionBefore(*a, *b); });
}

// Changes wb as well as reading it: candidates over the limit are removed and the list stays
// sorted. Without a cvm the community and vote lists of the witnesses are left unfilled.
std::shared_ptr<WitnessBigGroup> Elect(WitnessBackup& wb, const ElectionSettings& s,
                                       cvm::CvmNode* cvm) {
  const uint64_t n = wb.GetBackupWitnessTotal();
  if (n > 0) {
    // Taken from the total before any removal, so dropping one candidate does not shift the limit
    // for the next.
    const uint64_t limit = BlackListLimit(n, s);
    std::vector<std::string> over;
    wb.Blacklist.Range([&](const std::string& k, uint64_t count) {
      if (count > limit) over.push_back(k);
      return true;
    });
    // Removal waits until Range has returned, so that DelWitness does not run inside the
    // iteration.
    for (const auto& k : over) {
      std::vector<uint8_t> bytes(k.begin(), k.end());
      wb.DelWitness(AddressCoin(std::move(bytes)));
    }
  }
  SortCandidates(wb);
  std::vector<BackupWitnessRef> list;
  {
    // The references are copied under the lock, which is then released, so the contract queries
    // below do not hold it.
    std::shared_lock l(wb.lock);
    list = wb.witnesses;
  }
  auto wbg = std::make_shared<WitnessBigGroup>();
  // The list is already ranked, so position decides: the first WitnessBackupMax become Witnesses,
  // the others WitnessBackup.
  for (size_t i = 0; i < list.size(); ++i) {
    const BackupWitness& c = *list[i];
    auto w = std::make_shared<Witness>();
    w->Addr = Copy(c.Addr);
    w->Puk = c.Puk;
    w->Score = c.Score;
    w->VoteNum = c.VoteNum;
    if (cvm && c.Addr) {
      auto [communities, votes] = FindScoreNew(*cvm, *c.Addr);
      w->CommunityVotes = std::move(communities);
      w->Votes = std::move(votes);
    }
    (i < s.WitnessBackupMax ? wbg->Witnesses : wbg->WitnessBackup).push_back(std::move(w));
  }
  return wbg;
}

}  // namespace

std::shared_ptr<WitnessBigGroup> GetWitnessListSortOld(WitnessBackup& wb,
                                                       const ElectionSettings& s) {
  return Elect(wb, s, nullptr);
}

std::shared_ptr<WitnessBigGroup> GetWitnessListSort(WitnessBackup& wb, const ElectionSettings& s,
                                                    cvm::CvmNode& cvm) {
  return Elect(wb, s, &cvm);
}

std::vector<WitnessRef> CreateWitnessGroup(WitnessBackup& wb, WitnessChain& wc) {
  if (wb.GetBackupWitnessTotal() == 0) return {};
  const ScheduleContext& ctx = wc.Context();
  auto wbg = GetWitnessListSortOld(wb, {ctx.BlockTime, ctx.WitnessBackupMax});
  if (ctx.AddWitnessAddrNets && wc.OwnAddrScheduled()) {
    std::vector<AddressCoin> addrs;
    for (auto& w : wbg->Witnesses) {
      if (w->Addr) addrs.push_back(*w->Addr);
    }
    // The job owns its copy of the function and the addresses, as it may run after this call has
    // returned. It moves the addresses out, so it can run once. Without Tasks it runs here, before
    // the ordering.
    auto job = [fn = ctx.AddWitnessAddrNets, addrs = std::move(addrs)](std::stop_token) mutable {
      fn(std::move(addrs));
    };
    if (ctx.Tasks) {
      ctx.Tasks->Start(std::move(job));
    } else {
      job(std::stop_token());
    }
  }
  std::string random = ctx.HashRandom ? ctx.HashRandom() : std::string();
  wbg->Witnesses = OrderWitness(wbg->Witnesses, random);
  // Cosigner::SignLocked follows this link from a slot to see whether its own node was elected.
  // The reserve witnesses do not get one.
  for (auto& w : wbg->Witnesses) w->WitnessBigGroup = wbg;
  return wbg->Witnesses;
}

// Orders by XOR distance to findNode, not by size: with findNode 6, node 7 (distance 1) comes
// before node 4 (distance 2).
bool AddrASC::Less(size_t i, size_t j) const {
  // Strict, as a sort needs; distinct addresses never tie.
  return (findNode ^ nodes[i]) < (findNode ^ nodes[j]);
}

std::vector<std::string> AddrASC::Sort() {
  // Less takes positions in nodes, so the indexes are sorted and nodes is replaced only
  // afterwards.
  std::vector<size_t> idx(nodes.size());
  for (size_t i = 0; i < idx.size(); ++i) idx[i] = i;
  std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) { return Less(a, b); });
  std::vector<BigInt> sorted;
  sorted.reserve(idx.size());
  for (size_t i : idx) sorted.push_back(nodes[i]);
  nodes = std::move(sorted);
  std::vector<std::string> out;
  out.reserve(nodes.size());
  for (const auto& n : nodes) out.push_back(addrMap[AsString(n.Bytes())]);
  return out;
}

AddrASC NewAddrASC(std::string_view random, const std::vector<std::string>& addrs) {
  AddrASC a;
  a.findNode = ReadBig(random);
  for (const auto& addr : addrs) {
    BigInt n = ReadBig(addr);
    // Keyed by the number's own byte form, which Sort uses for its lookup, so the address comes
    // back exactly as it was given.
    a.addrMap[AsString(n.Bytes())] = addr;
    a.nodes.push_back(std::move(n));
  }
  return a;
}

// Returns the same witness objects in a new order. Addresses must be distinct, since byAddr keeps
// one witness for each.
std::vector<WitnessRef> OrderWitness(const std::vector<WitnessRef>& ws, std::string_view random) {
  std::unordered_map<std::string, WitnessRef> byAddr;
  std::vector<std::string> addrs;
  for (const auto& w : ws) {
    std::string a = w->Addr ? KeyElection(*w->Addr) : std::string();
    byAddr[a] = w;
    addrs.push_back(std::move(a));
  }
  std::vector<WitnessRef> out;
  for (const auto& a : NewAddrASC(random, addrs).Sort()) out.push_back(byAddr[a]);
  return out;
}

uint64_t GetCommunityVote(WitnessBackup& wb, const AddressCoin& addr) {
  auto votes = wb.Vote.Load(KeyElection(addr));
  if (!votes) return 0;
  uint64_t sum = 0;
  for (const auto& v : *votes) sum += v->Scores;
  return sum;
}

// The first list holds copies of the communities that back the witness, the second the single
// votes behind those communities.
VoteScores FindScore(WitnessBackup& wb, const AddressCoin& addr) {
  VoteScores out;
  auto list = wb.VoteCommunity.Load(KeyElection(addr));
  if (!list) return out;
  for (const auto& c : *list) {
    auto v = std::make_shared<VoteScore>();
    v->Witness = c->Witness;
    v->Addr = c->Addr;
    v->Scores = c->Scores.load();
    v->Vote = c->Vote.load();
    out.first.push_back(std::move(v));
  }
  for (const auto& c : *list) {
    if (!c->Addr) continue;
    auto votes = wb.Vote.Load(KeyElection(*c->Addr));
    if (!votes) continue;
    uint64_t sum = 0;
    for (const auto& vote : *votes) {
      auto v = std::make_shared<VoteScore>();
      v->Witness = vote->Witness;
      v->Addr = vote->Addr;
      // A single vote keeps its amount in Scores; the result carries it in Vote, with Scores zero,
      // the same shape FindScoreNew gives.
      v->Vote = vote->Scores.load();
      v->Scores = 0;
      sum += vote->Scores;
      out.second.push_back(std::move(v));
    }
    // Refreshes the live community entry, not the copy already placed in the first list.
    c->Vote = sum;
  }
  return out;
}

// Builds the same two lists as FindScore from the contract state. Without chain settings addresses
// cannot be converted, and both lists are empty.
VoteScores FindScoreNew(cvm::CvmNode& cvm, const AddressCoin& addr) {
  VoteScores out;
  cvm::common::ChainSettings* settings = cvm.Env().settings;
  if (!settings) return out;
  auto coin = [&](const cvm::common::Address& a) {
    return std::make_shared<AddressCoin>(cvm::common::cvmutils::AddressToAddressCoin(
        *settings, std::span<const uint8_t>(a.b.data(), a.b.size())));
  };
  for (const auto& c : cvm::precompiled::GetCommunityListByWit(cvm, addr)) {
    auto v = std::make_shared<VoteScore>();
    v->Witness = coin(c.Wit);
    v->Addr = coin(c.Addr);
    v->Scores = c.Score.Uint64();
    v->Vote = c.Vote.Uint64();
    // Kept before v is moved away; it is needed for the query below and is shared as the Witness
    // of each vote.
    auto community = v->Addr;
    out.first.push_back(std::move(v));
    for (const auto& l : cvm::precompiled::GetLightListByC(cvm, *community)) {
      auto lv = std::make_shared<VoteScore>();
      lv->Witness = community;
      lv->Addr = coin(l.Addr);
      lv->Vote = l.Vote.Uint64();
      lv->Scores = 0;
      out.second.push_back(std::move(lv));
    }
  }
  return out;
}

// Entries come out in the order Range visits them. Vote is summed afresh from the single votes,
// not taken from the entry.
std::vector<VoteScoreVO> GetCommunityListSort(WitnessBackup& wb, const db::leveldb::LevelDB& temp) {
  std::vector<VoteScoreVO> out;
  wb.VoteCommunityList.Range([&](const std::string&, const VoteScoreRef& c) {
    VoteScoreVO vo;
    vo.Witness = c->Witness ? c->Witness->B58String() : std::string();
    vo.Addr = c->Addr ? c->Addr->B58String() : std::string();
    vo.Payload = c->Addr ? FindWitnessName(temp, *c->Addr) : std::string();
    vo.Score = c->Scores;
    vo.Vote = c->Addr ? GetCommunityVote(wb, *c->Addr) : 0;
    out.push_back(std::move(vo));
    return true;
  });
  return out;
}

std::string FindWitnessName(const db::leveldb::LevelDB& temp, const AddressCoin& addr) {
  std::string key(config::WitnessAddr);
  key += KeyElection(addr);
  auto v = temp.Get(key);
  // A failed read and an absent name both give an empty string.
  if (!v || !*v) return std::string();
  return **v;
}

void PrintWitnessBackup(WitnessBackup& wb, const ElectionSettings& s) {
  // Sorting takes wb.lock exclusively and releases it before the shared lock below; it happens
  // even when there is no log.
  SortCandidates(wb);
  auto* log = quellnet::engine::Log();
  if (!log) return;
  std::shared_lock l(wb.lock);
  for (size_t i = 0; i < wb.witnesses.size() && i < s.WitnessBackupMax; ++i) {
    const auto& a = wb.witnesses[i]->Addr;
    log->Info("backup witness %d %s", i, a ? a->B58String() : std::string());
  }
}

}  // namespace wuzo_chain::mining
