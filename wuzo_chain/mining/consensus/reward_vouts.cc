/*
 * Turns a reward total into transaction outputs, split among payees or sent whole to a reward
 * contract. BuildRewardVoutsV1 and BuildRewardVouts_Bak cut the total into shares, pay each with
 * floored divisions and let AddRemainder put what is left on the last output, so it has to run
 * right after the payments it settles. BuildRewardVoutsV2 and the contract path instead gather an
 * address list headed by the block witnesses; the first hands it to CalculateWitnessRewards, the
 * second packs it into the payload of a signed Tx_reward.
 */
#include "wuzo_chain/mining/consensus/reward_vouts.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <string_view>

#include "quellnet/engine/log.h"
#include "utils/bytes.h"
#include "utils/rand.h"
#include "wuzo_chain/config/config.h"
#include "wuzo_chain/config/keys.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/cvm/precompiled/reward.h"
#include "wuzo_chain/mining/accounting/balance.h"
#include "wuzo_chain/mining/accounting/reward.h"
#include "wuzo_chain/mining/name/name.h"
#include "wuzo_chain/mining/transaction/transaction_vote_inout.h"

namespace wuzo_chain::mining {

namespace cfg = wuzo_chain::config;
using platform::bigint::BigInt;

namespace {

// floor(a × num / den); 0 for a divisor of 0.
uint64_t Share(uint64_t a, uint64_t num, uint64_t den) {
  if (den == 0) return 0;
  // The product is formed in BigInt because a × num can pass 64 bits; with num no larger than den
  // the result is at most a and fits again.
  return BigInt::FloorQuo(BigInt::FromUint64(a) * BigInt::FromUint64(num), BigInt::FromUint64(den))
      .Uint64();
}

// Appends what a share's divisions left to the output made last; nothing when the paid parts
// exceed the share or there is no output.
void AddRemainder(std::vector<Vout>& outs, uint64_t share, uint64_t paid) {
  // A share of 100 with 99 paid adds 1 here. A share that found no payee has paid 0, so all of it
  // goes to the last output, even one made for another share.
  if (paid > share || outs.empty()) return;
  outs.back().Value += share - paid;
}

// A random address of the registered name; none without a record or address.
std::optional<AddressCoin> NameAddr(const TxEnv& env, std::string_view name) {
  if (!env.LevelTempDB) return std::nullopt;
  auto info = name::FindNameToNet(*env.LevelTempDB, name);
  if (!info || info->AddrCoins.empty()) return std::nullopt;
  // The list is not empty at this point, so the bound is at least 1. A name with several addresses
  // can give a different one on the next call.
  auto r = utils::GetRandNum(static_cast<int64_t>(info->AddrCoins.size()));
  return info->AddrCoins[static_cast<size_t>(r)];
}

struct Role {
  std::string_view name;
  uint64_t percent;
  bool released;  // through the 180-day release in the older form
};

// The percents add up to 67; the callers take their other shares from the remaining 33, so a
// change here shifts what the vote share gets.
std::vector<Role> Roles() {
  return {{"foundation", 6, true},
          {"investor", 8, true},
          {"team", 14, true},
          {cfg::Name_store, 39, false}};
}

// The role outputs; their sum.
uint64_t PayRoles(const TxEnv& env, uint64_t total, bool staged, uint64_t height,
                  std::vector<Vout>& outs) {
  uint64_t sum = 0;
  for (const Role& r : Roles()) {
    auto addr = NameAddr(env, r.name);
    // A skipped role is not in the returned sum, so its amount stays in the vote share, which
    // callers compute as the total less this sum.
    if (!addr) continue;
    uint64_t amount = Share(total, r.percent, 100);
    if (staged && r.released) {
      for (auto& o : LinearRelease180Day(env, *addr, amount, height)) outs.push_back(o);
    } else {
      Vout o;
      o.Value = amount;
      o.Address = *addr;
      outs.push_back(o);
    }
    sum += amount;
  }
  return sum;
}

// Pays amount to addr, released over 180 days when staged.
void Pay(const TxEnv& env, const AddressCoin& addr, uint64_t amount, bool staged, uint64_t height,
         std::vector<Vout>& outs) {
  if (staged) {
    for (auto& o : LinearRelease180Day(env, addr, amount, height)) outs.push_back(o);
    return;
  }
  Vout o;
  o.Value = amount;
  o.Address = addr;
  outs.push_back(o);
}

// The equal share: the round's witnesses and its first backups, each floor(E / k).
uint64_t PayEqual(const TxEnv& env, const WitnessBigGroup& g, uint64_t e, bool staged,
                  uint64_t height, std::vector<Vout>& outs) {
  std::vector<AddressCoin> addrs;
  for (const auto& w : g.Witnesses) {
    if (w && w->Addr) addrs.push_back(*w->Addr);
  }
  // The min keeps the loop inside a short backup list. A backup without an address still uses up
  // its place; no later one moves up.
  const size_t backups = std::min<size_t>(g.WitnessBackup.size(),
                                          cfg::Witness_backup_reward_max - cfg::Witness_backup_max);
  for (size_t i = 0; i < backups; i++) {
    if (g.WitnessBackup[i] && g.WitnessBackup[i]->Addr) addrs.push_back(*g.WitnessBackup[i]->Addr);
  }
  if (addrs.empty()) return 0;
  // For example, 6600 over 7 addresses gives 942 each and 6594 paid; the caller's AddRemainder
  // places the last 6.
  const uint64_t each = e / addrs.size();
  uint64_t paid = 0;
  for (const auto& a : addrs) {
    Pay(env, a, each, staged, height, outs);
    paid += each;
  }
  return paid;
}

// The vote share over the round's witnesses by VoteNum / divisor, or equally when the divisor
// is 0.
uint64_t PayVotes(const TxEnv& env, const WitnessBigGroup& g, uint64_t v, uint64_t divisor,
                  bool staged, uint64_t height, std::vector<Vout>& outs) {
  uint64_t paid = 0;
  for (const auto& w : g.Witnesses) {
    if (!w || !w->Addr) continue;
    // The equal split divides by all witnesses, including those skipped above. With v = 100 and 3
    // witnesses, one lacking an address, two get 33 and the caller is left with 34 to place.
    uint64_t amount = divisor ? Share(v, w->VoteNum, divisor) : v / g.Witnesses.size();
    Pay(env, *w->Addr, amount, staged, height, outs);
    paid += amount;
  }
  return paid;
}

// Drops zero outputs before merging, since floored shares can come to 0. If the merge fails, the
// unmerged outputs are returned.
std::vector<Vout> MergedVouts(std::vector<Vout> outs) {
  std::erase_if(outs, [](const Vout& o) { return o.Value == 0; });
  auto merged = MergeVouts(outs);
  return merged ? std::move(*merged) : outs;
}

}  // namespace

// Puts the block witnesses first, in their given order, then adds the group's witnesses and
// backups that are not among them.
std::vector<AddressCoin> RewardContractAddrs(const WitnessBigGroup& g,
                                             const std::vector<AddressCoin>& blockWitnesses) {
  std::vector<AddressCoin> out = blockWitnesses;
  std::set<std::string> seen;
  for (const auto& a : blockWitnesses) seen.insert(a.B58String());
  size_t pos = 0;
  for (const auto* list : {&g.Witnesses, &g.WitnessBackup}) {
    for (const auto& w : *list) {
      // pos runs on across both lists and also counts null and already seen entries, so the cap
      // limits the places walked, not the length of the result.
      if (pos++ >= cfg::Witness_backup_reward_max) return out;
      if (w && w->Addr && !seen.contains(w->Addr->B58String())) out.push_back(*w->Addr);
    }
  }
  return out;
}

std::pair<Vout, std::vector<uint8_t>> BuildRewardContractVouts(
    const TxEnv& env, const WitnessBigGroup& g, const AddressCoin& rewardContract, uint64_t total,
    const std::vector<AddressCoin>& blockWitnesses) {
  Vout o;
  o.Value = total;
  o.Address = rewardContract;
  auto list = RewardContractAddrs(g, blockWitnesses);
  // The list starts with blockWitnesses, so their count marks where that leading part ends.
  return {o, cvm::precompiled::BuildDistributeInput(env.Settings->chain, list,
                                                    blockWitnesses.size(), total)};
}

// Returns null when there is no keystore or coinbase, the key cannot be read, signing fails, or
// every height tried gives a hash already stored.
std::shared_ptr<Tx_reward> CountRewardToWitnessGroupByContract(
    const TxEnv& env, const WitnessBigGroup& g, const AddressCoin& rewardContract, uint64_t height,
    uint64_t total, const std::vector<AddressCoin>& blockWitnesses) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  auto [out, data] = BuildRewardContractVouts(env, g, rewardContract, total, blockWitnesses);
  const auto built = Clock::now() - start;

