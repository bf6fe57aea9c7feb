/*
 * Turns a block's deposit, vote, withdrawal and revoke transactions into changes of the balance
 * manager's role maps and tallies, with matching keys in the temp store. Each transaction goes in
 * block order through a Pass, which reads its first output and picks a handler by class. Votes
 * climb two levels: a light's vote moves its community's tally, and the community's deposit names
 * the witness whose tally moves with it. A withdrawal whose coins are still frozen leaves a record
 * in the main store, from which a later revoke takes the value to restore.
 */
#include "wuzo_chain/mining/accounting/count_deposit_vote.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "utils/bytes.h"
#include "wuzo_chain/config/keys.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/db/db.h"
#include "wuzo_chain/mining/accounting/witness_backup.h"
#include "wuzo_chain/mining/state/leveldb.h"
#include "wuzo_chain/mining/transaction/transaction_controller.h"
#include "wuzo_chain/mining/transaction/transaction_deposit.h"
#include "wuzo_chain/mining/transaction/transaction_revoke_deposit.h"
#include "wuzo_chain/mining/transaction/transaction_revoke_vote.h"
#include "wuzo_chain/mining/transaction/transaction_vote.h"

namespace wuzo_chain::mining {

namespace cfg = wuzo_chain::config;

namespace {

using Lists = SyncMap<std::string, std::vector<AddressCoin>>;
using Tallies = SyncMap<std::string, uint64_t>;

// Loads a copy, changes it and stores it back, so changes to one key have to come one after
// another. An address added twice is listed twice, and Remove then takes out both.
void Append(Lists& m, const AddressCoin& key, const AddressCoin& v) {
  std::vector<AddressCoin> list = m.Load(AddrKey(key)).value_or(std::vector<AddressCoin>{});
  list.push_back(v);
  m.Store(AddrKey(key), std::move(list));
}

void Remove(Lists& m, const AddressCoin& key, const AddressCoin& v) {
  auto list = m.Load(AddrKey(key));
  if (!list) return;
  std::erase(*list, v);
  m.Store(AddrKey(key), std::move(*list));
}

// The new tally, or none when a tally that does not exist was to be lowered.
std::optional<uint64_t> Update(Tallies& m, const AddressCoin& addr, uint64_t amount, bool add) {
  auto old = m.Load(AddrKey(addr));
  // Raising starts an absent tally at 0. The empty result for lowering one tells updateWitnessVote
  // to leave the candidates as they are.
  if (!old && !add) return std::nullopt;
  uint64_t t = old.value_or(0);
  // The unsigned difference would wrap, so it is taken only when it is positive: 8 less 5 gives 3,
  // 5 less 8 gives 0.
  uint64_t next = add ? t + amount : (t > amount ? t - amount : 0);
  m.Store(AddrKey(addr), next);
  return next;
}

// Builds a new record each time; storing it replaces the key's earlier record instead of altering
// it.
DepositInfoRef NewDeposit(const AddressCoin& witness, const AddressCoin& self, uint64_t value,
                          std::string name, uint64_t height) {
  auto d = std::make_shared<DepositInfo>();
  d->WitnessAddr = witness;
  d->SelfAddr = self;
  d->Value = value;
  d->Name = std::move(name);
  d->Height = height;
  return d;
}

// An absent key and a stored null both come back as null, so callers need one test.
DepositInfoRef FindDeposit(const SyncMap<std::string, DepositInfoRef>& m, const AddressCoin& a) {
  auto v = m.Load(AddrKey(a));
  return v ? *v : nullptr;
}

// What a deposit or vote transaction gives the pass: its first output's address, value and
// frozen height, the block height and the payload as text.
struct Item {
  AddressCoin A;
  uint64_t V = 0;
  uint64_t F = 0;
  uint64_t H = 0;
  std::string payload;
};

// Carries one block's height through its transactions. It keeps references to the environment and
// its balance manager, so both must exist and outlive it.
class Pass {
 public:
  Pass(CountEnv& c, uint64_t height) : c_(c), bm_(*c.balance), h_(height) {}

