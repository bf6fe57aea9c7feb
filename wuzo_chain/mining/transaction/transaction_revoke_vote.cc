/*
 * Builds, encodes and checks the transaction that takes a vote withdrawal back before its value is
 * released. The pending record stored under the withdrawal's id is the reference for both sides:
 * CreateRevokeTxVoteOut copies value and rate out of it, and CheckSign, through verifyRevokeTX,
 * compares the transaction with it field by field. The vote fields follow the base bytes in what
 * is signed and in what is hashed, so signing has to come before BuildHash. Stored bytes come back
 * through ConvertFrom, which undoes Proto.
 */
#include "wuzo_chain/mining/transaction/transaction_revoke_vote.h"

#include "keystore/adapter/crypto/crypto.h"
#include "utils/bytes.h"
#include "wuzo_chain/config/errors.h"
#include "wuzo_chain/config/keys.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/mining/block/chain.h"
#include "wuzo_chain/mining/transaction/transaction_pay.h"
#include "wuzo_chain/mining/transaction/transaction_vote.h"
#include "wuzo_chain/protos/tx_vote.rec.h"

namespace wuzo_chain::mining {

namespace cfg = wuzo_chain::config;
using platform::error::Fail;

namespace {

AddressCoin FromBytes(const std::string& b) {
  return AddressCoin(std::vector<uint8_t>(b.begin(), b.end()));
}

// One error for each way the transaction can differ from the pending record, so a refusal from
// verifyRevokeTX tells which field was wrong.
const Error ErrMissingTxid = Error::New("missing txid");
const Error ErrMismatchedRevokeVote = Error::New("mismatched revoke");
const Error ErrMismatchedVoter = Error::New("mismatched voter");
const Error ErrMismatchedAmountVote = Error::New("mismatched amount");
const Error ErrMismatchedVinVote = Error::New("mismatched vin");
const Error ErrMismatchedVoutVote = Error::New("mismatched vout");
const Error ErrMismatchedRateVote = Error::New("mismatched rate");

}  // namespace

void RegisterRevokeVoteIn(TxCtrlRegistry& reg) {
  reg.StoreMaker(cfg::Wallet_tx_type_revoke_vote_out,
                 [] { return std::make_shared<Tx_revoke_vote_in>(); });
}

// The tail has no length prefixes: address, two bytes of vote type, two bytes of rate, then the
// id. GetWaitSign appends the same fields in the same order; a field added to only one of the two
// would be hashed but unsigned, or signed but missing from the id.
std::string Tx_revoke_vote_in::Serialize() {
  std::string out = base_.Serialize();
  out.append(AddrKey(Vote))
      .append(utils::Uint16ToBytes(VoteType))
      .append(utils::Uint16ToBytes(Rate))
      .append(RevokeId);
  return out;
}

// An id already present is kept, so fields changed after the first call do not reach it. The
// hashed bytes include the signature, which must therefore be set first.
void Tx_revoke_vote_in::BuildHash() {
  if (base_.Hash.empty()) {
    base_.Hash = BuildTxHash(cfg::Wallet_tx_type_revoke_vote_out, Serialize());
  }
}

std::optional<std::string> Tx_revoke_vote_in::GetWaitSign(uint64_t index) {
  auto msg = base_.GetWaitSign(index);
  if (msg) {
    msg->append(AddrKey(Vote))
        .append(utils::Uint16ToBytes(VoteType))
        .append(utils::Uint16ToBytes(Rate))
        .append(RevokeId);
  }
  return msg;
}

std::optional<std::string> Tx_revoke_vote_in::GetSign(std::span<const uint8_t> prk,
                                                      uint64_t index) {
  return SignBytes(prk, GetWaitSign(index));
}

// Returns the address of the key in the first input, which is the sender and not the Vote target;
// without inputs it is an empty address.
AddressCoin Tx_revoke_vote_in::GetWitness(const TxEnv& env) {
  if (base_.Vin.empty()) return {};
  return keystore::adapter::crypto::BuildAddr(env.AddrPre(), utils::String2bytes(base_.Vin[0].Puk));
}

void Tx_revoke_vote_in::SetVoteAddr(const TxEnv& env, const AddressCoin&) {
  auto bytes = Proto();
  if (!bytes || !env.LevelDB) return;
  std::string key(cfg::DBKEY_Block_tx);
  key.append(base_.Hash);
  (void)env.LevelDB->Set(key, *bytes);
}

// Indexes Vout[0] and Vin[0] without looking at the sizes, so the caller must have established one
// input and one output, as CheckSign does.
Error Tx_revoke_vote_in::verifyRevokeTX(const TxEnv& env) {
  if (RevokeId.empty()) return ErrMissingTxid;
  auto rec = env.LevelDB ? GetRevokeDepositFrozenInfo(*env.LevelDB, RevokeId) : std::nullopt;
  // The code depends on the vote type, so a record left by another kind of withdrawal is refused
  // here even when its id is right.
  int32_t code = RevokeTypeOf(cfg::Wallet_tx_type_revoke_vote_out, VoteType);
  if (!rec || rec->Type != code) return ErrMismatchedRevokeVote;
  if (FromBytes(rec->GetDepositAddr()) != Vote) return ErrMismatchedVoter;
  const Vout& out = base_.Vout[0];
  if (out.Value != rec->Value) return ErrMismatchedAmountVote;
  AddressCoin addr = FromBytes(rec->GetAddr());
  if (base_.Vin[0].GetPukToAddr(env) != addr) return ErrMismatchedVinVote;
  if (out.Address != addr) return ErrMismatchedVoutVote;
  // The record's rate is cut to 16 bits exactly as in CreateRevokeTxVoteOut, so both sides compare
  // the same number.
  if (Rate != static_cast<uint16_t>(rec->Rate)) return ErrMismatchedRateVote;
  // A vote's owner stays a light node.
  Chain* chain = MiningChain(env);
  // The two fours are unrelated: the first is the record code RevokeTypeOf gives for vote type 2,
  // the second a role returned by checkAddressRole. Without a chain or its balance the role is not
  // tested.
  if (code != 4 && chain && chain->Balance && checkAddressRole(*chain->Balance, addr) != 4) {
    return cfg::ERROR_role_type;
  }
  return Error();
}

Error Tx_revoke_vote_in::CheckSign(const TxEnv& env) {
  // CheckRepeatedTx has no environment parameter and reads this pointer later, so env must outlive
  // that call.
  RepeatEnv = &env;
  if (base_.Vin.size() != 1) return cfg::ERROR_pay_vin_too_much;
  if (base_.Vin[0].Nonce.Sign() == 0) return cfg::ERROR_pay_nonce_is_nil;
  if (base_.Vout_total != 1 || base_.Vout.size() != 1) return cfg::ERROR_pay_vout_too_much;
  if (VoteType < VOTE_TYPE_community || VoteType > VOTE_TYPE_light) return ErrVoteTypeError;
  if (Error e = CheckAmountBounds(base_)) return e;
  if (Error e = CheckVoutFrozenHeight(base_.Vout)) return e;
  // An empty id passes this test so that verifyRevokeTX can answer with its own error; any other
  // length than kTxIdSize stops here.
  if ((!RevokeId.empty() && RevokeId.size() != kTxIdSize) || CheckVoutAddrs(env, base_) ||
      CheckVoteTarget(env, VoteType, Vote)) {
    return cfg::ERROR_tx_check_fail;
  }
  if (Error e = verifyRevokeTX(env)) return e;
  if (Error e = CheckVoteRoles(env, VoteType, base_.Vout[0].Address, Vote, Rate, nullptr)) {
    return e;
  }
  // Signature checking comes last, after the comparisons with stored state have already turned
  // away a mismatched transaction.
  return VerifyVinSigns(env, *this);
}

bool Tx_revoke_vote_in::CheckRepeatedTx(const std::vector<TxRef>& txs) {
  if (base_.Vout.empty() || !RepeatEnv) return true;
  return !VoteRepeats(*RepeatEnv, cfg::Wallet_tx_type_revoke_vote_out, VoteType,
                      base_.Vout[0].Address, Vote, this, txs);
}

TxItemCountMap Tx_revoke_vote_in::CountTxItemsNew(const TxEnv& env, uint64_t) {
  TxItemCountMap m;
  // Only the gas is debited. The output's value is the withdrawn amount coming back, not money the
  // sender spends now.
  DebitSender(env, *this, base_.Gas, m);
  return m;
}

void Tx_revoke_vote_in::CountTxHistory(const TxEnv& env, uint64_t height) {
  AddOutgoingHistory(env, *this, height);
}

nlohmann::json Tx_revoke_vote_in::GetVOJSON(const TxEnv& env) {
  nlohmann::json j = base_.ConversionVO(env);
  j["vote"] = Vote.B58String();
  j["votetype"] = VoteType;
  j["rate"] = Rate;
  j["rid"] = utils::Hex(RevokeId);
  return j;
}

Result<std::string> Tx_revoke_vote_in::Proto() {
  protos::TxRevokeVoteIn rec;
  base_.ToRecord(rec.TxBase.emplace());
  rec.Vote = AddrKey(Vote);
  rec.VoteType = VoteType;
  rec.Rate = Rate;
  rec.RevokeId = RevokeId;
  return rec.Marshal();
}

Error Tx_revoke_vote_in::ConvertFrom(const record::runtime::Record& rec) {
  const auto* r = dynamic_cast<const protos::TxRevokeVoteIn*>(&rec);
  // Both the record's C++ type and the class inside it must match; on a mismatch the object is
  // left as it was.
  if (!r || r->GetTxBase().Type != cfg::Wallet_tx_type_revoke_vote_out) return ErrTxTypeError;
  base_ = TxBase::FromRecord(r->GetTxBase());
  Vote = FromBytes(r->GetVote());
  VoteType = static_cast<uint16_t>(r->VoteType);
  Rate = static_cast<uint16_t>(r->Rate);
  RevokeId = r->GetRevokeId();
  return Error();
}

Result<std::shared_ptr<Tx_revoke_vote_in>> CreateRevokeTxVoteOut(
    const TxBuilder& b, uint16_t voteType, uint16_t, const AddressCoin& vote,
    const AddressCoin& ownerArg, uint64_t, uint64_t gas, std::string_view rid, std::string_view pwd,
    std::string_view) {
  auto rec = b.env.LevelDB ? GetRevokeDepositFrozenInfo(*b.env.LevelDB, rid) : std::nullopt;
  if (!rec) return Fail(Error::New("invalid revoke tx"));
  // A vote type outside the range is not compared with the record here; CheckSign has its own
  // range test for it.
  if (voteType >= VOTE_TYPE_community && voteType <= VOTE_TYPE_light &&
      rec->Type != RevokeTypeOf(cfg::Wallet_tx_type_revoke_vote_out, voteType)) {
    return Fail(Error::New("error rid"));
  }
  const AddressCoin owner = ownerArg.empty() ? FirstKeystoreAddr(b.env) : ownerArg;
  // The sender needs funds for the gas alone, since the output's value comes from the record. For
  // verifyRevokeTX to accept the result, the paying address and the owner must both be the address
  // in that record.
  auto [spendable, payer] = BuildPayVinNew(b, &owner, gas);
  if (spendable < gas) return Fail(cfg::ERROR_not_enough);
  auto in = BuilderVin(b, payer.Addr);
  if (!in) return Fail(in.error());
  TxBase base;
  base.Type = cfg::Wallet_tx_type_revoke_vote_out;
  base.Vin_total = 1;
  base.Vin.push_back(std::move(*in));
  base.Vout_total = 1;
  Vout& out = base.Vout.emplace_back();
  out.Value = rec->Value;
  out.Address = owner;
  base.Gas = gas;
  base.Payload = rec->Name;
  auto tx = std::make_shared<Tx_revoke_vote_in>(std::move(base));
  tx->Vote = vote;
  tx->VoteType = voteType;
  tx->Rate = static_cast<uint16_t>(rec->Rate);
  tx->RevokeId = std::string(rid);
  return SignAndLock(b, std::move(tx), pwd);
}

}  // namespace wuzo_chain::mining