  auto* log = quellnet::engine::Log();
  auto* ks = env.Keystore();
  auto coinbase = ks ? ks->GetCoinbase() : nullptr;
  if (!coinbase) return nullptr;
  auto [unused, prk, err] =
      ks->GetKeyByPuk(coinbase->Puk, env.Settings->Wallet_keystore_default_pwd);
  if (err) {
    if (log) log->Error("build reward error:%s", err.Text());
    return nullptr;
  }
  std::shared_ptr<Tx_reward> found;
  // Each try differs from the last only in LockHeight, which starts at height and rises by one,
  // until the hash is not found in the store.
  for (uint64_t i = 0; i < 10000 && !found; i++) {
    TxBase b;
    b.Type = cfg::Wallet_tx_type_mining;
    b.Vin_total = 1;
    b.Vin.emplace_back().Puk = std::string(coinbase->Puk.begin(), coinbase->Puk.end());
    b.Vout_total = 1;
    b.Vout = {out};
    b.LockHeight = height + i;
    b.Payload = std::string(data.begin(), data.end());
    auto tx = std::make_shared<Tx_reward>(std::move(b));
    auto sig = tx->GetSign(prk, 0);
    if (!sig) return nullptr;
    // The signature goes in before the hash is built, and the store key below needs that hash.
    tx->SetSign(0, *sig);
    tx->BuildHash();
    std::string key(cfg::DBKEY_Block_tx);
    key.append(tx->GetHash());
    // A store error counts as not held.
    auto held = env.LevelDB ? env.LevelDB->CheckHashExist(key) : Result<bool>(false);
    if (!held || !*held) found = tx;
  }
  if (log) {
    auto ms = [](Clock::duration d) {
      return std::to_string(std::chrono::duration<double, std::milli>(d).count()) + "ms";
    };
    log->Info("构建见证人奖励消耗时间 %s,%s", ms(built), ms(Clock::now() - start));
  }
  return found;
}

