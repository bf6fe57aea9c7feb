/*
 * Keeps the witness candidates and takes back votes cast for communities, witnesses and light
 * nodes. CountWitness turns a block's deposit transactions into calls of addWitness and
 * DelWitness, which keep a candidate both in a list guarded by the lock and in a map keyed by
 * address bytes. The two hold the same object, so a vote count that DelVote lowers through the map
 * also shows in the list. Votes form two levels, voter to community and community to witness, and
 * DelVote carries a change at the lower level up to the witness. GetAddrState reads the result to
 * tell which role an address has.
 */
#include "wuzo_chain/mining/accounting/witness_backup.h"

#include <algorithm>
#include <mutex>

#include "keystore/adapter/crypto/crypto.h"
#include "utils/bytes.h"
#include "wuzo_chain/config/keys.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/mining/block/chain.h"
#include "wuzo_chain/mining/transaction/transaction_deposit.h"
#include "wuzo_chain/mining/transaction/transaction_revoke_deposit.h"

namespace wuzo_chain::mining {

namespace cfg = wuzo_chain::config;

namespace {

// The raw address bytes serve as the key of the maps here and, behind a prefix, of the store
// records, so no base58 text has to be built.
std::string KeyBackup(const AddressCoin& a) { return std::string(utils::Bytes2string(a.Bytes())); }

std::string Prefixed(std::string_view prefix, const AddressCoin& a) {
  std::string k(prefix);
  k.append(KeyBackup(a));
  return k;
}

// Removes the first entry of addr from the list under key, storing a new list so that a reader
// holding the old one keeps its entries.
void RemoveFromList(SyncMap<std::string, std::vector<VoteScoreRef>>& m, const std::string& key,
                    const AddressCoin& addr) {
  auto list = m.Load(key);
  // A key without a list stays absent, while removing the last entry leaves an empty list stored.
  if (!list) return;
  std::vector<VoteScoreRef> shorter = *list;
  auto it = std::find_if(shorter.begin(), shorter.end(),
                         [&](const VoteScoreRef& v) { return v && v->Addr && *v->Addr == addr; });
  if (it != shorter.end()) shorter.erase(it);
  m.Store(key, std::move(shorter));
}

}  // namespace

uint64_t WitnessBackup::GetBackupWitnessTotal() {
  std::shared_lock l(lock);
  return witnesses.size();
}

bool WitnessBackup::FindWitness(const AddressCoin& addr) const {
  return witnessesMap.Load(KeyBackup(addr)).has_value();
}

// Asks the list under the shared lock, where FindWitness asks the map.
bool WitnessBackup::haveWitness(const AddressCoin& addr) {
  std::shared_lock l(lock);
  return std::any_of(witnesses.begin(), witnesses.end(),
                     [&](const BackupWitnessRef& w) { return w->Addr && *w->Addr == addr; });
}

VoteScoreRef WitnessBackup::haveCommunityList(const AddressCoin& addr) const {
  return VoteCommunityList.Load(KeyBackup(addr)).value_or(nullptr);
}

// None means that no list is stored for the address; a list whose votes were all removed comes
// back empty instead.
std::optional<std::vector<VoteScoreRef>> WitnessBackup::haveVote(const AddressCoin& addr) const {
  return Vote.Load(KeyBackup(addr));
}

VoteScoreRef WitnessBackup::haveVoteList(const AddressCoin& addr) const {
  return VoteList.Load(KeyBackup(addr)).value_or(nullptr);
}

VoteScoreRef WitnessBackup::haveLight(const AddressCoin& addr) const {
  return LightNode.Load(KeyBackup(addr)).value_or(nullptr);
}

void WitnessBackup::CountWitness(const TxEnv& env, const std::vector<TxRef>& txs) {
  // A deposit or its revoke registers the candidate of its key, names it and sets the rate of
  // its output address.
  auto deposit = [&](TxItr& tx, const std::string& puk, uint16_t rate) {
    if (tx.GetVout().empty()) return;
    const Vout& out = tx.GetVout()[0];
    // For a candidate already known this changes nothing, so a repeated deposit keeps the first
    // score while the name and rate below are still replaced.
    addWitness(env, puk, out.Value);
    std::string payload = tx.GetPayload();
    // An empty payload leaves a name stored earlier in place.
    if (!payload.empty() && env.LevelTempDB) {
      AddressCoin addr =
          keystore::adapter::crypto::BuildAddr(env.AddrPre(), utils::String2bytes(puk));
      (void)env.LevelTempDB->Set(Prefixed(cfg::WitnessAddr, addr), payload);
    }
    if (chain && chain->Balance) chain->Balance->witnessRatio.Store(KeyBackup(out.Address), rate);
  };
  // Order matters: a deposit followed by a withdrawal of the same address leaves no candidate, the
  // reverse leaves one.
  for (const auto& tx : txs) {
    if (!tx) continue;
    switch (tx->Class()) {
      case cfg::Wallet_tx_type_deposit_in:
        if (auto* d = dynamic_cast<Tx_deposit_in*>(tx.get())) deposit(*d, d->Puk, d->Rate);
        break;
      case cfg::Wallet_tx_type_revoke_deposit_out:
        if (auto* r = dynamic_cast<Tx_revoke_deposit_out*>(tx.get())) {
          deposit(*r, r->Puk, r->Rate);
        }
        break;
      case cfg::Wallet_tx_type_deposit_out: {
        // The candidate's address comes from the key of the first input, so a withdrawal without
        // inputs names nobody.
        if (tx->GetVin().empty()) break;
        AddressCoin addr = tx->GetVin()[0].GetPukToAddr(env);
        DelWitness(addr);
        DelBlackList(addr);
        if (env.LevelTempDB) (void)env.LevelTempDB->Remove(Prefixed(cfg::WitnessAddr, addr));
        break;
      }
      default:
        break;
    }
  }
}

void WitnessBackup::addWitness(const TxEnv& env, std::string_view puk, uint64_t score) {
  AddressCoin addr = keystore::adapter::crypto::BuildAddr(env.AddrPre(), utils::String2bytes(puk));
  std::string key = KeyBackup(addr);
  if (witnessesMap.Load(key)) return;
  auto w = std::make_shared<BackupWitness>();
  w->Addr = std::make_shared<AddressCoin>(addr);
  w->Puk = std::string(puk);
  w->Score = score;
  // A new candidate starts with the votes the balance already records for it, or 0 when there is
  // no chain or balance to ask.
  w->VoteNum = chain && chain->Balance ? GetWitnessVote(*chain->Balance, addr) : 0;
  {
    std::unique_lock l(lock);
    witnesses.push_back(w);
  }
  witnessesMap.Store(key, w);
}

void WitnessBackup::DelWitness(const AddressCoin& addr) {
  {
    std::unique_lock l(lock);
    auto it = std::find_if(witnesses.begin(), witnesses.end(),
                           [&](const BackupWitnessRef& w) { return w->Addr && *w->Addr == addr; });
    if (it != witnesses.end()) witnesses.erase(it);
  }
  witnessesMap.Delete(KeyBackup(addr));
}

void WitnessBackup::DelBlackList(const AddressCoin& addr) { Blacklist.Delete(KeyBackup(addr)); }

void WitnessBackup::DelVote(const TxEnv& env, uint16_t voteType, const AddressCoin& witnessAddr,
                            const AddressCoin& voteAddr, uint64_t score) {
  auto lowerVoteNum = [&](const AddressCoin& w, uint64_t by) {
    if (auto cand = witnessesMap.Load(KeyBackup(w))) (*cand)->VoteNum -= by;
  };
  const std::string voteKey = KeyBackup(voteAddr);
  const std::string witnessKey = KeyBackup(witnessAddr);
  switch (voteType) {
    case VOTE_TYPE_community: {
      auto community = VoteCommunityList.Load(voteKey);
      if (!community) return;
      // A partial withdrawal ends here: the community keeps its place and its voters still count
      // for the witness.
      if (((*community)->Scores -= score) != 0) return;
      if (auto votes = Vote.Load(voteKey)) {
        uint64_t sum = 0;
        // The witness loses all that the community's voters gave it: with voters of 30 and 20 its
        // count drops by 50. The voters' own list stays stored.
        for (const auto& v : *votes) sum += v->Scores;
        lowerVoteNum(witnessAddr, sum);
      }
      if (env.LevelTempDB) {
        (void)env.LevelTempDB->Remove(Prefixed(cfg::DB_community_addr_hash, voteAddr));
      }
      VoteCommunityList.Delete(voteKey);
      RemoveFromList(VoteCommunity, witnessKey, voteAddr);
      return;
    }
    case VOTE_TYPE_vote: {
      auto voter = VoteList.Load(voteKey);
      if (!voter) return;
      uint64_t left = ((*voter)->Scores -= score);
      // Here witnessAddr is the community voted for. If a voter of 30 takes back 10, the voter
      // keeps 20, and the community's votes and its witness's count each fall by 10. Once the
      // community is gone its voters' sum has already left the witness, so finding no entry here
      // avoids subtracting it twice.
      if (auto community = VoteCommunityList.Load(witnessKey)) {
        (*community)->Vote -= score;
        if ((*community)->Witness) lowerVoteNum(*(*community)->Witness, score);
      }
      if (left != 0) return;
      VoteList.Delete(voteKey);
      RemoveFromList(Vote, witnessKey, voteAddr);
      return;
    }
    case VOTE_TYPE_light: {
      auto light = LightNode.Load(voteKey);
      if (!light) return;
      if (((*light)->Scores -= score) == 0) LightNode.Delete(voteKey);
      return;
    }
    default:
      return;
  }
}

// Gives 1 for a witness candidate, 2 for a community deposit, 3 for a light deposit and 4 for none
// of these. The first match wins, so a candidate that also has a light deposit gives 1; without
// the temporary store the answer is 1 or 4.
int GetAddrState(const Chain& chain, const TxEnv& env, const AddressCoin& addr) {
  if (chain.WitnessBackup && chain.WitnessBackup->FindWitness(addr)) return 1;
  if (env.LevelTempDB) {
    if (GetDepositCommunityAddr(*env.LevelTempDB, addr) > 0) return 2;
    if (GetDepositLightAddr(*env.LevelTempDB, addr) > 0) return 3;
  }
  return 4;
}

}  // namespace wuzo_chain::mining