  void Run(TxItr& tx) {
    // The hash comes first because the handlers use it to file revoke records and to look up the
    // block hash.
    tx.BuildHash();
    // A class for which the registry yields a controller is left out of this pass.
    if (GetTransactionCtrl(tx.Class(), c_.env.Registry)) return;
    uint64_t cls = tx.Class();
    switch (cls) {
      case cfg::Wallet_tx_type_deposit_in:
      case cfg::Wallet_tx_type_deposit_out:
      case cfg::Wallet_tx_type_vote_in:
      case cfg::Wallet_tx_type_vote_out:
      case cfg::Wallet_tx_type_revoke_deposit_out:
      case cfg::Wallet_tx_type_revoke_vote_out:
        break;
      default:
        return;
    }
    // Checked before a block is accepted; one without an output has nothing to count.
    if (tx.GetVout().empty()) return;
    Vout& out = tx.GetVout()[0];
    Item it{out.Address, out.Value, out.FrozenHeight, h_, tx.GetPayload()};
    switch (cls) {
      case cfg::Wallet_tx_type_deposit_in:
        WitnessIn(out, it, it.V);
        break;
      case cfg::Wallet_tx_type_deposit_out:
        WitnessOut(tx, out, it);
        break;
      case cfg::Wallet_tx_type_vote_in:
        if (auto* v = dynamic_cast<Tx_vote_in*>(&tx)) {
          // Stored before the vote type is looked at, so even a type that VoteIn ignores moves
          // this height.
          bm_.lastVoteOp.Store(AddrKey(it.A), h_);
          VoteIn(tx, it, v->VoteType, v->Vote, v->Rate, it.V);
        }
        break;
      case cfg::Wallet_tx_type_vote_out:
        if (auto* v = dynamic_cast<Tx_vote_out*>(&tx)) VoteOut(tx, it, v->VoteType);
        break;
      case cfg::Wallet_tx_type_revoke_deposit_out:
        if (auto* r = dynamic_cast<Tx_revoke_deposit_out*>(&tx)) {
          // The value comes from the withdrawal's record, not from the revoke's own output.
          // Without a record the deposit is not restored.
          auto rec = Consume(r->RevokeId);
          if (rec) WitnessIn(out, it, rec->Value);
        }
        break;
      case cfg::Wallet_tx_type_revoke_vote_out:
        if (auto* r = dynamic_cast<Tx_revoke_vote_in*>(&tx)) {
          auto rec = Consume(r->RevokeId);
          // Leaving here, before lastVoteOp is stored, means a revoke without a record changes
          // neither the votes nor that height.
          if (!rec) break;
          bm_.lastVoteOp.Store(AddrKey(it.A), h_);
          VoteIn(tx, it, r->VoteType, r->Vote, r->Rate, rec->Value);
        }
        break;
    }
  }

 private:
  LevelDB* temp() { return c_.env.LevelTempDB; }
  LevelDB* main() { return c_.env.LevelDB; }

  // Reads a withdrawal's record and removes it, returning what was read. The read has to come
  // first, as it supplies the frozen height for the removal; the id stands in when the record
  // holds no hash.
  std::optional<protos::RevokeDepositInfo> Consume(const std::string& id) {
    if (!main()) return std::nullopt;
    auto rec = GetRevokeDepositFrozenInfo(*main(), id);
    if (!rec) return std::nullopt;
    RemoveRevokeDepositFrozen(*main(), rec->FrozenHeight,
                              std::vector<std::string>{rec->Hash.value_or(id)});
    return rec;
  }

  // Serves new deposits and revoked withdrawals alike, which differ in where the value comes from.
  // An output belonging to this node also sets its own witness entry.
  void WitnessIn(Vout& out, const Item& it, uint64_t value) {
    if (temp()) (void)SetDepositWitnessAddr(*temp(), it.A, value);
    bm_.depositWitness.Store(AddrKey(it.A), NewDeposit({}, it.A, value, it.payload, h_));
    if (out.CheckIsSelf(c_.env)) {
      bm_.nodeWitness = std::make_shared<TxItem>(TxItem{it.A, value, it.payload, 0, 0});
      // Either flag is enough to mark the node as mining; with neither set, AlreadyMining keeps
      // its value.
      if (auto* s = c_.env.Settings) {
        if (s->InitNode.load()) s->AlreadyMining = true;
        if (s->SubmitDepositin.load()) s->AlreadyMining = true;
      }
    }
  }

  void WitnessOut(TxItr& tx, Vout& out, const Item& it) {
    if (temp()) (void)RemoveDepositWitnessAddr(*temp(), it.A);
    // Looked up before the delete below, since the revoke record needs the deposit's name.
    auto dep = FindDeposit(bm_.depositWitness, it.A);
    // Coins are still frozen while the block height is below the frozen height: at height 100, 150
    // leaves a record, and 100 does not. A withdrawal without a known deposit leaves none either.
    if (it.H < it.F && dep) {
      SaveRevoke(tx, dep->Name, bm_.witnessRatio.Load(AddrKey(it.A)).value_or(0), it.F);
    }
    bm_.depositWitness.Delete(AddrKey(it.A));
    if (out.CheckIsSelf(c_.env)) bm_.nodeWitness = nullptr;
  }

