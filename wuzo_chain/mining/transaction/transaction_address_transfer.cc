/*
 * Pays outputs from a bound address while its controller signs and covers the gas. CheckSign
 * bounds the outputs after verifying the signature, CheckAddressBind confirms the binding and the
 * balance, and CheckRepeatedTx repeats the balance test with other transfers from the same address
 * added in. CountTxItemsNew then turns the transfer into credits, one debit and the gas charge,
 * and writes no binding record.
 */
#include "wuzo_chain/mining/transaction/transaction_address_transfer.h"

#include "wuzo_chain/config/errors.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/db/db.h"
#include "wuzo_chain/mining/transaction/operation.h"
#include "wuzo_chain/mining/transaction/transaction_pay.h"
#include "wuzo_chain/protos/tx_address_transfer.rec.h"

namespace wuzo_chain::mining {

namespace cfg = wuzo_chain::config;
using platform::error::Fail;

namespace {

std::string BytesTransfer(const AddressCoin& a) {
  return std::string(a.Bytes().begin(), a.Bytes().end());
}

// The outputs' total, saturated: a total above the coin supply is refused either way.
uint64_t Outputs(TxItr& tx) {
  uint64_t total = 0;
  for (const auto& v : tx.GetVout()) {
    // Comparing with the room left avoids wrapping: with total at UINT64_MAX - 5, a value of 6
    // exceeds the remaining 5 and gives UINT64_MAX.
    total = v.Value > UINT64_MAX - total ? UINT64_MAX : total + v.Value;
  }
  return total;
}

}  // namespace

std::string TxAddressTransfer::Fields() const { return BytesTransfer(PayAddress); }

Error TxAddressTransfer::CheckSign(const TxEnv& env) {
  if (Error e = AddressControlTx::CheckSign(env)) return e;
  // The bound address pays the outputs: they are bounded as any payment's.
  if (Error e = CheckAmountBounds(base_)) return e;
  return CheckVoutFrozenHeight(base_.Vout);
}

Error TxAddressTransfer::CheckAddressBind() {
  if (!Env || !Env->LevelTempDB) return ErrBindAddressMismatch;
  if (!db::CheckAddressBind(*Env->LevelTempDB, BytesTransfer(Signer()),
                            BytesTransfer(PayAddress))) {
    return ErrBindAddressMismatch;
  }
  // With an empty list only this transaction's own outputs are measured against the balance.
  return CheckBalance({});
}

Error TxAddressTransfer::CheckBalance(const std::vector<TxRef>& earlier) {
  if (!Env || !Env->LevelTempDB) return ErrTransferAboveBalance;
  uint64_t spendable = GetNotspendByAddrOther(Env->Chain, *Env->LevelTempDB, PayAddress).NotSpend;
  uint64_t total = Outputs(*this);
  for (const auto& t : earlier) {
    // This transaction's outputs are already in the total, so meeting itself in the list must not
    // add them twice.
    if (!t || t.get() == this || t->Class() != cfg::Wallet_tx_type_address_transfer) continue;
    auto* other = dynamic_cast<TxAddressTransfer*>(t.get());
    if (!other || other->PayAddress != PayAddress) continue;
    uint64_t o = Outputs(*other);
    total = o > UINT64_MAX - total ? UINT64_MAX : total + o;
  }
  // With 100 spendable, 40 here and earlier transfers of 50 and 20 from the same address, the
  // total of 110 is refused; exactly 100 would pass. Gas is left out because the signer pays it.
  return total > spendable ? ErrTransferAboveBalance : Error();
}

bool TxAddressTransfer::CheckRepeatedTx(const std::vector<TxRef>& txs) {
  // An Error tests true when it holds a failure, so the negation gives true when the balance
  // covers the whole list.
  return !CheckBalance(txs);
}

TxItemCountMap TxAddressTransfer::CountTxItemsNew(const TxEnv& env, uint64_t) {
  TxItemCountMap m;
  uint64_t total = 0;
  for (const auto& v : base_.Vout) {
    // Adding instead of assigning merges outputs that share an address and height.
    m.AddItems[BytesTransfer(v.Address)][v.FrozenHeight] += static_cast<int64_t>(v.Value);
    total += v.Value;
  }
  // The debit falls on height 0 whatever heights the outputs carry: 30 at height 0 and 20 at
  // height 900 credit those two entries and take 50 from PayAddress at height 0.
  m.AddItems[BytesTransfer(PayAddress)][0] -= static_cast<int64_t>(total);
  if (base_.Vin.empty()) return m;
  std::string sender = BytesTransfer(base_.Vin[0].GetPukToAddr(env));
  m.Nonce[sender] = base_.Vin[0].Nonce;
  // Subtracted from what the entry holds, so a signer who is also a recipient keeps the credit
  // less the gas.
  m.AddItems[sender][0] -= static_cast<int64_t>(base_.Gas);
  return m;
}

nlohmann::json TxAddressTransfer::GetVOJSON(const TxEnv& env) {
  nlohmann::json j = base_.ConversionVO(env);
  j["pay_address"] = PayAddress.B58String();
  return j;
}

Result<std::string> TxAddressTransfer::Proto() {
  protos::TxAddressTransfer rec;
  base_.ToRecord(rec.TxBase.emplace());
  rec.PayAddress = BytesTransfer(PayAddress);
  return rec.Marshal();
}

template <>
Result<TxRef> AddressControlController<TxAddressTransfer>::ParseProto(const std::string* bytes) {
  if (!bytes) return TxRef();
  protos::TxAddressTransfer rec;
  if (Error e = rec.Unmarshal(std::string_view(*bytes))) return Fail(e);
  auto t = std::make_shared<TxAddressTransfer>(TxBase::FromRecord(rec.GetTxBase()));
  // The binding and balance tests read this member and refuse the transfer when it is unset.
  t->Env = env_;
  const std::string& a = rec.GetPayAddress();
  t->PayAddress = AddressCoin(std::vector<uint8_t>(a.begin(), a.end()));
  return TxRef(t);
}

}  // namespace wuzo_chain::mining
