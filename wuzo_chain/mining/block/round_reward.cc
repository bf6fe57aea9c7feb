/*
 * Works out what the blocks of one witness group earned and turns that into reward outputs. The
 * group's slots are first narrowed to the chain that ends at a given block, then height rewards
 * and gas are summed over them. Roles are paid from that total, and the witnesses split what the
 * roles leave. A separate step drops stored reward entries once the chain has passed their blocks.
 */
#include "wuzo_chain/mining/block/round_reward.h"

#include <set>

#include "platform/bigint/bigint.h"
#include "wuzo_chain/config/config.h"
#include "wuzo_chain/mining/accounting/reward.h"
#include "wuzo_chain/mining/block/block_head.h"
#include "wuzo_chain/mining/block/block_store.h"
#include "wuzo_chain/mining/block/chain.h"
#include "wuzo_chain/mining/block/node_state.h"
#include "wuzo_chain/mining/name/name.h"

namespace wuzo_chain::mining {

namespace {

namespace cfg = wuzo_chain::config;

std::string AddrKeyRound(const AddressCoin& a) {
  return std::string(a.Bytes().begin(), a.Bytes().end());
}

}  // namespace

// Returns slots newest first, and nothing when no slot of the group holds the hash.
std::vector<Witness*> CountRewardWitness(WitnessBigGroup& g, const std::string& hash) {
  std::vector<Witness*> out;
  Witness* first = nullptr;
  for (auto& w : g.Witnesses) {
    if (w->Block && w->Block->Id == hash) {
      first = w.get();
      break;
    }
  }
  if (!first) return out;
  out.push_back(first);
  std::string want = first->Block->PreBlockID;
  for (Witness* w = first->PreWitness; w && w->WitnessBigGroup.get() == &g; w = w->PreWitness) {
    // Empty slots and blocks off this branch are passed over without changing the wanted id. If
    // blocks 2 and 3 both build on 1 and the hash is 3's, the slot of 2 is skipped and 1 is taken.
    if (!w->Block || w->Block->Id != want) continue;
    out.push_back(w);
    want = w->Block->PreBlockID;
  }
  return out;
}

// None when a block's transactions cannot be loaded, so a total lacking some gas is never
// returned.
std::optional<RoundTotal> CalculateBlockRewardAndWitnesses(ChainCore& c, WitnessBigGroup& g,
                                                           const Block& prev) {
  RoundTotal t;
  auto fn = c.env.Settings ? c.env.Settings->ClacRewardForBlockHeightFun.load()
                           : &cfg::ClacRewardForBlockHeightV2;
  // The block placed last is the one before, mostly: its transactions are at hand.
  std::shared_ptr<const PlacedTxs> placed = c.placed.Get();
  for (Witness* w : CountRewardWitness(g, prev.Id)) {
    t.total += fn(w->Block->Height);
    if (placed && placed->id == w->Block->Id) {
      for (auto& tx : placed->txs) t.total += tx->GetGas();
    } else {
      auto loaded = BlockLoadTxs(c.env, c.state, *w->Block);
      if (!loaded) return std::nullopt;
      for (auto& tx : loaded->second) t.total += tx->GetGas();
    }
    t.blockWitnesses.push_back(*w->Addr);
    t.witnessVotes[AddrKeyRound(*w->Addr)] = w->VoteNum;
    t.voteTotal += w->VoteNum;
  }
  return t;
}

std::pair<std::vector<Vout>, std::vector<Vout>> BuildRewardVoutsV3(ChainCore& c, WitnessBigGroup& g,
                                                                   const RoundTotal& t,
                                                                   const std::string& prevHash) {
  std::vector<Vout> outs, labelled;
  uint64_t roleSum = 0;
  const BigInt unit = BigInt::FromUint64(100000000);
  // The choice among a role's addresses depends only on this hash and the address list, so equal
  // inputs pick the same address.
  BigInt pick = BigInt::FromBytes(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(prevHash.data()), prevHash.size()));
  for (const auto& role : cfg::RoleRewardList) {
    auto info =
        c.env.LevelTempDB ? name::FindNameToNet(*c.env.LevelTempDB, role.RoleName) : nullptr;
    // A role skipped here adds nothing to roleSum, so its share stays with the witnesses.
    if (!info || info->AddrCoins.empty()) continue;
    // The ratio becomes a whole number of hundred-millionths and the division rounds down: 0.25 of
    // 1003 gives 250. BigInt keeps the product from overflowing 64 bits.
    auto m = static_cast<int64_t>(role.Ratio * 100000000.0);
    uint64_t amount =
        BigInt::FloorQuo(BigInt::FromUint64(t.total) * BigInt::FromUint64(m), unit).Uint64();
    size_t r = BigInt::EuclidRem(pick, BigInt::FromUint64(info->AddrCoins.size())).Uint64();
    Vout o;
    o.Value = amount;
    o.Address = info->AddrCoins[r];
    outs.push_back(o);
    o.AddrStr = role.RoleName;
    labelled.push_back(o);
    roleSum += amount;
  }
  std::vector<AddressCoin> addrs = t.blockWitnesses;
  std::set<std::string> seen;
  for (auto& a : addrs) seen.insert(AddrKeyRound(a));
  // The stop test follows each candidate, so a full list still gains its first new candidate.
  bool full = false;
  for (const auto* list : {&g.Witnesses, &g.WitnessBackup}) {
    for (auto& w : *list) {
      // This leaves only the inner loop; full stays set, so the backup list then ends at once too.
      if (full) break;
      if (w->Addr && !seen.contains(AddrKeyRound(*w->Addr))) addrs.push_back(*w->Addr);
      full = addrs.size() >= cfg::Witness_backup_reward_max;
    }
  }
  // The subtraction is unsigned, so the role ratios must not add up to more than one.
  auto wit = CalculateWitnessRewards(t.total - roleSum, t.voteTotal, addrs, t.witnessVotes);
  for (auto& o : wit) {
    outs.push_back(o);
    Vout l = o;
    l.FrozenHeight = 0;
    l.AddrStr = "witness";
    labelled.push_back(l);
  }
  return {outs, labelled};
}

void PurgeWitAndRoleRewardSet(ChainCore& c) {
  auto* set = c.state.witAndRoleRewardSet.get();
  if (!set || !c.env.LevelDB) return;
  // Keys are gathered first and deleted after the walk, so the set does not change under Range.
  // Entries whose head cannot be loaded are kept.
  std::vector<std::string> drop;
  set->Range([&](const std::string& k, const std::vector<Vout>&) {
    auto head = LoadBlockHeadByHash(*c.env.LevelDB, k);
    if (head && *head && (*head)->Height < c.chain.GetCurrentBlock()) drop.push_back(k);
    return true;
  });
  for (auto& k : drop) set->Delete(k);
}

}  // namespace wuzo_chain::mining