std::vector<Vout> BuildRewardVoutsV2(const WitnessBigGroup& g, uint64_t total, uint64_t voteTotal,
                                     const std::vector<AddressCoin>& blockWitnesses,
                                     const std::map<std::string, uint64_t>& witnessVotes) {
  std::vector<AddressCoin> addrs = blockWitnesses;
  std::set<std::string> seen;
  for (const auto& a : addrs) seen.insert(AddrKey(a));
  bool full = false;
  for (const auto* list : {&g.Witnesses, &g.WitnessBackup}) {
    for (const auto& w : *list) {
      if (full) break;
      if (w && w->Addr && !seen.contains(AddrKey(*w->Addr))) addrs.push_back(*w->Addr);
      // The limit is held against the list's length, block witnesses included. The break leaves
      // only the inner loop, so full stays set to end the second list at its first entry.
      full = addrs.size() >= cfg::Witness_backup_reward_max;
    }
  }
  return CalculateWitnessRewards(total, voteTotal, addrs, witnessVotes);
}

// Pays everything at once: staged is false throughout, so the height passed along is an unused 0.
std::vector<Vout> BuildRewardVoutsV1(const TxEnv& env, const WitnessBigGroup& g, uint64_t total,
                                     uint64_t voteTotal) {
  std::vector<Vout> outs;
  const uint64_t roles = PayRoles(env, total, false, 0, outs);
  const uint64_t e = Share(total, 66, 10000);
  AddRemainder(outs, e, PayEqual(env, g, e, false, 0, outs));
  // With a total of 1000000 and every role paid, roles are 670000 and e is 6600, which leaves
  // 323400 for the votes.
  const uint64_t v = total - e - roles;
  AddRemainder(outs, v, PayVotes(env, g, v, voteTotal, false, 0, outs));
  return MergedVouts(std::move(outs));
}

// Differs from V1 in setting aside a community share c and in releasing all but the store role and
// c over time. It also changes the group, resetting the community votes' Scores.
std::vector<Vout> BuildRewardVouts_Bak(const TxEnv& env, const WitnessBigGroup& g, uint64_t total,
                                       uint64_t height) {
  std::vector<Vout> outs;
  const uint64_t roles = PayRoles(env, total, true, height, outs);
  const uint64_t e = Share(total, 66, 10000);
  AddRemainder(outs, e, PayEqual(env, g, e, true, height, outs));

  const uint64_t c = Share(total, 297, 1000);
  uint64_t voteSum = 0;
  for (const auto& w : g.Witnesses) {
    if (!w) continue;
    for (const auto& cv : w->CommunityVotes) {
      if (cv) voteSum += cv->Vote.load();
    }
  }
  // c is taken out before the vote share is paid: of 1000000 with every role paid, 297000, 6600
  // and 670000 go first and 26400 remains.
  const uint64_t v = total - c - e - roles;
  AddRemainder(outs, v, PayVotes(env, g, v, voteSum, true, height, outs));

  uint64_t paid = 0;
  if (voteSum) {
    for (const auto& w : g.Witnesses) {
      if (!w) continue;
      for (const auto& cv : w->CommunityVotes) {
        if (!cv) continue;
        // Reset ahead of the checks below, so entries that earn nothing are cleared too.
        cv->Scores.store(0);
        const uint64_t vote = cv->Vote.load();
        if (vote == 0 || !cv->Addr) continue;
        const uint64_t amount = Share(c, vote, voteSum);
        Pay(env, *cv->Addr, amount, false, height, outs);
        paid += amount;
      }
    }
  } else {
    // Without community votes there is no divisor, so c is split evenly among the witnesses
    // instead.
    for (const auto& w : g.Witnesses) {
      if (!w || !w->Addr) continue;
      for (const auto& cv : w->CommunityVotes) {
        if (cv) cv->Scores.store(0);
      }
      const uint64_t amount = c / g.Witnesses.size();
      Pay(env, *w->Addr, amount, false, height, outs);
      paid += amount;
    }
  }
  // Settles c for both branches, and must precede the merge, which may reorder or combine outputs.
  AddRemainder(outs, c, paid);
  return MergedVouts(std::move(outs));
}

}  // namespace wuzo_chain::mining
