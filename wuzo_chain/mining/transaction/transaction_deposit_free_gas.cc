/*
 * Places or cancels a free-gas deposit, told apart by the Deposit field alone: the fixed amount
 * places one for DepositAddress, 0 cancels it, and any other value is refused. The deposit is not
 * an output but a field of its own, added to the id, the signed bytes and the sender's debit. The
 * maker registered here yields an empty object for ConvertFrom to fill, and Proto writes the same
 * record back. CheckSign reads the balance manager's free-gas set and does not change it.
 */
#include "wuzo_chain/mining/transaction/transaction_deposit_free_gas.h"

#include "utils/bytes.h"
#include "wuzo_chain/config/errors.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/mining/block/chain.h"
#include "wuzo_chain/mining/transaction/transaction_pay.h"
#include "wuzo_chain/protos/tx_deposit_free_gas.rec.h"

namespace wuzo_chain::mining {

namespace cfg = wuzo_chain::config;

void RegisterDepositFreeGas(TxCtrlRegistry& reg) {
  reg.StoreMaker(cfg::Wallet_tx_type_deposit_free_gas,
                 [] { return std::make_shared<Tx_DepositFreeGas>(); });
}

std::string Tx_DepositFreeGas::Serialize() {
  // GetWaitSign appends the same two fields in the same order; changing either one alters ids or
  // invalidates existing signatures.
  return base_.Serialize() + AddrKey(DepositAddress) + utils::Uint64ToBytes(Deposit);
}

void Tx_DepositFreeGas::BuildHash() {
  if (base_.Hash.empty()) {
    base_.Hash = BuildTxHash(cfg::Wallet_tx_type_deposit_free_gas, Serialize());
  }
}

std::optional<std::string> Tx_DepositFreeGas::GetWaitSign(uint64_t index) {
  // Every index signs the bytes of input 0; the check admits one input only.
  (void)index;
  auto msg = base_.GetWaitSign(0);
  if (msg) msg->append(AddrKey(DepositAddress)).append(utils::Uint64ToBytes(Deposit));
  return msg;
}

std::optional<std::string> Tx_DepositFreeGas::GetSign(std::span<const uint8_t> prk,
                                                      uint64_t index) {
  return SignBytes(prk, GetWaitSign(index));
}

// The sum itself is unchecked and relies on the bounds in CheckSign. Gas 5, deposit 100 and
// outputs of 1 and 2 give 108.
uint64_t Tx_DepositFreeGas::GetSpend() {
  uint64_t spend = base_.Gas + Deposit;
  for (const auto& v : base_.Vout) spend += v.Value;
  return spend;
}

Error Tx_DepositFreeGas::CheckSign(const TxEnv& env) {
  if (base_.Vin.size() != 1) return cfg::ERROR_pay_vin_too_much;
  if (base_.Vin[0].Nonce.Sign() == 0) return cfg::ERROR_pay_nonce_is_nil;
  // The deposit is debited with the gas: bounded with it, neither can wrap.
  if (Deposit > cfg::Mining_coin_total || base_.Gas > cfg::Mining_coin_total - Deposit) {
    return cfg::ERROR_params_fail;
  }
  // A copy carries the deposit inside its gas, so the bounds check sees the whole spend while
  // base_, and with it the id and signed bytes, stays as it was.
  TxBase bounded = base_;
  bounded.Gas += Deposit;
  if (Error e = CheckAmountBounds(bounded)) return e;
  if (Error e = CheckVoutFrozenHeight(base_.Vout)) return e;
  if (!WellFormedAddr(env.AddrPre(), DepositAddress) || CheckVoutAddrs(env, base_)) {
    return cfg::ERROR_tx_check_fail;
  }
  Chain* chain = MiningChain(env);
  if (!chain || !chain->Balance) return cfg::ERROR_tx_check_fail;
  auto entry = chain->Balance->freeGasAddrSet.Load(AddrKey(DepositAddress));
  // An entry holding a null pointer counts as no deposit.
  bool has = entry && *entry;
  if (Deposit == cfg::FreeGasDeposit) {
    if (has) return cfg::ERROR_tx_repeated_deposit;
  } else if (Deposit == 0) {
    if (!has) return cfg::ERROR_tx_check_fail;
    // Only the owner may cancel, whereas a placement may be paid for by another address.
    if (base_.Vin[0].GetPukToAddr(env) != DepositAddress) return cfg::ERROR_tx_check_fail;
    // Placed at height 1000 with an interval of 50, a deposit can be cancelled once the current
    // block is 1050; at 1049 it is still refused.
    if (chain->GetCurrentBlock() < (*entry)->DepositHeight + cfg::CancelDepositFreeGasInterval) {
      return cfg::ERROR_tx_cancel_deposit_too_often;
    }
  } else {
    return cfg::ERROR_tx_check_fail;
  }
  return VerifyVinSigns(env, *this);
}

bool Tx_DepositFreeGas::CheckRepeatedTx(const std::vector<TxRef>& txs) {
  if (Deposit != cfg::FreeGasDeposit) return true;
  // A second placement for one owner replaced the first, whose deposit was lost.
  for (const auto& t : txs) {
    // The cast gives null for other types and for null entries, and cancellations are passed over
    // as well.
    auto* o = dynamic_cast<Tx_DepositFreeGas*>(t.get());
    if (!o || o == this || o->Deposit != cfg::FreeGasDeposit) continue;
    if (o->DepositAddress == DepositAddress) return false;
  }
  return true;
}

TxItemCountMap Tx_DepositFreeGas::CountTxItemsNew(const TxEnv& env, uint64_t) {
  TxItemCountMap m;
  // A cancellation has a Deposit of 0 and so debits the gas alone.
  DebitSender(env, *this, base_.Gas + Deposit, m);
  return m;
}

void Tx_DepositFreeGas::CountTxHistory(const TxEnv& env, uint64_t height) {
  auto* ks = env.Keystore();
  if (!ks || !env.History) return;
  services::HistoryItem h;
  h.IsIn = true;
  h.Type = cfg::Wallet_tx_type_deposit_free_gas;
  h.Txid = base_.Hash;
  h.Height = height;
  for (const auto& v : base_.Vout) {
    // Only outputs to own addresses are listed, with repeats kept; input addresses and Value are
    // left unset.
    if (ks->FindAddress(v.Address).second) h.OutAddr.push_back(v.Address);
  }
  if (h.OutAddr.empty()) return;
  (void)env.History->Add(h);
}

nlohmann::json Tx_DepositFreeGas::GetVOJSON(const TxEnv& env) {
  nlohmann::json j = ConversionVO(env);
  j["deposit_address"] = DepositAddress.B58String();
  j["deposit"] = Deposit;
  return j;
}

Result<std::string> Tx_DepositFreeGas::Proto() {
  protos::TxDepositFreeGas rec;
  protos::TxBase& b = rec.TxBase.emplace();
  base_.ToRecord(b);
  // This type's record never carried the gas used.
  b.GasUsed = 0;
  rec.Deposit = Deposit;
  rec.DepositAddress = AddrKey(DepositAddress);
  return rec.Marshal();
}

Error Tx_DepositFreeGas::ConvertFrom(const record::runtime::Record& rec) {
  const auto* r = dynamic_cast<const protos::TxDepositFreeGas*>(&rec);
  // Type and class are tested before any field is assigned, so a refused record leaves the object
  // unchanged.
  if (!r || r->GetTxBase().Type != cfg::Wallet_tx_type_deposit_free_gas) return ErrTxTypeError;
  base_ = TxBase::FromRecord(r->GetTxBase());
  const std::string& a = r->GetDepositAddress();
  // The bytes are taken over as they come; their shape is tested later, in CheckSign.
  DepositAddress = AddressCoin(std::vector<uint8_t>(a.begin(), a.end()));
  Deposit = r->Deposit;
  return Error();
}

}  // namespace wuzo_chain::mining
