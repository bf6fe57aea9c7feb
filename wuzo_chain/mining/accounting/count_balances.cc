#include "wuzo_chain/mining/accounting/count_balances.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <exception>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "quellnet/engine/log.h"
#include "utils/bytes.h"
#include "wuzo_chain/config/keys.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/db/db.h"
#include "wuzo_chain/mining/accounting/reward.h"
#include "wuzo_chain/mining/accounting/tx_history.h"
#include "wuzo_chain/mining/name/name.h"
#include "wuzo_chain/mining/state/leveldb.h"
#include "wuzo_chain/mining/transaction/signed_digest.h"
#include "wuzo_chain/mining/transaction/transaction_deposit.h"
#include "wuzo_chain/mining/transaction/transaction_multsign_addr.h"
#include "wuzo_chain/mining/transaction/transaction_multsign_name.h"
#include "wuzo_chain/protos/tx_multsign.rec.h"

namespace wuzo_chain::mining {

namespace cfg = wuzo_chain::config;

// Results arrive in no fixed order, so the sums are held wide and only a whole sum is checked:
// a check of the running sums would let the order of arrival decide whether a block counts.
void MergedChanges::AddTo(Heights& mine, uint64_t h, WideSum v) {
  auto it = std::lower_bound(mine.begin(), mine.end(), h,
                             [](const auto& e, uint64_t height) { return e.first < height; });
  if (it != mine.end() && it->first == h) {
    it->second += v;
  } else {
    mine.insert(it, {h, v});
  }
}

void MergedChanges::noteNonce(const std::string& addr, const BigInt& nonce) {
  auto [it, fresh] = nonces_.try_emplace(addr, nonce);
  if (!fresh && it->second < nonce) it->second = nonce;
}

void MergedChanges::Add(TxItemCountMap& r) { Add(r, std::span(this, 1)); }

void MergedChanges::Add(TxItemCountMap& r, std::span<MergedChanges> parts) {
  auto part = [&](const std::string& addr) -> MergedChanges& {
    if (parts.size() == 1) return parts[0];
    return parts[std::hash<std::string>()(addr) % parts.size()];
  };
  for (auto& [addr, heights] : r.AddItems) {
    Heights& mine = part(addr).wide_[addr];
    for (const auto& [h, v] : heights) AddTo(mine, h, v);
  }
  for (auto& [addr, nonce] : r.Nonce) part(addr).noteNonce(addr, nonce);
}

void MergedChanges::Merge(MergedChanges&& other) {
  for (auto& [addr, heights] : other.wide_) {
    auto [it, fresh] = wide_.try_emplace(addr);
    if (fresh) {
      it->second = std::move(heights);
      continue;
    }
    for (const auto& [h, v] : heights) AddTo(it->second, h, v);
  }
  for (auto& [addr, nonce] : other.nonces_) noteNonce(addr, nonce);
  other.wide_.clear();
  other.nonces_.clear();
}

namespace {

// The entries of m by key, for filling an ordered map from its end.
template <class M>
std::vector<typename M::value_type*> ByKey(M& m) {
  std::vector<typename M::value_type*> out;
  out.reserve(m.size());
  for (auto& e : m) out.push_back(&e);
  std::sort(out.begin(), out.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  return out;
}

}  // namespace

bool MergedChanges::Finish() {
  for (auto* e : ByKey(nonces_)) {
    const size_t before = nonces.size();
    auto it = nonces.try_emplace(nonces.end(), e->first, std::move(e->second));
    if (nonces.size() == before && it->second < e->second) it->second = std::move(e->second);
  }
  nonces_.clear();
  for (auto* e : ByKey(wide_)) {
    auto& mine = amounts.try_emplace(amounts.end(), e->first)->second;
    for (const auto& [h, sum] : e->second) {
      if (sum < INT64_MIN || sum > INT64_MAX) return false;
      mine.emplace_hint(mine.end(), h, static_cast<int64_t>(sum));
    }
  }
  wide_.clear();
  return true;
}

namespace {

// balance + change, false when the sum leaves the unsigned 64-bit range.
bool AddChange(uint64_t& balance, int64_t change) {
  if (change >= 0) return !__builtin_add_overflow(balance, static_cast<uint64_t>(change), &balance);
  uint64_t debit = static_cast<uint64_t>(-(change + 1)) + 1;
  if (debit > balance) return false;
  balance -= debit;
  return true;
}

// The cores this process may run on: a counting thread more than those only waits for one, and
// each costs a thread start.
size_t WorkerLimit() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

// Starting a task's thread costs more than counting a few hundred transactions, so each task
// takes at least this many.
constexpr size_t kTxsPerWorker = 256;

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return s;
}

AddressCoin FromKey(const std::string& k) {
  return AddressCoin(std::vector<uint8_t>(k.begin(), k.end()));
}

// A counted transaction's replay record, made on the worker that counts it: the digest costs an
// encoding and a hash, the stored record a store read, and both were serial once.
struct DigestRecord {
  bool ready = false;  // made; otherwise the record is made in the block's order
  bool keep = false;   // the transaction records one
  std::string key;
  uint64_t lock = 0;
  std::optional<uint64_t> stored;  // the record under the key before the block
};

DigestRecord MakeDigestRecord(const TxEnv& env, TxItr& tx) {
  DigestRecord d;
  d.ready = true;
  if (!env.LevelTempDB || tx.GetVin().empty() || tx.GetVin()[0].Nonce.Sign() == 0) return d;
  const AddressCoin& sender = tx.GetVin()[0].GetPukToAddr(env);
  const std::string digest = SignedDigestOf(tx);
  d.key = SignedDigestKey(sender, digest);
  d.lock = tx.GetLockHeight();
  d.stored = SignedDigestLock(*env.LevelTempDB, sender, digest);
  d.keep = true;
  return d;
}

// Pairs whose write the store refuses are written one at a time, so that each is refused alone
// as a write of its own would be and the rest still land.
void WriteEach(LevelDB& temp, const std::vector<db::leveldb::KVPair>& pairs) {
  if (!temp.MSet(pairs)) return;
  for (const auto& p : pairs) (void)temp.Set(p.Key, p.Value);
}

// Whether every record was made on the workers; otherwise the block's records are made in its
// order from the store.
bool AllMade(const std::vector<TxRef>& txs, const std::vector<DigestRecord>& records) {
  if (records.size() != txs.size()) return false;
  for (size_t i = 0; i < txs.size(); ++i) {
    if (txs[i] && !records[i].ready) return false;
  }
  return true;
}

// The records as SaveSignedDigestOfTx of each transaction in block order would leave them: a key
// met again in the block sees what its earlier transaction wrote.
void WriteDigestRecords(LevelDB& temp, std::vector<DigestRecord>& records) {
  std::vector<size_t> written;
  {
    std::unordered_map<std::string_view, std::optional<uint64_t>> now;
    now.reserve(records.size());
    for (size_t i = 0; i < records.size(); ++i) {
      DigestRecord& d = records[i];
      if (!d.keep) continue;
      auto [it, fresh] = now.try_emplace(d.key, d.stored);
      if (it->second && *it->second >= d.lock) continue;
      it->second = d.lock;
      written.push_back(i);
    }
  }
  std::vector<db::leveldb::KVPair> pairs;
  pairs.reserve(written.size());
  for (size_t i : written) {
    // As SaveSignedDigest stores the lock height.
    pairs.push_back({std::move(records[i].key), utils::Uint64ToBytes(records[i].lock)});
  }
  // In key order, which the store takes faster; a key written twice keeps its later lock.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.Key < b.Key; });
  WriteEach(temp, pairs);
}

void SaveNonces(LevelDB& temp, const std::map<std::string, BigInt>& nonces) {
  if (nonces.empty()) return;
  std::vector<db::leveldb::KVPair> pairs;
  pairs.reserve(nonces.size());
  for (const auto& [addr, nonce] : nonces) pairs.push_back(AddrNoncePair(FromKey(addr), nonce));
  if (!temp.MSet(pairs)) return;
  for (const auto& [addr, nonce] : nonces) {
    if (Error err = SetAddrNonce(temp, FromKey(addr), nonce)) {
      if (auto* l = quellnet::engine::Log()) l->Error("SetAddrNonce error:%s", err.Text());
    }
  }
}

}  // namespace

namespace {

// A share of the block's addresses: merged, checked and applied apart from the others.
struct Shard {
  MergedChanges merged;
  bool inRange = true;
  std::map<std::string, uint64_t> balances;  // the changed spendable balances
  std::map<std::string, std::vector<FrozenValue>> frozen;
};

// The shard's new balances and its amounts frozen until a later height; false when a balance
// would leave the 64-bit range.
bool Apply(const LevelDB& temp, uint64_t H, Shard& s) {
  std::vector<AddressCoin> addrs;
  addrs.reserve(s.merged.amounts.size());
  for (const auto& [k, _] : s.merged.amounts) addrs.push_back(FromKey(k));
  auto stored = db::GetNotSpendBalances(temp, addrs);
  size_t i = 0;
  for (const auto& [addr, heights] : s.merged.amounts) {
    uint64_t balance = stored[i++].Value;
    bool changed = false;
    for (const auto& [h, v] : heights) {
      if (H < h) {
        s.frozen[addr].push_back(FrozenValue{{}, v, h});
      } else if (v != 0) {
        if (!AddChange(balance, v)) return false;
        changed = true;
      }
    }
    if (changed) s.balances.emplace_hint(s.balances.end(), addr, balance);
  }
  return true;
}

}  // namespace

Error CountBalancesNew(CountEnv& c, BlockHeadVO& bhvo, CountTail* tail) {
  if (!bhvo.BH) return Error();
  const uint64_t H = bhvo.BH->Height;
  const size_t n = bhvo.Txs.size();
  const TxEnv& env = c.env;
  BalanceManager& bm = *c.balance;
  LevelDB* temp = env.LevelTempDB;

  const size_t workers =
      n == 0 ? 1 : std::min((n + kTxsPerWorker - 1) / kTxsPerWorker, WorkerLimit());
  // Runs f(0) on the calling thread and f(1) to f(workers - 1) on tasks; one that cannot start
  // (a closing node) runs here after.
  auto onEach = [&](auto&& f) {
    std::latch done(static_cast<std::ptrdiff_t>(workers - 1));
    std::vector<size_t> left;
    for (size_t w = 1; w < workers; w++) {
      if (!c.tasks.Start([&, w](std::stop_token) {
            f(w);
            done.count_down();
          })) {
        left.push_back(w);
        done.count_down();
      }
    }
    f(0);
    for (size_t w : left) f(w);
    done.wait();
  };

  std::vector<Shard> shards(workers);
  std::vector<DigestRecord> digests(n);
  if (n > 0) {
    // A pay's gas, written to the ring in block order once all are counted: the ring travels
    // in the snapshots, and the order in which workers happened to run must not decide it.
    std::vector<std::optional<uint64_t>> gases(n);
    // Each worker merges what it counts on its own, by shard; a shard's parts meet at the end.
    std::vector<std::vector<MergedChanges>> parts(workers);
    for (auto& p : parts) p.resize(workers);
    std::atomic<size_t> next{0};
    onEach([&](size_t w) {
      for (size_t i = next++; i < n; i = next++) {
        TxItr* tx = bhvo.Txs[i].get();
        if (!tx) continue;
        try {
          tx->BuildHash();
          if (tx->Class() == cfg::Wallet_tx_type_pay) gases[i] = tx->GetGas();
          TxItemCountMap r = tx->CountTxItemsNew(env, H);
          MergedChanges::Add(r, parts[w]);
        } catch (...) {
        }
        try {
          digests[i] = MakeDigestRecord(env, *tx);
        } catch (...) {
          digests[i] = DigestRecord();
        }
      }
    });

    std::vector<uint64_t> ring;
    ring.reserve(n);
    for (const auto& g : gases) {
      if (g) ring.push_back(*g);
    }
    countTxAveGas(bm, ring);

    onEach([&](size_t s) {
      Shard& mine = shards[s];
      for (auto& p : parts) mine.merged.Merge(std::move(p[s]));
      mine.inRange = mine.merged.Finish() && (!temp || Apply(*temp, H, mine));
    });
  }
  for (const Shard& s : shards) {
    if (!s.inRange) return ErrBalanceNegative;
  }
  if (!temp) return Error();

  Shard& all = shards[0];
  for (size_t s = 1; s < shards.size(); s++) {
    all.balances.merge(shards[s].balances);
    all.frozen.merge(shards[s].frozen);
    all.merged.nonces.merge(shards[s].merged.nonces);
  }
  if (!all.balances.empty()) (void)db::SetNotSpendBalances(*temp, all.balances);
  handleFrozenHeightBalance(*temp, all.frozen);

  SaveNonces(*temp, all.merged.nonces);
  // Without a record, the counted transaction resent with its sender's next nonce would pass.
  if (!AllMade(bhvo.Txs, digests)) {
    for (const TxRef& tx : bhvo.Txs) {
      if (tx) (void)SaveSignedDigestOfTx(env, *tx);
    }
  } else if (!tail) {
    WriteDigestRecords(*temp, digests);
  } else {
    // No later pass of the count reads them: they are written beside those passes, and the
    // block's merged changes are freed there too.
    tail->Run(c.tasks, [temp, records = std::move(digests), done = std::move(shards)]() mutable {
      WriteDigestRecords(*temp, records);
      done.clear();
    });
  }
  return Error();
}

void CountTail::Run(platform::clock::TaskStarter& tasks, std::function<void()> fn) {
  Wait();
  auto job = std::make_shared<std::function<void()>>(std::move(fn));
  auto made = std::make_shared<std::promise<void>>();
  made_ = made->get_future();
  if (!tasks.Start([job, made](std::stop_token) {
        (*job)();
        made->set_value();
      })) {
    (*job)();
    made->set_value();
  }
}

void CountTail::Wait() {
  if (made_.valid()) made_.get();
}

void countTxAveGas(BalanceManager& bm, uint64_t newGas) {
  countTxAveGas(bm, std::span<const uint64_t>(&newGas, 1));
}

void countTxAveGas(BalanceManager& bm, std::span<const uint64_t> gases) {
  if (gases.empty()) return;
  TxAveGas& r = bm.txAveGas;
  std::unique_lock lock(r.mux);
  for (uint64_t g : gases) {
    if (r.Index >= r.AllGas.size()) r.Index = 0;
    r.AllGas[r.Index] = g;
    r.Index++;
  }
}

void handleFrozenHeightBalance(LevelDB& temp,
                               const std::map<std::string, std::vector<FrozenValue>>& frozen) {
  if (frozen.empty()) return;
  std::vector<std::string> keys;
  std::map<uint64_t, std::vector<FrozenHeightValue>> byHeight;
  for (const auto& [addr, values] : frozen) {
    keys.push_back(AddrFrozenValueKey(FromKey(addr)));
    for (const FrozenValue& v : values) {
      if (v.FrozenHeight < cfg::Wallet_frozen_time_min) {
        byHeight[v.FrozenHeight].push_back({addr, static_cast<uint64_t>(v.Value)});
      }
    }
  }
  auto totals = getAddrFrozenValues(temp, keys);
  // Without the totals the per-height index is not filed either: its release would lower
  // totals that were never raised.
  if (totals.size() != keys.size()) return;
  std::vector<db::leveldb::KVPair> pairs;
  size_t i = 0;
  for (const auto& [addr, values] : frozen) {
    uint64_t total = totals[i];
    for (const FrozenValue& v : values) total += static_cast<uint64_t>(v.Value);
    pairs.push_back({keys[i], utils::Uint64ToBytes(total)});
    i++;
  }
  (void)temp.MSet(pairs);
  if (!byHeight.empty()) (void)AddFrozenHeightForAddrValues(temp, byHeight);
}

Error AddFrozenHeightForAddrValues(LevelDB& temp,
                                   const std::map<uint64_t, std::vector<FrozenHeightValue>>& h) {
  std::vector<db::leveldb::KFPair> reads;
  for (const auto& [height, values] : h) {
    db::leveldb::KFPair p;
    p.Key = std::string(cfg::DBKEY_hash_key_block_height) + utils::Uint64ToBytes(height);
    for (const auto& v : values) p.Fields.push_back(v.Addr);
    reads.push_back(std::move(p));
  }
  auto stored = temp.HKMget(reads);
  if (!stored) return stored.error();
  std::vector<db::leveldb::KFVPair> writes;
  size_t k = 0;
  for (const auto& [height, values] : h) {
    db::leveldb::KFVPair w;
    w.Key = reads[k].Key;
    // Two entries of one address under one height add up.
    std::map<std::string, uint64_t> sums;
    for (size_t j = 0; j < values.size(); j++) {
      const auto& old = (*stored)[k][j];
      auto [it, fresh] = sums.try_emplace(values[j].Addr, 0);
      if (fresh) it->second = old ? utils::BytesToUint64(*old) : 0;
      it->second += values[j].Value;
    }
    for (const auto& [addr, sum] : sums) w.Values.push_back({addr, utils::Uint64ToBytes(sum)});
    writes.push_back(std::move(w));
    k++;
  }
  return temp.HKMset(writes);
}

std::vector<uint64_t> getAddrFrozenValues(const LevelDB& temp,
                                          const std::vector<std::string>& keys) {
  auto got = temp.MGet(keys);
  if (!got) return {};
  std::vector<uint64_t> out;
  out.reserve(got->size());
  for (const auto& v : *got) out.push_back(v ? utils::BytesToUint64(*v) : 0);
  return out;
}

namespace {

// The name deposits of the balance manager: otherDeposit under class 5.
std::shared_ptr<OtherDeposit::Items> NameDeposits(BalanceManager& bm) {
  return bm.otherDeposit.byClass
      .LoadOrStore(cfg::Wallet_tx_type_account, std::make_shared<OtherDeposit::Items>())
      .first;
}

void SaveName(LevelDB& temp, const name::Nameinfo& n) {
  auto bytes = name::Proto(n);
  if (bytes) (void)temp.Set(std::string(cfg::Name) + n.Name, *bytes);
}

// Enters the name in the registry and the name deposits when this node takes part, else takes
// it out of both.
void Keep(CountEnv& c, const name::Nameinfo& n, bool own) {
  auto deposits = NameDeposits(*c.balance);
  if (own) {
    if (c.names) {
      c.names->AddName(n.Name, n.Owner, n.Txid, n.NetIds, n.AddrCoins, n.Height, n.NameOfValidity,
                       n.Deposit, n.IsMultName);
    }
    deposits->Store(n.Name, std::make_shared<TxItem>(TxItem{n.Owner, n.Deposit, {}, 0, 0}));
  } else {
    if (c.names) c.names->DelName(n.Name);
    deposits->Delete(n.Name);
  }
}

void CountMultName(CountEnv& c, Tx_Multsign_Name& tx, uint64_t H) {
  const TxEnv& env = c.env;
  LevelDB* temp = env.LevelTempDB;
  if (!temp || tx.GetVout().empty()) return;
  const Vout& out = tx.GetVout()[0];
  const AddressCoin& owner = out.Address;
  const std::string& n = tx.Account;
  switch (tx.NameActionType) {
    case 1: {
      name::Nameinfo info{n, owner, tx.GetHash(), tx.NetIds, tx.AddrCoins, H, 0, out.Value, true};
      Keep(c, info, IsMultAddrParter(env, owner));
      SaveName(*temp, info);
      break;
    }
    case 2: {
      auto info = name::FindNameToNet(*temp, n);
      if (!info) break;
      info->Owner = owner;
      if (env.LevelDB && ExistMultsignAddrSet(*env.LevelDB, owner)) {
        info->IsMultName = true;
        Keep(c, *info, IsMultAddrParter(env, owner));
      } else {
        info->IsMultName = false;
        auto* ks = env.Keystore();
        Keep(c, *info, ks && ks->FindAddress(owner).second);
      }
      SaveName(*temp, *info);
      break;
    }
    case 3:
    case 4: {
      auto info = name::FindNameToNet(*temp, n);
      if (!info) break;
      if (tx.NameActionType == 3) {
        info->Height = H;
      } else {
        info->NetIds = tx.NetIds;
        info->AddrCoins = tx.AddrCoins;
      }
      info->IsMultName = true;
      Keep(c, *info, IsMultAddrParter(env, info->Owner));
      SaveName(*temp, *info);
      break;
    }
    case 5: {
      if (auto info = name::FindNameToNet(*temp, n)) {
        uint64_t balance = db::GetNotSpendBalance(*temp, info->Owner).second;
        (void)db::SetNotSpendBalance(*temp, info->Owner, balance + info->Deposit);
      }
      if (c.names) c.names->DelName(n);
      NameDeposits(*c.balance)->Delete(n);
      (void)temp->Remove(std::string(cfg::Name) + n);
      break;
    }
    default:
      break;
  }
}

}  // namespace

void CountMultTx(CountEnv& c, BlockHeadVO& bhvo) {
  if (!bhvo.BH) return;
  LevelDB* main = c.env.LevelDB;
  auto dropRequest = [&](TxItr& tx) {
    if (main) (void)main->Remove(std::string(cfg::DBKEY_multsign_request_tx) + tx.GetHash());
  };
  for (const TxRef& tx : bhvo.Txs) {
    if (!tx) continue;
    switch (tx->Class()) {
      case cfg::Wallet_tx_type_multsign_addr:
        if (auto* m = dynamic_cast<Tx_Multsign_Addr*>(tx.get()); m && main) {
          SaveMultsignAddrSet(*main, m->ToSet());
        }
        break;
      case cfg::Wallet_tx_type_multsign_pay:
        tx->BuildHash();
        dropRequest(*tx);
        break;
      case cfg::Wallet_tx_type_multsign_name:
        tx->BuildHash();
        if (auto* m = dynamic_cast<Tx_Multsign_Name*>(tx.get())) {
          CountMultName(c, *m, bhvo.BH->Height);
        }
        dropRequest(*tx);
        break;
      default:
        break;
    }
  }
}

void countTxHistory(CountEnv& c, BlockHeadVO& bhvo) {
  if (!bhvo.BH) return;
  const uint64_t H = bhvo.BH->Height;
  uint64_t gas = 0;
  {
    // The node's own history takes each transaction from here rather than from the store, and
    // writes the block's entries at once.
    struct Counting {
      BalanceHistory* h;
      ~Counting() {
        if (!h) return;
        h->SetCounting(nullptr);
        (void)h->WriteHeld();
      }
    } counting{dynamic_cast<BalanceHistory*>(c.env.History)};
    if (counting.h) counting.h->HoldWrites();
    for (const TxRef& tx : bhvo.Txs) {
      if (!tx) continue;
      tx->BuildHash();
      if (counting.h) counting.h->SetCounting(tx);
      tx->CountTxHistory(c.env, H);
      gas += tx->GetGas();
    }
  }
  uint64_t reward = 0;
  if (c.env.Settings) reward = c.env.Settings->ClacRewardForBlockHeightFun.load()(H);
  const AddressCoin& witness = bhvo.BH->Witness;
  addMinerData(c, witness, gas + reward, bhvo.BH->Hash);
  if (H == 1) saveCurrentWitnessRewardPool(*c.balance, AddrKey(witness), BigInt(gas + reward));
}

void addMinerData(CountEnv& c, const AddressCoin& witness, uint64_t reward,
                  const std::string& hash) {
  std::string t = witness.B58String();
  c.balance->addBlockNum.Store(t, c.balance->addBlockNum.Load(t).value_or(0) + 1);
  c.balance->addBlockReward.Store(t, c.balance->addBlockReward.Load(t).value_or(0) + reward);
  (void)addMinerTxToDb(c, witness, hash);
}

Error addMinerTxToDb(CountEnv& c, const AddressCoin& inAddr, const std::string& blockHash) {
  std::string t = Lower(inAddr.B58String());
  uint64_t index = c.balance->blockIndex.Load(t).value_or(0) + 1;
  c.balance->blockIndex.Store(t, index);
  if (!c.env.LevelTempDB) return Error();
  auto r = c.env.LevelTempDB->HSet(std::string(cfg::Miner_history_tx) + "_" + t,
                                   utils::Uint64ToBytes(index), blockHash);
  return r ? Error() : r.error();
}

}  // namespace wuzo_chain::mining
