/*
 * Turns a counted block into payouts. Labelled reward outputs first gather in per-address pools
 * held by the BalanceManager. A payout empties the witness and name pools, moving part of a
 * witness pool into community pools, and a later vote transaction empties the community pool it
 * names. Both paths build one list of entries, credit it with SaveRewardToAddr and store the same
 * list as an event. Divisions round down and the remainder goes to the payer, so a split does not
 * lose coins to rounding. The last functions compute the outputs of a new round and keep the
 * community markers, apart from the pools.
 */
#include "wuzo_chain/mining/accounting/reward.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <latch>

#include "quellnet/engine/log.h"
#include "utils/bytes.h"
#include "wuzo_chain/config/config.h"
#include "wuzo_chain/config/keys.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/db/db.h"
#include "wuzo_chain/mining/accounting/balance_manager.h"
#include "wuzo_chain/mining/accounting/count_balances.h"
#include "wuzo_chain/mining/block/block_store.h"
#include "wuzo_chain/mining/block/chain.h"
#include "wuzo_chain/mining/block/node_state.h"
#include "wuzo_chain/mining/state/key_mutex.h"
#include "wuzo_chain/mining/state/leveldb.h"
#include "wuzo_chain/mining/transaction/transaction_deposit.h"
#include "wuzo_chain/mining/transaction/transaction_revoke_vote.h"
#include "wuzo_chain/protos/tx_reward.rec.h"

