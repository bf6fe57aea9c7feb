/*
 * Moves amounts that mature at one height into spendable balances. Unfrozen drives it:
 * unFrozenHeight pays out the frozen set, the locks of that height follow if the set could be
 * read, and revoked deposits come last. Both payouts read the current balances, add in memory,
 * write the sums back in one call and only then remove the height's records.
 */
#include "wuzo_chain/mining/accounting/balance_frozen.h"

#include <map>

#include "quellnet/engine/log.h"
#include "utils/bytes.h"
#include "wuzo_chain/db/db.h"
#include "wuzo_chain/mining/state/frozen_db_zset.h"
#include "wuzo_chain/mining/transaction/transaction_vote.h"

namespace wuzo_chain::mining {

namespace {

std::string AddrBytes(const AddressCoin& a) { return std::string(utils::Bytes2string(a.Bytes())); }

}  // namespace

bool unFrozenHeight(LevelDB& temp, uint64_t height) {
  auto items = GetFrozenHeightForAddrValue(temp, height);
  // A failed read returns before anything is changed, and Unfrozen then leaves the locks alone.
  if (!items) {
    if (auto* l = quellnet::engine::Log())
      l->Error("GetFrozenHeight error:%s", items.error().Text());
    return false;
  }
  std::vector<AddressCoin> addrs;
  addrs.reserve(items->size());
  for (const auto& it : *items) addrs.push_back(it.Addr);
  auto balances = db::GetNotSpendBalances(temp, addrs);
  std::map<std::string, uint64_t> next;
  // Relies on balances coming back in the order of addrs: a balance of 50 with a matured 20 is
  // stored as 70.
  for (size_t i = 0; i < items->size(); i++) {
    next[AddrBytes(addrs[i])] = balances[i].Value + (*items)[i].Value;
  }
  (void)db::SetNotSpendBalances(temp, next);

  std::vector<std::string> keys;
  for (const auto& it : *items) keys.push_back(AddrFrozenValueKey(it.Addr));
  auto stored = temp.MGet(keys);
  if (stored && stored->size() == keys.size()) {
    std::vector<db::leveldb::KVPair> totals;
    for (size_t i = 0; i < keys.size(); i++) {
      const auto& v = (*stored)[i];
      // A missing or too short record counts as a total of 0.
      uint64_t total = v && v->size() >= 8 ? utils::BytesToUint64(*v) : 0;
      uint64_t amount = (*items)[i].Value;
      // Unsigned subtraction would wrap, so a total of 30 less 50 becomes 0.
      total = total > amount ? total - amount : 0;
      totals.push_back({keys[i], utils::Uint64ToBytes(total)});
    }
    if (!totals.empty()) (void)temp.MSet(totals);
  }
  (void)RemoveFrozenHeightForAddrValue(temp, height, 0);
  return true;
}

void Unfrozen(const TxEnv& env, CacheTxLock& locks, uint64_t blockHeight, int64_t blockTime) {
  if (!env.LevelTempDB || !env.LevelDB) return;
  LevelDB& temp = *env.LevelTempDB;
  if (unFrozenHeight(temp, blockHeight)) locks.UnlockByHeight(env, blockHeight, blockTime);

  // Revocations are listed in the main store but credited in the temporary one, whether or not the
  // frozen set could be read.
  auto ids = GetRevokeDepositFrozenHashs(*env.LevelDB, blockHeight);
  if (!ids) return;
  std::map<std::string, uint64_t> credit;
  for (const auto& id : *ids) {
    auto rec = GetRevokeDepositFrozenInfo(*env.LevelDB, id);
    // A listed id without a readable record is skipped; the others are still credited.
    if (!rec) continue;
    const std::string& owner = rec->GetAddr();
    auto it = credit.find(owner);
    // The stored balance is loaded once per owner. With 10 stored and revocations of 5 and 7, the
    // entry goes 10, 15, 22; reloading it each time would lose the 5.
    if (it == credit.end()) {
      AddressCoin a(std::vector<uint8_t>(owner.begin(), owner.end()));
      it = credit.emplace(owner, db::GetNotSpendBalance(temp, a).second).first;
    }
    it->second += rec->Value;
  }
  (void)db::SetNotSpendBalances(temp, credit);
  RemoveRevokeDepositFrozen(*env.LevelDB, blockHeight, {});
}

}  // namespace wuzo_chain::mining
