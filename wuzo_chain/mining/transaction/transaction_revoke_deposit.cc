/*
 * Implements a transaction with one input and one output that refers by RevokeId to a stored
 * frozen record and has to agree with it. Puk, Rate and RevokeId follow the base part in both the
 * serialised and the signed bytes, so the id and the signature depend on them. CheckSign tests
 * shape and bounds, then the stored record, then the signature, and keeps the environment that
 * CheckRepeatedTx uses later. The builder at the end fills these fields on a prepared payment
 * before signing it.
 */
#include "wuzo_chain/mining/transaction/transaction_revoke_deposit.h"

#include "keystore/adapter/crypto/crypto.h"
#include "utils/bytes.h"
#include "wuzo_chain/config/errors.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/mining/block/chain.h"
#include "wuzo_chain/mining/state/leveldb.h"
#include "wuzo_chain/mining/transaction/transaction_pay.h"
#include "wuzo_chain/mining/transaction/transaction_vote.h"
#include "wuzo_chain/protos/tx_depos.rec.h"

namespace wuzo_chain::mining {

namespace cfg = wuzo_chain::config;

namespace {

const Error ErrMissingRid = Error::New("missing rid");
const Error ErrMismatchedRevoke = Error::New("mismatched revoke");
const Error ErrMismatchedAmount = Error::New("mismatched amount");
const Error ErrMismatchedVin = Error::New("mismatched vin");
const Error ErrMismatchedVout = Error::New("mismatched vout");
const Error ErrMismatchedRate = Error::New("mismatched rate");

}  // namespace

void RegisterRevokeDepositOut(TxCtrlRegistry& reg) {
  reg.StoreMaker(cfg::Wallet_tx_type_revoke_deposit_out,
                 [] { return std::make_shared<Tx_revoke_deposit_out>(); });
}

std::string Tx_revoke_deposit_out::Serialize() {
  std::string out = base_.Serialize();
  // The same order as in GetWaitSign. Rate takes two bytes; moving or resizing a field changes the
  // ids and signatures of existing transactions.
  out.append(Puk).append(utils::Uint16ToBytes(Rate)).append(RevokeId);
  return out;
}

void Tx_revoke_deposit_out::BuildHash() {
  if (base_.Hash.empty()) {
    base_.Hash = BuildTxHash(cfg::Wallet_tx_type_revoke_deposit_out, Serialize());
  }
}

std::optional<std::string> Tx_revoke_deposit_out::GetWaitSign(uint64_t index) {
  auto msg = base_.GetWaitSign(index);
  // If the base has no bytes for this index, the empty result passes through and SignBytes returns
  // none.
  if (msg) msg->append(Puk).append(utils::Uint16ToBytes(Rate)).append(RevokeId);
  return msg;
}

std::optional<std::string> Tx_revoke_deposit_out::GetSign(std::span<const uint8_t> prk,
                                                          uint64_t index) {
  return SignBytes(prk, GetWaitSign(index));
}

AddressCoin Tx_revoke_deposit_out::GetWitness(const TxEnv& env) {
  if (base_.Vin.empty()) return {};
  return keystore::adapter::crypto::BuildAddr(env.AddrPre(), utils::String2bytes(base_.Vin[0].Puk));
}

Error Tx_revoke_deposit_out::CheckSign(const TxEnv& env) {
  // Only the pointer is kept: run CheckSign before CheckRepeatedTx, and let env outlive both
  // calls.
  RepeatEnv = &env;
  if (base_.Vin.size() != 1) return cfg::ERROR_pay_vin_too_much;
  if (base_.Vin[0].Nonce.Sign() == 0) return cfg::ERROR_pay_nonce_is_nil;
  // Both the declared count and the real list must be one, since the steps below index Vout[0]
  // directly, as they do Vin[0].
  if (base_.Vout_total != 1 || base_.Vout.size() != 1) return cfg::ERROR_pay_vout_too_much;
  if (Error e = CheckAmountBounds(base_)) return e;
  if (Error e = CheckVoutFrozenHeight(base_.Vout)) return e;
  if (Rate > 100) return cfg::ERROR_rate_error;
  // An empty RevokeId is let through here so that verifyRevokeTX can report it with its own error.
  if (Puk.size() != kPukSize || (!RevokeId.empty() && RevokeId.size() != kTxIdSize) ||
      CheckVoutAddrs(env, base_)) {
    return cfg::ERROR_tx_check_fail;
  }
  // The key in Puk must yield the address of the output.
  if (keystore::adapter::crypto::BuildAddr(env.AddrPre(), utils::String2bytes(Puk)) !=
      base_.Vout[0].Address) {
    return cfg::ERROR_tx_check_fail;
  }
  if (Error e = verifyRevokeTX(env)) return e;
  return VerifyVinSigns(env, *this);
}

Error Tx_revoke_deposit_out::verifyRevokeTX(const TxEnv& env) {
  if (RevokeId.empty()) return ErrMissingRid;
  // A node without a store ends up like an unknown id: no record, and a mismatched revoke.
  auto rec = env.LevelDB ? GetRevokeDepositFrozenInfo(*env.LevelDB, RevokeId) : std::nullopt;
  if (!rec || rec->Type != 1) return ErrMismatchedRevoke;
  const Vout& out = base_.Vout[0];
  if (out.Value != rec->Value) return ErrMismatchedAmount;
  AddressCoin addr(std::vector<uint8_t>(rec->GetAddr().begin(), rec->GetAddr().end()));
  // The record's address must be both the payer's and the receiver's. As the caller has already
  // tied Puk to the output, all three lead to one address.
  if (base_.Vin[0].GetPukToAddr(env) != addr) return ErrMismatchedVin;
  if (out.Address != addr) return ErrMismatchedVout;
  if (Rate != static_cast<uint16_t>(rec->Rate)) return ErrMismatchedRate;
  Chain* chain = MiningChain(env);
  if (chain && chain->Balance && checkAddressRole(*chain->Balance, addr) != 4) {
    return cfg::ERROR_role_type;
  }
  return Error();
}

bool Tx_revoke_deposit_out::CheckRepeatedTx(const std::vector<TxRef>& txs) {
  return NoRepeatedDepositOutput(*this, RepeatEnv, txs);
}

TxItemCountMap Tx_revoke_deposit_out::CountTxItemsNew(const TxEnv& env, uint64_t height) {
  TxItemCountMap m;
  // At height 1 nothing is booked.
  if (height == 1) return m;
  // Only the gas is passed as the debit, not the output's value: with an amount of 1000 and gas of
  // 500, the sum handed over is 500.
  DebitSender(env, *this, base_.Gas, m);
  return m;
}

void Tx_revoke_deposit_out::CountTxHistory(const TxEnv& env, uint64_t height) {
  AddOutgoingHistory(env, *this, height);
}

nlohmann::json Tx_revoke_deposit_out::GetVOJSON(const TxEnv& env) {
  nlohmann::json j = base_.ConversionVO(env);
  j["puk"] = utils::Hex(Puk);
  j["rid"] = utils::Hex(RevokeId);
  return j;
}

Result<std::string> Tx_revoke_deposit_out::Proto() {
  protos::TxRevokeDepositOut rec;
  base_.ToRecord(rec.TxBase.emplace());
  rec.Puk = Puk;
  rec.Rate = Rate;
  rec.RevokeId = RevokeId;
  return rec.Marshal();
}

Error Tx_revoke_deposit_out::ConvertFrom(const record::runtime::Record& rec) {
  const auto* r = dynamic_cast<const protos::TxRevokeDepositOut*>(&rec);
  // Tests the record's C++ type and the class stored inside it, before any field is assigned, so a
  // refused record leaves this object unchanged.
  if (!r || r->GetTxBase().Type != cfg::Wallet_tx_type_revoke_deposit_out) return ErrTxTypeError;
  base_ = TxBase::FromRecord(r->GetTxBase());
  Puk = r->GetPuk();
  Rate = static_cast<uint16_t>(r->Rate);
  RevokeId = r->GetRevokeId();
  return Error();
}

Result<std::shared_ptr<Tx_revoke_deposit_out>> CreateTxRevokeDepositOut(
    const TxBuilder& b, uint64_t amount, uint64_t gas, std::string_view rid, std::string_view pwd,
    std::string_view payload, uint16_t rate) {
  using platform::error::Fail;
  // Yields the base part and the public key together; a failure there ends the build with the same
  // error.
  auto paid = BuildCoinbasePayment(b, cfg::Wallet_tx_type_revoke_deposit_out, amount, gas, payload);
  if (!paid) return Fail(paid.error());
  auto tx = std::make_shared<Tx_revoke_deposit_out>(std::move(paid->base));
  tx->Puk = std::move(paid->puk);
  tx->Rate = rate;
  tx->RevokeId = std::string(rid);
  // Signing comes last because the signed bytes include Puk, Rate and RevokeId; a field set after
  // it would not match the signature.
  return SignAndLock(b, std::move(tx), pwd);
}

}  // namespace wuzo_chain::mining