  void SaveRevoke(TxItr& tx, const std::string& name, uint16_t rate, uint64_t frozen) {
    if (!main()) return;
    SaveRevokeDepositFrozenInfo(*main(), tx, name, rate);
    SaveRevokeDepositFrozenHashs(*main(), frozen, tx.GetHash());
  }

  // A community without a deposit names no witness, so the change stays in the community's tally
  // alone. VoteIn passes the whole tally on once the community registers.
  void AddToWitnessOf(const AddressCoin& community, uint64_t v, bool add) {
    if (auto cm = FindDeposit(bm_.depositCommunity, community)) {
      updateWitnessVote(bm_, cm->WitnessAddr, v, add);
    }
  }

  // The address t is the witness a community joins or the community a light votes for; a light's
  // own deposit does not use it. The rate matters to communities alone.
  void VoteIn(TxItr& tx, const Item& it, uint16_t type, const AddressCoin& t, uint16_t rate,
              uint64_t v) {
    const AddressCoin& a = it.A;
    switch (type) {
      case VOTE_TYPE_community: {
        if (temp()) (void)SetDepositCommunityAddr(*temp(), a, v);
        bm_.witnessRatio.Store(AddrKey(a), rate);
        bm_.depositCommunity.Store(AddrKey(a), NewDeposit(t, a, v, it.payload, h_));
        setWitnessMapCommunitys(bm_, t, a);
        if (temp()) {
          auto blockHash = db::GetTxToBlockHash(*temp(), tx.GetHash());
          // The key is written only when the lookup succeeds and gives a hash.
          if (blockHash && *blockHash) {
            (void)temp()->Set(std::string(cfg::DB_community_addr_hash) + AddrKey(a), **blockHash);
          }
        }
        // A community's tally outlives its withdrawal. With 30 votes, leaving takes 30 off the old
        // witness and keeps the tally at 30, and registering again brings those 30 to the new
        // witness.
        if (uint64_t votes = GetCommunityVote(bm_, a); votes != 0) {
          updateWitnessVote(bm_, t, votes, true);
        }
        break;
      }
      case VOTE_TYPE_vote: {
        // A light that already has a vote record gets it raised in place, without being appended
        // to the community's list a second time.
        if (auto r = FindDeposit(bm_.depositVote, a)) {
          // fetch_add returns the value before the addition, so v is added again to get the new
          // holding: 10 held and 5 more give 15.
          uint64_t held = r->Value.fetch_add(v) + v;
          updateCommunityVote(bm_, t, v, true);
          AddToWitnessOf(t, v, true);
          if (temp()) (void)SetDepositLightVoteValue(*temp(), r->SelfAddr, r->WitnessAddr, held);
        } else {
          auto light = FindDeposit(bm_.depositLight, a);
          bm_.depositVote.Store(AddrKey(a), NewDeposit(t, a, v, light ? light->Name : "", h_));
          setCommunityMapLights(bm_, t, a);
          updateCommunityVote(bm_, t, v, true);
          AddToWitnessOf(t, v, true);
          if (temp()) (void)SetDepositLightVoteValue(*temp(), a, t, v);
        }
        break;
      }
      case VOTE_TYPE_light:
        if (temp()) (void)SetDepositLightAddr(*temp(), a, v);
        bm_.depositLight.Store(AddrKey(a), NewDeposit({}, a, v, it.payload, h_));
        break;
      default:
        break;
    }
  }

