#pragma once

// A controller pays from the address bound to it (class 42): the bound address pays the
// outputs, the controller the gas.

#include "wuzo_chain/mining/transaction/transaction_address_bind.h"

namespace wuzo_chain::mining {

class TxAddressTransfer : public AddressControlTx {
 public:
  using AddressControlTx::AddressControlTx;
  AddressCoin PayAddress;

  Error CheckSign(const TxEnv& env) override;
  // The binding test, then the balance test against no earlier transfer.
  Error CheckAddressBind() override;
  // The balance test against the earlier transfers of txs from the same address.
  bool CheckRepeatedTx(const std::vector<TxRef>& txs) override;
  TxItemCountMap CountTxItemsNew(const TxEnv& env, uint64_t height) override;
  nlohmann::json GetVOJSON(const TxEnv& env) override;
  Result<std::string> Proto() override;

  // ErrTransferAboveBalance unless the outputs, with those of the transfers from PayAddress in
  // earlier, fit in its spendable balance.
  Error CheckBalance(const std::vector<TxRef>& earlier);

 protected:
  std::string Fields() const override;
};

using AddressTransferController = AddressControlController<TxAddressTransfer>;
template <>
Result<TxRef> AddressControlController<TxAddressTransfer>::ParseProto(const std::string* bytes);

}  // namespace wuzo_chain::mining