namespace wuzo_chain::mining {

namespace cfg = wuzo_chain::config;

namespace {

// Shares are integers in units of 10^-8, so that no floating point enters a balance. 100 votes of
// 300 become 33,333,333, and the second division back by this unit rounds down again.
constexpr int64_t kShareUnit = 100'000'000;

// The raw address bytes, not the text form, key the pools and tallies. Sorting these keys
// therefore gives the order of the address bytes.
std::string KeyReward(const AddressCoin& a) { return std::string(utils::Bytes2string(a.Bytes())); }

AddressCoin AddrFromBytes(std::string_view bytes) {
  auto b = utils::String2bytes(bytes);
  return AddressCoin(std::vector<uint8_t>(b.begin(), b.end()));
}

// A map's entries in ascending order of their keys.
template <class V>
std::vector<std::pair<std::string, V>> Sorted(const SyncMap<std::string, V>& m) {
  // Working on a copy lets callers delete entries of m while they loop, as the payout does with
  // both of its pools.
  std::vector<std::pair<std::string, V>> out;
  m.Range([&](const std::string& k, const V& v) {
    out.emplace_back(k, v);
    return true;
  });
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

// An absent key counts as 0. The load and the store are two separate steps, so two additions to
// one key must not overlap, or one of them would be lost.
void AddToPool(SyncMap<std::string, BigInt>& pool, std::string_view key, const BigInt& reward) {
  std::string k(key);
  BigInt v = pool.Load(k).value_or(BigInt());
  pool.Store(k, v + reward);
}

// The community a vote-related transaction names, if any.
std::optional<AddressCoin> NamedCommunity(const TxEnv& env, BalanceManager& bm, TxItr& tx) {
  switch (tx.Class()) {
    case cfg::Wallet_tx_type_vote_in: {
      // Only a vote for a community pays that community. A vote-in of another type, such as a
      // community joining, names none.
      auto* v = dynamic_cast<Tx_vote_in*>(&tx);
      if (v && v->VoteType == VOTE_TYPE_vote) return v->Vote;
      return std::nullopt;
    }
    case cfg::Wallet_tx_type_vote_out: {
      auto* v = dynamic_cast<Tx_vote_out*>(&tx);
      if (!v) return std::nullopt;
      // A community that leaves is identified by the key of its first input, not by the Vote
      // field.
      if (v->VoteType == VOTE_TYPE_community && !tx.GetVin().empty()) {
        return tx.GetVin()[0].GetPukToAddr(env);
      }
      if (v->VoteType == VOTE_TYPE_vote) return v->Vote;
      return std::nullopt;
    }
    case cfg::Wallet_tx_type_voting_reward: {
      // The receiver of the first output is looked up as a community's deposit first and as a
      // voter's second. For a voter, the deposit's WitnessAddr is the community voted for.
      if (tx.GetVout().empty()) return std::nullopt;
      const AddressCoin& to = tx.GetVout()[0].Address;
      if (DepositInfoRef c = GetDepositCommunity(bm, to)) return c->SelfAddr;
      if (DepositInfoRef v = GetDepositVote(bm, to)) return v->WitnessAddr;
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

void distributeReward(CountEnv& c, const BlockHeadVO& bhvo) {
  if (!bhvo.BH || bhvo.BH->Height == 1) return;
  // This must be set before any payout, because SaveRewardToAddr reads it back to tell amounts
  // that are spendable now from those still frozen.
  c.balance->importBlockHeight = bhvo.BH->Height;
  auto start = c.clock.Now();
  // The witness part runs first, so a community pool it fills can be paid by a vote transaction in
  // the same block.
  distributeWitnessReward(c, bhvo);
  distributeCommunityAndLightReward(c, bhvo);
  if (auto* l = quellnet::engine::Log()) {
    std::chrono::duration<double, std::milli> spent = c.clock.Now() - start;
    l->Info("REWARD-DEBUG reward time spent:%s", fmt::format("{:.3f}ms", spent.count()));
  }
}

void distributeWitnessReward(CountEnv& c, const BlockHeadVO& bhvo) {
  if (!bhvo.BH) return;
  BalanceManager& bm = *c.balance;
  const BlockHead& bh = *bhvo.BH;
  // Without a set no outputs are pooled, but the payout further down still runs on what the pools
  // already hold.
  WitAndRoleRewardSet* set = c.state ? c.state->witAndRoleRewardSet.get() : nullptr;
  std::string rewardTxid;
  bool haveReward = false;
  // Several reward transactions would leave the hash of the last one as the event's id. The
  // outputs are still pooled once, since the set's entry is deleted after its first use.
  for (const auto& tx : bhvo.Txs) {
    if (tx->Class() != cfg::Wallet_tx_type_mining) continue;
    rewardTxid = tx->GetHash();
    haveReward = true;
    if (!set) continue;
    auto outs = set->Load(bh.Hash);
    if (!outs) continue;
    for (const Vout& v : *outs) {
      BigInt value = BigInt::FromUint64(v.Value);
      // Role names and witnesses wait in their pools for the next payout. An output with another
      // label is credited at once and gets no event of its own.
      if (cfg::IsRoleReward(v.AddrStr)) {
        saveCurrentNameNetRewardPool(bm, KeyReward(v.Address), value);
      } else if (v.AddrStr == "witness") {
        saveCurrentWitnessRewardPool(bm, KeyReward(v.Address), value);
      } else {
        SaveRewardToAddr(c, {AddrReward{v.Address, value, 4, false}});
      }
    }
    set->Delete(bh.Hash);
  }

  // Entries of blocks that were placed but will not be counted any more.
  if (set && c.env.LevelDB) {
    // The long chain is preferred to the manager's own chain. With neither, current is 0, no
    // height lies below it and nothing is swept.
    auto longChain = c.state->forks.GetLongChain();
    Chain* chain = longChain ? longChain.get() : bm.chain;
    uint64_t current = chain ? chain->GetCurrentBlock() : 0;
    set->Range([&](const std::string& hash, const std::vector<Vout>&) {
      auto head = LoadBlockHeadByHash(*c.env.LevelDB, hash);
      // An entry whose block head cannot be loaded is kept, as is one at the current height or
      // above.
      if (head && *head && (*head)->Height < current) set->Delete(hash);
      return true;
    });
  }

  // Pools keep growing until this passes. With an interval of 600 and a last payout at 700, block
  // 1299 returns here and block 1300 pays, provided it holds a reward transaction.
  if (!haveReward || bh.Height - bm.lastDistributeHeight.load() < cfg::Mining_Reward_Interval) {
    return;
  }

  std::vector<AddrReward> list;
  // Index in list of each community's pool entry; filled with the pool's final total below.
  std::vector<size_t> poolEntries;
  for (const auto& [wit, pool] : Sorted(bm.witnessRewardPool)) {
    auto [reward, shares] = CalculateWitnessRewardAndCommunityRewardPools(bm, wit, pool);
    // A reward of 0 gets no entry. The pool can be deleted next because the reward and the shares
    // together make up the whole pool.
    if (reward.Sign() > 0) list.push_back({AddrFromBytes(wit), reward, 1, false});
    bm.witnessRewardPool.Delete(wit);
    for (const auto& [community, amount] : shares) {
      saveCurrentCommunityRewardPool(bm, community, amount);
      // Indexes are kept rather than pointers, since list may reallocate as it grows. A community
      // backed by several witnesses gets one entry for each of them.
      poolEntries.push_back(list.size());
      list.push_back({AddrFromBytes(community), BigInt(), 2, true});
    }
  }
  // This runs after all witnesses are done, so that each entry shows the total including the
  // shares of witnesses visited later, plus anything left from earlier rounds.
  for (size_t i : poolEntries) {
    list[i].Value = bm.communityRewardPool.Load(KeyReward(list[i].Address)).value_or(BigInt());
  }
  for (const auto& [addr, pool] : Sorted(bm.nameNetRewardPool)) {
    if (pool.Sign() > 0) list.push_back({AddrFromBytes(addr), pool, 4, false});
    bm.nameNetRewardPool.Delete(addr);
  }
  // Moves even when the list is empty, so the next interval is counted from this block in either
  // case.
  bm.lastDistributeHeight = bh.Height;
  SaveRewardToAddr(c, list);
  AddCustomRewardTxEvent(c.env, rewardTxid, list);
}

// Transactions are handled in block order, and each payout is complete before the next one is
// looked at.
void distributeCommunityAndLightReward(CountEnv& c, const BlockHeadVO& bhvo) {
  BalanceManager& bm = *c.balance;
  for (const auto& tx : bhvo.Txs) {
    auto community = NamedCommunity(c.env, bm, *tx);
    if (!community) continue;
    std::string key = KeyReward(*community);
    auto [reward, lights] = CalculateCommunityRewardAndLightReward(bm, key);
    std::vector<AddrReward> list;
    if (reward.Sign() > 0) list.push_back({*community, reward, 2, false});
    for (const auto& [light, amount] : lights)
      list.push_back({AddrFromBytes(light), amount, 3, false});
    // With the pool gone, a second vote naming the community finds nothing more to pay.
    bm.communityRewardPool.Delete(key);
    // This entry records that the pool now stands at 0. It also makes the list non-empty, so an
    // event is stored even when nobody was paid.
    list.push_back({*community, BigInt(), 2, true});
    SaveRewardToAddr(c, list);
    AddCustomRewardTxEvent(c.env, tx->GetHash(), list);
  }
}

// The witness keeps the pool minus the shares. For a pool of 1000, a rate of 20, 300 votes and
// communities with 100 and 200 votes, 200 is passed on. The shares are 66 and 133, the 1 left by
// rounding returns, and the witness gets 801.
std::pair<BigInt, RewardShares> CalculateWitnessRewardAndCommunityRewardPools(
    BalanceManager& bm, std::string_view witAddr, const BigInt& pool) {
  std::string w(witAddr);
  // A witness without a rate (a first witness whose deposit came with block 1, say) passes
  // nothing on and keeps its pool: dropping it would take the pool's coins out of the supply.
  auto rate = bm.witnessRatio.Load(w);
  if (!rate) return {pool, {}};
  BigInt wv = BigInt::FromUint64(bm.witnessVote.Load(w).value_or(0));
  BigInt passed;
  // Without votes passed stays 0, and the whole pool goes back to the witness.
  if (wv.Sign() > 0) passed = BigInt::FloorQuo(pool * BigInt(*rate), BigInt(100));
  if (passed.Sign() == 0) return {pool, {}};
  auto communities = bm.witnessMapCommunitys.Load(w);
  if (!communities) return {pool, {}};

  // Dividing by the larger of the witness's own total and its communities' totals keeps the
  // shares within the passed part when the tallies disagree.
  std::vector<std::pair<std::string, BigInt>> votes;
  BigInt sum;
  for (const AddressCoin& c : *communities) {
    std::string k = KeyReward(c);
    uint64_t cv = bm.communityVote.Load(k).value_or(0);
    if (cv == 0) continue;
    votes.emplace_back(k, BigInt::FromUint64(cv));
    sum = sum + votes.back().second;
  }
  // With 100 votes for the witness but 100 and 200 for its communities, dividing by 100 would hand
  // out 200 and 400 from a passed part of 200. The sum of 300 keeps the shares at 66 and 133.
  BigInt divisor = std::max(wv, sum);
  // Starts as all of the passed part and shrinks with each share. What remains is the rounding
  // loss, plus the part for votes that no listed community holds.
  BigInt rest = passed;
  RewardShares shares;
  for (const auto& [k, cv] : votes) {
    BigInt share = BigInt::FloorQuo(cv * BigInt(kShareUnit), divisor);
    if (share.Sign() == 0) continue;
    BigInt amount = BigInt::FloorQuo(passed * share, BigInt(kShareUnit));
    if (amount.Sign() == 0) continue;
    rest = rest - amount;
    shares[k] = amount;
  }
  if (rest.Sign() < 0) rest = BigInt();
  return {pool - passed + rest, std::move(shares)};
}

std::pair<BigInt, RewardShares> CalculateCommunityRewardAndLightReward(
    BalanceManager& bm, std::string_view communityAddr) {
  std::string c(communityAddr);
  auto pool = bm.communityRewardPool.Load(c);
  if (!pool || pool->Sign() == 0) return {BigInt(), {}};
  // The same map holds the rates of witnesses and of communities, keyed by address. Rate, tally
  // and light list must all be present, otherwise nothing is paid out here.
  auto rate = bm.witnessRatio.Load(c);
  auto cvote = bm.communityVote.Load(c);
  auto lights = bm.communityMapLights.Load(c);
  if (!rate || !cvote || !lights) return {BigInt(), {}};
  BigInt passed = BigInt::FloorQuo(*pool * BigInt(*rate), BigInt(100));
  BigInt rest;
  RewardShares out;
  if (passed.Sign() > 0) {
    rest = passed;
    std::vector<std::pair<std::string, BigInt>> votes;
    BigInt sum;
    for (const AddressCoin& l : *lights) {
      std::string k = KeyReward(l);
      auto d = bm.depositVote.Load(k);
      // A light without a deposit entry is passed over. An entry holding a null record stays in
      // the list with 0 votes and gets no share.
      if (!d) continue;
      uint64_t v = *d ? static_cast<uint64_t>((*d)->Value) : 0;
      votes.emplace_back(k, BigInt::FromUint64(v));
      sum = sum + votes.back().second;
    }
    // The larger total guards the passed part as it does for witnesses. If both totals are 0, the
    // check in the loop avoids a division by zero and everything returns to the community.
    BigInt divisor = std::max(BigInt::FromUint64(*cvote), sum);
    for (const auto& [k, v] : votes) {
      BigInt d;
      if (divisor.Sign() > 0) d = BigInt::FloorQuo(v * BigInt(kShareUnit), divisor);
      BigInt amount;
      if (d.Sign() > 0) amount = BigInt::FloorQuo(passed * d, BigInt(kShareUnit));
      rest = rest - amount;
      if (amount.Sign() > 0) out[k] = amount;
    }
    if (rest.Sign() < 0) rest = BigInt();
  }
  return {*pool - passed + rest, std::move(out)};
}

void saveCurrentWitnessRewardPool(BalanceManager& bm, std::string_view key, const BigInt& reward) {
  AddToPool(bm.witnessRewardPool, key, reward);
}

void saveCurrentNameNetRewardPool(BalanceManager& bm, std::string_view key, const BigInt& reward) {
  AddToPool(bm.nameNetRewardPool, key, reward);
}

void saveCurrentCommunityRewardPool(BalanceManager& bm, std::string_view key,
                                    const BigInt& reward) {
  AddToPool(bm.communityRewardPool, key, reward);
}

// Works in two stages: tasks add up the credits per address, then this thread alone writes
// balances in address order. Without a LevelTempDB nothing changes, not even the running totals.
void SaveRewardToAddr(CountEnv& c, const std::vector<AddrReward>& rewards) {
  if (rewards.empty() || !c.env.LevelTempDB) return;
  BalanceManager& bm = *c.balance;
  std::vector<const AddrReward*> credits;
  for (const AddrReward& r : rewards) {
    if (!r.isPool) credits.push_back(&r);
  }

  SyncMap<std::string, BigInt> sums;
  KeyMutex<std::string> locks;
  std::atomic<size_t> next{0};
  auto work = [&] {
    // Tasks draw indexes from one shared counter, so each credit is taken exactly once however the
    // work spreads.
    for (size_t i; (i = next.fetch_add(1)) < credits.size();) {
      const AddrReward& r = *credits[i];
      std::string k = KeyReward(r.Address);
      // Load and store must happen as one step per address. Otherwise credits of 600 and 400 to
      // one address could leave only one of them in the sums.
      auto unlock = locks.Lock(k);
      bm.addrReward.Store(k, bm.addrReward.Load(k).value_or(BigInt()) + r.Value);
      sums.Store(k, sums.Load(k).value_or(BigInt()) + r.Value);
      unlock();
    }
  };
  // No more tasks than credits, and a CPUNUM below 1 counts as 1. With no credits the work runs
  // inline and ends at once.
  const size_t workers = std::min<size_t>(credits.size(), std::max(cfg::CPUNUM, 1));
  if (workers > 1) {
    // The tasks use locals of this function by reference, so it must not go on until all of them
    // have counted down.
    std::latch done(static_cast<std::ptrdiff_t>(workers));
    for (size_t w = 0; w < workers; w++) {
      auto task = [&](std::stop_token) {
        work();
        done.count_down();
      };
      // A task that could not be started runs here instead, since the latch would otherwise never
      // reach 0.
      if (!c.tasks.Start(task)) task({});
    }
    done.wait();
  } else {
    work();
  }

  uint64_t height = bm.importBlockHeight.load();
  std::map<std::string, uint64_t> balances;
  std::map<std::string, std::vector<FrozenValue>> frozen;
  LevelDB& temp = *c.env.LevelTempDB;
  for (const auto& [k, sum] : Sorted(sums)) {
    AddressCoin addr = AddrFromBytes(k);
    auto& list = frozen[k];
    // The release is worked out once per address, on the sum of its credits. Outputs due above the
    // current height go to the frozen list, the others to the balance.
    for (const Vout& out : LinearRelease180Day(c.env, addr, sum.Uint64(), height)) {
      if (out.FrozenHeight > height) {
        list.push_back(FrozenValue{k, static_cast<int64_t>(out.Value), out.FrozenHeight});
        continue;
      }
      auto it = balances.find(k);
      // The stored balance is read once per address. Further outputs add to the value in the map,
      // because the database does not have the earlier ones yet.
      if (it == balances.end()) {
        it = balances.emplace(k, db::GetNotSpendBalance(temp, addr).second).first;
      }
      it->second += out.Value;
    }
  }
  (void)db::SetNotSpendBalances(temp, balances);
  handleFrozenHeightBalance(temp, frozen);
}

void AddCustomRewardTxEvent(const TxEnv& env, std::string_view txid,
                            const std::vector<AddrReward>& rewards) {
  protos::CustomTxEvents rec;
  for (const AddrReward& r : rewards) {
    protos::CustomTxEvent e;
    e.Addr = r.Address.B58String();
    // Only the low 64 bits are recorded.
    e.Value = r.Value.Uint64();
    e.Type = r.Type;
    (r.isPool ? rec.RewardPools : rec.CustomTxEvents_).push_back(std::move(e));
  }
  if (rec.RewardPools.empty() && rec.CustomTxEvents_.empty()) return;
  rec.TxId = std::string(txid);
  auto bytes = rec.Marshal();
  if (!bytes || !env.LevelTempDB) return;
  std::string key(cfg::Address_history_custom_tx);
  key.append(txid);
  (void)env.LevelTempDB->Set(key, *bytes);
}

std::vector<Vout> CalculateWitnessRewards(uint64_t allReward, uint64_t allVote,
                                          const std::vector<AddressCoin>& witnesses,
                                          const std::map<std::string, uint64_t>& witVotes) {
  if (witnesses.empty()) return {};
  const BigInt R = BigInt::FromUint64(allReward);
  const BigInt V = BigInt::FromUint64(allVote);
  const BigInt n = BigInt::FromUint64(witnesses.size());
  const size_t k = witVotes.size();
  // D is the part split evenly and P the part split by vote. At a ratio of 30, a reward of 1000
  // gives D 300 and P 700.
  BigInt D = BigInt::FloorQuo(R * BigInt::FromUint64(cfg::Witness_Ave_Ratio), BigInt(100));
  BigInt P = R - D;
  BigInt E = BigInt::FloorQuo(D, n);
  BigInt even;
  if (V.Sign() == 0 && k > 0) even = BigInt::FloorQuo(P, BigInt::FromUint64(k));

  auto out = [](const BigInt& value, const AddressCoin& a) {
    Vout v;
    v.Value = value.Uint64();
    v.Address = a;
    return v;
  };
  std::vector<Vout> outs;
  BigInt used;
  // The first witness is left out here and paid last, from what the other shares leave, so
  // rounding does not change the total.
  for (size_t i = 1; i < witnesses.size(); i++) {
    BigInt reward = E;
    // The position in the list decides who shares in P, not membership of the map: indexes from k
    // on get only the even part. An address missing from the map counts as having 0 votes.
    if (i < k) {
      if (V.Sign() > 0) {
        auto it = witVotes.find(KeyReward(witnesses[i]));
        BigInt vote = BigInt::FromUint64(it == witVotes.end() ? 0 : it->second);
        BigInt ratio = calcWitnessVoteRatio(vote, V, BigInt::FromUint64(k));
        BigInt share = BigInt::FloorQuo(P * ratio, BigInt(kShareUnit));
        used = used + share;
        reward = reward + share;
      } else {
        reward = reward + even;
      }
    }
    outs.push_back(out(reward, witnesses[i]));
  }
  BigInt first = E + BigInt::FloorRem(D, n);
  if (V.Sign() > 0) {
    first = first + (P - used);
  } else if (k > 0) {
    first = first + even + BigInt::FloorRem(P, BigInt::FromUint64(k));
  } else {
    // Nobody to share the vote part with: it stays with the first witness.
    first = first + P;
  }
  outs.push_back(out(first, witnesses[0]));
  // A witness listed twice ends up with one output. If the merge fails, the result is empty.
  auto merged = MergeVouts(outs);
  return merged ? std::move(*merged) : std::vector<Vout>{};
}

BigInt calcWitnessVoteRatio(const BigInt& vote, const BigInt& totalVote, const BigInt& count) {
  const BigInt deposit = BigInt::FromUint64(cfg::Mining_deposit);
  // The deposit added to each vote needs count deposits in the divisor, so that the ratios of all
  // count witnesses add up to at most one unit.
  BigInt divisor = count * deposit + totalVote;
  if (divisor.Sign() == 0) return BigInt();
  return BigInt::FloorQuo((vote + deposit) * BigInt(kShareUnit), divisor);
}

// Transactions are read in order, so a community marked by an earlier one already collects from a
// reward output later in the same block.
void countCommunityVoteReward(const TxEnv& env, const BlockHeadVO& bhvo) {
  if (!env.LevelTempDB || !bhvo.BH) return;
  LevelDB& temp = *env.LevelTempDB;
  for (const auto& tx : bhvo.Txs) {
    uint64_t cls = tx->Class();
    if (cls == cfg::Wallet_tx_type_mining) {
      for (const Vout& v : tx->GetVout()) {
        if (!ExistCommunityAddr(temp, v.Address)) continue;
        uint64_t frozen = GetCommunityVoteRewardFrozen(temp, v.Address);
        SetCommunityVoteRewardFrozen(temp, v.Address, frozen + v.Value);
      }
      continue;
    }
    uint16_t voteType = 0;
    if (auto* in = dynamic_cast<Tx_vote_in*>(tx.get()); in && cls == cfg::Wallet_tx_type_vote_in) {
      voteType = in->VoteType;
    } else if (auto* rv = dynamic_cast<Tx_revoke_vote_in*>(tx.get());
               rv && cls == cfg::Wallet_tx_type_revoke_vote_out) {
      voteType = rv->VoteType;
    } else if (auto* out = dynamic_cast<Tx_vote_out*>(tx.get());
               out && cls == cfg::Wallet_tx_type_vote_out) {
      // Leaving removes the marker of the signing address. Its frozen reward is not touched here.
      if (out->VoteType == VOTE_TYPE_community && !tx->GetVin().empty()) {
        RemoveCommunityAddr(temp, tx->GetVin()[0].GetPukToAddr(env));
      }
      continue;
    }
    if (voteType != VOTE_TYPE_community || tx->GetVout().empty()) continue;
    // The joining community is the address of the first output.
    const AddressCoin& a = tx->GetVout()[0].Address;
    std::string key(cfg::DB_community_addr_hash);
    key.append(utils::Bytes2string(a.Bytes()));
    (void)temp.Set(key, bhvo.BH->Hash);
    SetCommunityAddr(temp, a);
    // A community that joins again keeps its frozen amount. Only a missing entry is created, at 0.
    if (!ExistCommunityVoteRewardFrozen(temp, a)) SetCommunityVoteRewardFrozen(temp, a, 0);
  }
}

}  // namespace wuzo_chain::mining