  void VoteOut(TxItr& tx, const Item& it, uint16_t type) {
    const AddressCoin& a = it.A;
    bm_.lastVoteOp.Store(AddrKey(a), h_);
    std::string name;
    uint16_t rate = 0;
    switch (type) {
      case VOTE_TYPE_community: {
        // Rate, name and witness are all read before the deletes below, because the revoke record
        // and the witness tally still need them.
        rate = bm_.witnessRatio.Load(AddrKey(a)).value_or(0);
        if (auto cm = FindDeposit(bm_.depositCommunity, a)) {
          name = cm->Name;
          removeWitnessMapCommunitys(bm_, cm->WitnessAddr, a);
          if (auto votes = bm_.communityVote.Load(AddrKey(a))) {
            updateWitnessVote(bm_, cm->WitnessAddr, *votes, false);
          }
        }
        if (temp()) (void)RemoveDepositCommunityAddr(*temp(), a);
        bm_.depositCommunity.Delete(AddrKey(a));
        bm_.witnessRatio.Delete(AddrKey(a));
        break;
      }
      case VOTE_TYPE_vote: {
        if (auto r = FindDeposit(bm_.depositVote, a)) {
          name = r->Name;
          uint64_t before = r->Value.load();
          // Taking 4 from 10 leaves 6 and keeps the record. Taking 10 leaves 0, which drops the
          // record and the light's entry in the community's list.
          uint64_t left = before > it.V ? before - it.V : 0;
          r->Value = left;
          if (left == 0) {
            // The local reference keeps the record alive after this, so its addresses can still be
            // read below.
            bm_.depositVote.Delete(AddrKey(a));
            removeCommunityMapLights(bm_, r->WitnessAddr, r->SelfAddr);
          }
          updateCommunityVote(bm_, r->WitnessAddr, it.V, false);
          AddToWitnessOf(r->WitnessAddr, it.V, false);
          if (temp()) (void)SetDepositLightVoteValue(*temp(), r->SelfAddr, r->WitnessAddr, left);
        }
        break;
      }
      case VOTE_TYPE_light: {
        if (temp()) (void)RemoveDepositLightAddr(*temp(), a);
        if (auto light = FindDeposit(bm_.depositLight, a)) name = light->Name;
        bm_.depositLight.Delete(AddrKey(a));
        break;
      }
      default:
        break;
    }
    // Shared by the vote types. When no role record was found, the name saved is empty.
    if (it.H < it.F) SaveRevoke(tx, name, rate, it.F);
  }

  CountEnv& c_;
  BalanceManager& bm_;
  const uint64_t h_;
};

}  // namespace

// A block without a head has no height to count at and is passed over whole; null transactions are
// skipped one by one.
void countDepositAndVote(CountEnv& c, BlockHeadVO& bhvo) {
  if (!bhvo.BH) return;
  Pass pass(c, bhvo.BH->Height);
  for (const TxRef& tx : bhvo.Txs) {
    if (tx) pass.Run(*tx);
  }
}

void setWitnessMapCommunitys(BalanceManager& bm, const AddressCoin& witness,
                             const AddressCoin& community) {
  Append(bm.witnessMapCommunitys, witness, community);
}
void removeWitnessMapCommunitys(BalanceManager& bm, const AddressCoin& witness,
                                const AddressCoin& community) {
  Remove(bm.witnessMapCommunitys, witness, community);
}
void setCommunityMapLights(BalanceManager& bm, const AddressCoin& community,
                           const AddressCoin& light) {
  Append(bm.communityMapLights, community, light);
}
void removeCommunityMapLights(BalanceManager& bm, const AddressCoin& community,
                              const AddressCoin& light) {
  Remove(bm.communityMapLights, community, light);
}

void updateCommunityVote(BalanceManager& bm, const AddressCoin& community, uint64_t amount,
                         bool add) {
  (void)Update(bm.communityVote, community, amount, add);
}

void updateWitnessVote(BalanceManager& bm, const AddressCoin& witness, uint64_t amount, bool add) {
  // The tally moves before the lock is taken, which covers the candidate set alone.
  auto total = Update(bm.witnessVote, witness, amount, add);
  if (!total || !bm.witnessBackup) return;
  WitnessBackup& wb = *bm.witnessBackup;
  std::unique_lock lock(wb.lock);
  // The candidate is set both in the map and in the list. Each gets the new total, not the
  // difference, so reaching the same object by both ways does no harm.
  if (auto w = wb.witnessesMap.Load(AddrKey(witness)); w && *w) (*w)->VoteNum = *total;
  for (const auto& w : wb.witnesses) {
    if (w && w->Addr && *w->Addr == witness) {
      w->VoteNum = *total;
      break;
    }
  }
}

uint16_t GetDepositRate(BalanceManager& bm, const AddressCoin& addr) {
  return bm.witnessRatio.Load(AddrKey(addr)).value_or(0);
}
uint64_t GetCommunityVote(BalanceManager& bm, const AddressCoin& addr) {
  return bm.communityVote.Load(AddrKey(addr)).value_or(0);
}
uint64_t GetLastVoteOp(BalanceManager& bm, const AddressCoin& addr) {
  return bm.lastVoteOp.Load(AddrKey(addr)).value_or(0);
}
platform::bigint::BigInt GetAddrReward(BalanceManager& bm, const AddressCoin& addr) {
  return bm.addrReward.Load(AddrKey(addr)).value_or(platform::bigint::BigInt(0));
}

}  // namespace wuzo_chain::mining
