/*
 * Builds, checks and books the two transactions that put an amount under a role and withdraw it
 * again. The builders at the end look for a paying input, fill the base, set the vote fields and
 * hand over to SignAndLock. On the checking side CheckSign judges a transaction by the chain's
 * balance maps, while CheckRepeatedTx judges it by the temporary store and the other transactions
 * of a list. CheckSign leaves its environment in RepeatEnv for CheckRepeatedTx, so it has to run
 * first. The hashed and signed bytes are the base's bytes with the vote fields appended.
 */
#include "wuzo_chain/mining/transaction/transaction_vote_inout.h"

#include <algorithm>

#include "keystore/adapter/crypto/crypto.h"
#include "quellnet/engine/log.h"
#include "utils/bytes.h"
#include "wuzo_chain/config/errors.h"
#include "wuzo_chain/config/keys.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/mining/block/chain.h"
#include "wuzo_chain/mining/state/leveldb.h"
#include "wuzo_chain/mining/transaction/transaction_pay.h"
#include "wuzo_chain/mining/transaction/transaction_revoke_vote.h"
#include "wuzo_chain/protos/tx_vote.rec.h"

namespace wuzo_chain::mining {

namespace cfg = wuzo_chain::config;
using platform::error::Fail;

const Error ErrVoteTypeError = Error::New("vote type error");

namespace {

const Error ErrCommunityLimit = Error::New("community node limit overflow");
const Error ErrLightLimit = Error::New("light node limit overflow");
const Error ErrMultipleCommunities = Error::New("Cannot vote for multiple community nodes");

// The balance maps are looked up by this key, and the same bytes stand for the target in the
// hashed bytes, the signed bytes and the stored record. A change here would therefore alter hashes
// and signatures as well as lookups.
std::string BytesVoteInout(const AddressCoin& a) { return AddrKey(a); }

// Shared ending of the hashed and signed bytes: the target's key, then the vote type. The order is
// part of what is signed, so swapping the two would invalidate signatures already made.
std::string VoteTail(const AddressCoin& vote, uint16_t voteType) {
  std::string s = BytesVoteInout(vote);
  s.append(utils::Uint16ToBytes(voteType));
  return s;
}

quellnet::engine::LeveledLogger* Logger() { return quellnet::engine::Log(); }

// Whether the owner's last vote operation lies fewer than CancelVote_Interval blocks back.
bool TooSoon(Chain& chain, const AddressCoin& owner) {
  // With an interval of 100 and a last operation at height 950, the answer is yes while the
  // current block is 1049 (99 back) and no from 1050 on. An owner without a recorded operation is
  // not held back.
  auto last = chain.Balance->lastVoteOp.Load(BytesVoteInout(owner));
  return last && chain.GetCurrentBlock() - *last < cfg::CancelVote_Interval;
}

// Null without an environment or a temporary store; VoteRepeats then skips its store tests and
// compares only the transactions of the list.
const LevelDB* Temp(const TxEnv* env) { return env ? env->LevelTempDB : nullptr; }

}  // namespace

// An empty address stands for three cases alike: no key store, no addresses in it, and a null
// first entry. Callers get no error to tell them apart.
AddressCoin FirstKeystoreAddr(const TxEnv& env) {
  auto* ks = env.Keystore();
  if (!ks) return {};
  auto all = ks->GetAddr();
  return all.empty() || !all[0] ? AddressCoin() : all[0]->Addr;
}

// Other types pass here because they name no target to examine. That a light-node deposit must
// leave the target empty is enforced in CheckVoteRoles and in the vote-out's CheckSign.
Error CheckVoteTarget(const TxEnv& env, uint16_t voteType, const AddressCoin& vote) {
  if (voteType != VOTE_TYPE_community && voteType != VOTE_TYPE_vote) return Error();
  return WellFormedAddr(env.AddrPre(), vote) ? Error() : cfg::ERROR_tx_check_fail;
}

// The role codes tested below are 1 witness, 2 community node, 3 light node and 4 no role yet. A
// missing chain or balance manager is answered with ERROR_role_type, since no role can then be
// shown. The rules are tested in a fixed order, so the first one broken decides the error.
Error CheckVoteRoles(const TxEnv& env, uint16_t voteType, const AddressCoin& owner,
                     const AddressCoin& vote, uint16_t rate, const uint64_t* value) {
  Chain* chain = MiningChain(env);
  if (!chain || !chain->Balance) return cfg::ERROR_role_type;
  BalanceManager& bm = *chain->Balance;
  int ownerRole = GetAddrState(*chain, env, owner);
  switch (voteType) {
    case VOTE_TYPE_community: {
      // A community node has to start from no role at all: a light node (3) is refused just as a
      // witness (1) is.
      if (ownerRole != 4) {
        if (auto* l = Logger())
          l->Error("The voting address is already another role %d", ownerRole);
        return cfg::ERROR_role_type;
      }
      int target = GetAddrState(*chain, env, vote);
      if (target != 1) {
        if (auto* l = Logger()) l->Error("the voted address must be is witness,role %d", target);
        return cfg::ERROR_role_type;
      }
      if (value && *value != cfg::Mining_vote) return cfg::ERROR_vote_amount_error;
      // A rate is accepted for this type alone, from 0 to 100 inclusive; the other two types
      // demand 0.
      if (rate > 100) return cfg::ERROR_rate_error;
      // The test is >= because this vote would add one more: with a limit of 100 a registration
      // passes at size 99 and is refused at size 100.
      if (bm.depositCommunity.Size() >= cfg::Max_Community_Count) return ErrCommunityLimit;
      return Error();
    }
    // No fixed amount applies to this type, so value is not looked at.
    case VOTE_TYPE_vote: {
      if (rate != 0) return cfg::ERROR_rate_error;
      if (ownerRole == 1 || ownerRole == 2) {
        if (auto* l = Logger())
          l->Error("The voting address is already another role %d", ownerRole);
        return cfg::ERROR_role_type;
      }
      // Two steps lead to a vote: a light-node deposit gives the owner role 3, and only then can
      // it vote for a community.
      if (ownerRole != 3) {
        if (auto* l = Logger()) l->Error("Become a light node first, role %d", ownerRole);
        return cfg::ERROR_role_type;
      }
      int target = GetAddrState(*chain, env, vote);
      if (target != 2) {
        if (auto* l = Logger())
          l->Error("the voted address must be community nodes, role %d", target);
        return cfg::ERROR_role_type;
      }
      // A light node votes for one community at a time. Adding to a vote for the same target skips
      // the limit test, because it brings the community no new light node; only a first vote does.
      auto rec = bm.depositVote.Load(BytesVoteInout(owner));
      if (rec && *rec && (*rec)->WitnessAddr != vote) return ErrMultipleCommunities;
      if (!rec || !*rec) {
        auto lights = bm.communityMapLights.Load(BytesVoteInout(vote));
        if (lights && lights->size() >= cfg::Max_Light_Count) return ErrLightLimit;
      }
      return Error();
    }
    case VOTE_TYPE_light: {
      if (rate != 0) return cfg::ERROR_rate_error;
      // A light-node deposit has no target, and an address given anyway is refused instead of
      // ignored.
      if (!vote.empty()) return cfg::ERROR_deposit_light_vote;
      if (value && *value != cfg::Mining_light_min) return cfg::ERROR_vote_amount_error;
      if (ownerRole == 1 || ownerRole == 2) {
        if (auto* l = Logger())
          l->Error("The voting address is already another role, role %d", ownerRole);
        return cfg::ERROR_role_type;
      }
      if (ownerRole == 3) {
        if (auto* l = Logger()) l->Error("It's already a light node, role %d", ownerRole);
        return cfg::ERROR_role_type;
      }
      return Error();
    }
    default:
      return ErrVoteTypeError;
  }
}

// Returns true on a clash, looking first at the deposits in the temporary store and then at the
// entries of txs with the same class and the same first output address. self is passed over so
// that a transaction standing in the list does not clash with itself. Types outside the three are
// no repeat here; CheckVoteRoles refuses them.
bool VoteRepeats(const TxEnv& env, uint64_t cls, uint16_t voteType, const AddressCoin& owner,
                 const AddressCoin& vote, TxItr* self, const std::vector<TxRef>& txs) {
  if (voteType < VOTE_TYPE_community || voteType > VOTE_TYPE_light) return false;
  if (const LevelDB* temp = Temp(&env)) {
    bool community = GetDepositCommunityAddr(*temp, owner) > 0;
    bool witness = GetDepositWitnessAddr(*temp, owner) > 0;
    // An owner may vote again as long as the target stays the same and it holds no community or
    // witness deposit. A community or light request clashes with any of the three deposits.
    if (voteType == VOTE_TYPE_vote) {
      if (community || witness) return true;
      auto target = GetVoteAddr(*temp, owner);
      if (target && !target->empty() && *target != vote) return true;
    } else if (community || witness || GetDepositLightAddr(*temp, owner) > 0) {
      return true;
    }
  }
  for (const auto& t : txs) {
    if (!t || t.get() == self || t->Class() != cls || t->GetVout().empty()) continue;
    if (t->GetVout()[0].Address != owner) continue;
    uint16_t otherType = 0;
    AddressCoin otherVote;
    if (auto* in = dynamic_cast<Tx_vote_in*>(t.get())) {
      otherType = in->VoteType;
      otherVote = in->Vote;
    } else if (auto* o = dynamic_cast<Tx_vote_out*>(t.get())) {
      otherType = o->VoteType;
      otherVote = o->Vote;
    } else if (auto* r = dynamic_cast<Tx_revoke_vote_in*>(t.get())) {
      otherType = r->VoteType;
      otherVote = r->Vote;
    } else {
      continue;
    }
    // The other transaction now has the same class and owner. A community or light request
    // tolerates none beside it. A vote tolerates a light deposit and votes for its own target: a
    // vote for A beside another for A passes, beside one for B it is a repeat.
    if (voteType != VOTE_TYPE_vote) return true;
    if (otherType == VOTE_TYPE_community) return true;
    if (otherType == VOTE_TYPE_vote && otherVote != vote) return true;
  }
  return false;
}

// ---- class 7

void Tx_vote_in::BuildHash() {
  // A hash already present is kept, so the vote fields must be final before the first call; later
  // changes leave the old hash in place.
  if (base_.Hash.empty()) base_.Hash = BuildTxHash(cfg::Wallet_tx_type_vote_in, Serialize());
}

std::string Tx_vote_in::Serialize() {
  return base_.Serialize() + VoteTail(Vote, VoteType) + utils::Uint16ToBytes(Rate);
}

// Appends the same fields in the same order as Serialize, so target, type and rate are all covered
// by the signature. When the base has no message for index, there is none here either.
std::optional<std::string> Tx_vote_in::GetWaitSign(uint64_t index) {
  auto msg = base_.GetWaitSign(index);
  if (msg) msg->append(VoteTail(Vote, VoteType)).append(utils::Uint16ToBytes(Rate));
  return msg;
}

std::optional<std::string> Tx_vote_in::GetSign(std::span<const uint8_t> prk, uint64_t index) {
  return SignBytes(prk, GetWaitSign(index));
}

// The deposit leaves the sender's balance together with the gas: gas 10 and an output of 1000 make
// 1010, the sum CountTxItemsNew debits. Reading only the first output is enough because CheckSign
// allows exactly one.
uint64_t Tx_vote_in::GetSpend() {
  return base_.Gas + (base_.Vout.empty() ? 0 : base_.Vout[0].Value);
}

// Yields the sender, derived from the first input's public key, or an empty address when there is
// no input.
AddressCoin Tx_vote_in::GetWitness(const TxEnv& env) {
  if (base_.Vin.empty()) return {};
  return keystore::adapter::crypto::BuildAddr(env.AddrPre(), utils::String2bytes(base_.Vin[0].Puk));
}

void Tx_vote_in::SetVoteAddr(const TxEnv& env, const AddressCoin&) {
  auto bytes = Proto();
  if (!bytes || !env.LevelDB) return;
  std::string key(cfg::DBKEY_Block_tx);
  key.append(base_.Hash);
  (void)env.LevelDB->Set(key, *bytes);
}

// Tests of shape and amount come before the role rules, and the signature is verified last. The
// pointer kept in RepeatEnv is not owned, so env must stay alive until CheckRepeatedTx has run.
Error Tx_vote_in::CheckSign(const TxEnv& env) {
  RepeatEnv = &env;
  if (base_.Vin.size() != 1) return cfg::ERROR_pay_vin_too_much;
  if (base_.Vin[0].Nonce.Sign() == 0) return cfg::ERROR_pay_nonce_is_nil;
  if (base_.Vout_total != 1 || base_.Vout.size() != 1) return cfg::ERROR_pay_vout_too_much;
  if (base_.Vout[0].Value == 0) return cfg::ERROR_amount_zero;
  if (Error e = CheckAmountBounds(base_)) return e;
  if (Error e = CheckVoutFrozenHeight(base_.Vout)) return e;
  if (CheckVoutAddrs(env, base_) || CheckVoteTarget(env, VoteType, Vote)) {
    return cfg::ERROR_tx_check_fail;
  }
  uint64_t value = base_.Vout[0].Value;
  // The role is judged for the output's address, the same one CheckRepeatedTx takes as the owner.
  if (Error e = CheckVoteRoles(env, VoteType, base_.Vout[0].Address, Vote, Rate, &value)) {
    return e;
  }
  return VerifyVinSigns(env, *this);
}

// True means no clash, the reverse of VoteRepeats. Without an output, or before CheckSign has set
// RepeatEnv, the comparison is skipped.
bool Tx_vote_in::CheckRepeatedTx(const std::vector<TxRef>& txs) {
  if (base_.Vout.empty() || !RepeatEnv) return true;
  return !VoteRepeats(*RepeatEnv, cfg::Wallet_tx_type_vote_in, VoteType, base_.Vout[0].Address,
                      Vote, this, txs);
}

TxItemCountMap Tx_vote_in::CountTxItemsNew(const TxEnv& env, uint64_t) {
  TxItemCountMap m;
  DebitSender(env, *this, GetSpend(), m);
  return m;
}

void Tx_vote_in::CountTxHistory(const TxEnv& env, uint64_t height) {
  AddOutgoingHistory(env, *this, height);
}

nlohmann::json Tx_vote_in::GetVOJSON(const TxEnv& env) {
  nlohmann::json j = base_.ConversionVO(env);
  j["vote"] = Vote.B58String();
  j["votetype"] = VoteType;
  j["rate"] = Rate;
  return j;
}

Result<std::string> Tx_vote_in::Proto() {
  protos::TxVoteIn rec;
  base_.ToRecord(rec.TxBase.emplace());
  rec.Vote = BytesVoteInout(Vote);
  rec.VoteType = VoteType;
  rec.Rate = Rate;
  return rec.Marshal();
}

// ---- class 8

void Tx_vote_out::BuildHash() {
  if (base_.Hash.empty()) base_.Hash = BuildTxHash(cfg::Wallet_tx_type_vote_out, Serialize());
}

// Unlike the vote-in there is no rate, so the bytes end with the vote type.
std::string Tx_vote_out::Serialize() { return base_.Serialize() + VoteTail(Vote, VoteType); }

std::optional<std::string> Tx_vote_out::GetWaitSign(uint64_t index) {
  auto msg = base_.GetWaitSign(index);
  if (msg) msg->append(VoteTail(Vote, VoteType));
  return msg;
}

std::optional<std::string> Tx_vote_out::GetSign(std::span<const uint8_t> prk, uint64_t index) {
  return SignBytes(prk, GetWaitSign(index));
}

AddressCoin Tx_vote_out::GetWitness(const TxEnv& env) {
  if (base_.Vin.empty()) return {};
  return keystore::adapter::crypto::BuildAddr(env.AddrPre(), utils::String2bytes(base_.Vin[0].Puk));
}

// Only the owner can withdraw, hence the demand that input and output share one address. Each type
// is then compared with its recorded deposit: a community or light deposit goes back whole, a vote
// may go back in part. RepeatEnv is set here for CheckRepeatedTx, as in the vote-in.
Error Tx_vote_out::CheckSign(const TxEnv& env) {
  RepeatEnv = &env;
  if (base_.Vin.size() != 1) return cfg::ERROR_pay_vin_too_much;
  if (base_.Vin[0].Nonce.Sign() == 0) return cfg::ERROR_pay_nonce_is_nil;
  if (base_.Vout_total != 1 || base_.Vout.size() != 1) return cfg::ERROR_pay_vout_too_much;
  const Vout& out = base_.Vout[0];
  if (out.Value == 0) return cfg::ERROR_amount_zero;
  const AddressCoin& owner = out.Address;
  if (owner != base_.Vin[0].GetPukToAddr(env)) return cfg::ERROR_sign_fail;
  // Has to come before the switch below, whose default branch handles the light type and would
  // otherwise take in unknown types too.
  if (VoteType < VOTE_TYPE_community || VoteType > VOTE_TYPE_light) return ErrVoteTypeError;
  if (Error e = CheckAmountBounds(base_)) return e;
  if (Error e = CheckVoutFrozenHeight(base_.Vout)) return e;
  if (CheckVoutAddrs(env, base_) || CheckVoteTarget(env, VoteType, Vote)) {
    return cfg::ERROR_tx_check_fail;
  }
  Chain* chain = MiningChain(env);
  if (!chain || !chain->Balance) return cfg::ERROR_deposit_not_exist;
  BalanceManager& bm = *chain->Balance;
  switch (VoteType) {
    case VOTE_TYPE_community: {
      auto rec = bm.depositCommunity.Load(BytesVoteInout(owner));
      if (!rec || !*rec) return cfg::ERROR_deposit_not_exist;
      if (out.Value != (*rec)->Value) return cfg::ERROR_vote_amount_error;
      if (GetAddrState(*chain, env, owner) != 2) return cfg::ERROR_role_type;
      if (TooSoon(*chain, owner)) return cfg::ERROR_cancel_vote_too_often;
      break;
    }
    case VOTE_TYPE_vote: {
      auto rec = bm.depositVote.Load(BytesVoteInout(owner));
      if (!rec || !*rec) return cfg::ERROR_vote_amount_error;
      if (TooSoon(*chain, owner)) return cfg::ERROR_cancel_vote_too_often;
      // Part of a vote may be withdrawn: with 500 on record, 200 passes and 501 is refused.
      if (out.Value > (*rec)->Value) return cfg::ERROR_vote_amount_error;
      break;
    }
    default: {
      if (!Vote.empty()) return cfg::ERROR_deposit_light_vote;
      auto rec = bm.depositLight.Load(BytesVoteInout(owner));
      if (!rec || !*rec) return cfg::ERROR_deposit_not_exist;
      if (out.Value != (*rec)->Value) return cfg::ERROR_vote_amount_error;
      break;
    }
  }
  return VerifyVinSigns(env, *this);
}

// Returns true when the withdrawal can stand beside the temporary store and the other withdrawals
// in txs. Community and light withdrawals are exclusive per owner, while votes are added up, since
// several partial withdrawals may draw on one deposit.
bool Tx_vote_out::CheckRepeatedTx(const std::vector<TxRef>& txs) {
  if (base_.Vin.empty() || base_.Vout.empty() || !RepeatEnv || !RepeatEnv->LevelTempDB) {
    return true;
  }
  const LevelDB& temp = *RepeatEnv->LevelTempDB;
  const AddressCoin& owner = base_.Vin[0].GetPukToAddr(*RepeatEnv);
  uint64_t own = base_.Vout[0].Value;
  auto refuse = [](uint64_t a, uint64_t b) {
    if (auto* l = quellnet::engine::Log()) l->Info("验证不通过:%d %d", a, b);
    return false;
  };
  uint64_t held = 0;
  switch (VoteType) {
    case VOTE_TYPE_community:
      if (GetDepositCommunityAddr(temp, owner) == 0) return false;
      break;
    case VOTE_TYPE_vote:
      // The amount is looked up by owner and target together, and it is the ceiling for the sum
      // built in the loop below.
      held = GetDepositLightVoteValue(temp, owner, Vote);
      if (held == 0 || held < own) return refuse(held, own);
      break;
    case VOTE_TYPE_light: {
      if (GetDepositLightAddr(temp, owner) == 0) return false;
      // Votes have to be withdrawn before the light-node deposit: while an amount remains under
      // the owner's target, the deposit stays.
      auto target = GetVoteAddr(temp, owner);
      if (target && !target->empty()) {
        uint64_t v = GetDepositLightVoteValue(temp, owner, *target);
        if (v != 0) return refuse(v, own);
      }
      break;
    }
    default:
      return true;
  }
  uint64_t total = 0;
  for (const auto& t : txs) {
    // The cast gives null for another kind of transaction and for a null entry alike, so one test
    // skips both.
    auto* o = dynamic_cast<Tx_vote_out*>(t.get());
    if (!o || o == this || o->GetVin().empty() || o->GetVout().empty()) continue;
    if (o->VoteType != VoteType) continue;
    if (VoteType != VOTE_TYPE_vote) {
      // Counting a second withdrawal of one deposit would credit it twice.
      if (o->GetVin()[0].GetPukToAddr(*RepeatEnv) == owner) return false;
      continue;
    }
    if (o->GetVout()[0].Address != owner) continue;
    total += o->GetVout()[0].Value;
    // With 100 held and 40 withdrawn here, another withdrawal of 50 makes 50 + 40 = 90 and passes;
    // a further one of 20 makes 70 + 40 = 110 and is refused.
    if (total + own > held) {
      if (auto* l = quellnet::engine::Log()) l->Info("验证不通过:%d %d %d", held, own, total);
      return false;
    }
  }
  return true;
}

// The returned amount and the gas are booked separately. For an output of 500 with gas 10, counted
// at height 1000, the owner is credited 500 if the output is frozen to 1000 or lower and nothing
// if it is frozen to 1001; the gas is debited in both cases.
TxItemCountMap Tx_vote_out::CountTxItemsNew(const TxEnv& env, uint64_t height) {
  TxItemCountMap m;
  for (const auto& v : base_.Vout) {
    // A value frozen beyond this block returns through its pending revocation record.
    if (v.FrozenHeight > height) continue;
    m.AddItems[BytesVoteInout(v.Address)][v.FrozenHeight] += static_cast<int64_t>(v.Value);
  }
  DebitSender(env, *this, base_.Gas, m);
  return m;
}

void Tx_vote_out::CountTxHistory(const TxEnv& env, uint64_t height) {
  AddIncomingHistory(env, *this, height);
}

nlohmann::json Tx_vote_out::GetVOJSON(const TxEnv& env) {
  nlohmann::json j = base_.ConversionVO(env);
  j["vote"] = Vote.B58String();
  j["votetype"] = VoteType;
  return j;
}

Result<std::string> Tx_vote_out::Proto() {
  protos::TxVoteOut rec;
  base_.ToRecord(rec.TxBase.emplace());
  rec.Vote = BytesVoteInout(Vote);
  rec.VoteType = VoteType;
  return rec.Marshal();
}

// ---- builders

Result<std::shared_ptr<Tx_vote_in>> CreateTxVoteIn(const TxBuilder& b, uint16_t voteType,
                                                   uint16_t rate, const AddressCoin& vote,
                                                   const AddressCoin& owner, uint64_t amount,
                                                   uint64_t gas, std::string_view pwd,
                                                   std::string_view payload) {
  // What the payer can spend has to cover deposit and gas together. An empty owner is passed on as
  // null, which names no address to pay from. The role rules are not tested in this function; they
  // belong to CheckSign.
  auto [spendable, payer] = BuildPayVinNew(b, owner.empty() ? nullptr : &owner, amount + gas);
  if (spendable < amount + gas) return Fail(cfg::ERROR_not_enough);
  auto in = BuilderVin(b, payer.Addr);
  if (!in) return Fail(in.error());
  TxBase base;
  base.Type = cfg::Wallet_tx_type_vote_in;
  base.Vin_total = 1;
  base.Vin.push_back(std::move(*in));
  base.Vout_total = 1;
  Vout& out = base.Vout.emplace_back();
  out.Value = amount;
  out.Address = owner.empty() ? FirstKeystoreAddr(b.env) : owner;
  base.Gas = gas;
  base.Payload = std::string(payload);
  auto tx = std::make_shared<Tx_vote_in>(std::move(base));
  // The vote fields must be in place before SignAndLock, because hash and signature cover them.
  tx->Vote = vote;
  tx->VoteType = voteType;
  tx->Rate = rate;
  return SignAndLock(b, std::move(tx), pwd);
}

Result<std::shared_ptr<Tx_vote_out>> CreateTxVoteOut(const TxBuilder& b, uint16_t voteType,
                                                     const AddressCoin& ownerArg, uint64_t amount,
                                                     uint64_t gas, std::string_view pwd,
                                                     uint64_t frozenHeight, std::string_view) {
  // Target and amount come from the recorded deposit: the caller's amount serves only as an upper
  // limit for a vote, and a community or light deposit is returned whole.
  Chain* chain = MiningChain(b.env);
  if (!chain || !chain->Balance) return Fail(cfg::ERROR_deposit_not_exist);
  BalanceManager& bm = *chain->Balance;
  const AddressCoin owner = ownerArg.empty() ? FirstKeystoreAddr(b.env) : ownerArg;
  int role = GetAddrState(*chain, b.env, owner);
  uint64_t value = 0;
  AddressCoin vote;
  switch (voteType) {
    case VOTE_TYPE_community: {
      if (role != 2) return Fail(Error::New("You can't vote for yourself"));
      if (TooSoon(*chain, owner)) return Fail(Error::New("cancel community too often"));
      auto rec = bm.depositCommunity.Load(BytesVoteInout(owner));
      if (!rec || !*rec) return Fail(cfg::ERROR_deposit_not_exist);
      value = (*rec)->Value;
      vote = (*rec)->WitnessAddr;
      break;
    }
    case VOTE_TYPE_vote: {
      auto rec = bm.depositVote.Load(BytesVoteInout(owner));
      if (!rec || !*rec) return Fail(cfg::ERROR_deposit_not_exist);
      if (TooSoon(*chain, owner)) return Fail(Error::New("cancel vote too often"));
      // Asking for more than is recorded withdraws what there is: 300 on record and 500 asked
      // gives 300. load yields a plain integer, as std::min needs both arguments of one type.
      value = std::min((*rec)->Value.load(), amount);
      vote = (*rec)->WitnessAddr;
      break;
    }
    case VOTE_TYPE_light: {
      if (role != 3) return Fail(Error::New("address must be light node"));
      // The same rule as in CheckRepeatedTx, tested here on the balance maps so that the refusal
      // comes before anything is signed.
      auto votes = bm.depositVote.Load(BytesVoteInout(owner));
      if (votes && *votes && (*votes)->Value != 0) {
        return Fail(Error::New("light node must be no votes"));
      }
      auto rec = bm.depositLight.Load(BytesVoteInout(owner));
      if (!rec || !*rec) return Fail(cfg::ERROR_deposit_not_exist);
      value = (*rec)->Value;
      vote = (*rec)->WitnessAddr;
      break;
    }
    default:
      return Fail(cfg::ERROR_tx_not_exist);
  }
  auto* ks = b.env.Keystore();
  // CheckSign wants the input to belong to the owner, so the owner's public key must be at hand
  // before an input is built.
  if (!ks || !ks->GetPukByAddr(owner).second) return Fail(cfg::ERROR_public_key_not_exist);
  // Only the gas has to be spendable, since the withdrawn amount comes from the deposit.
  auto [spendable, payer] = BuildPayVinNew(b, &owner, gas);
  if (spendable < gas) return Fail(cfg::ERROR_not_enough);
  auto in = BuilderVin(b, payer.Addr);
  if (!in) return Fail(in.error());
  TxBase base;
  base.Type = cfg::Wallet_tx_type_vote_out;
  base.Vin_total = 1;
  base.Vin.push_back(std::move(*in));
  base.Vout_total = 1;
  Vout& out = base.Vout.emplace_back();
  out.Value = value;
  out.Address = owner;
  out.FrozenHeight = frozenHeight;
  base.Gas = gas;
  auto tx = std::make_shared<Tx_vote_out>(std::move(base));
  tx->Vote = vote;
  tx->VoteType = voteType;
  return SignAndLock(b, std::move(tx), pwd);
}

}  // namespace wuzo_chain::mining
