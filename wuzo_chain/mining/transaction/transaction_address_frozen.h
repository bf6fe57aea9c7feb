#pragma once

// A controller freezes or unfreezes the address bound to it (class 43); a frozen address sends
// nothing of its own, and its binding cannot be released.

#include "wuzo_chain/mining/transaction/transaction_address_bind.h"

namespace wuzo_chain::mining {

class TxAddressFrozen : public AddressControlTx {
 public:
  using AddressControlTx::AddressControlTx;
  uint64_t FrozenType = 0;  // 0 freeze, 1 unfreeze
  AddressCoin FrozenAddr;

  Error CheckAddressBind() override;
  bool CheckRepeatedTx(const std::vector<TxRef>& txs) override { return NoOtherWriter(txs); }
  TxItemCountMap CountTxItemsNew(const TxEnv& env, uint64_t height) override;
  nlohmann::json GetVOJSON(const TxEnv& env) override;
  Result<std::string> Proto() override;

 protected:
  std::string Fields() const override;
  const AddressCoin* Target() const override { return &FrozenAddr; }
};

using TxAddressFrozenController = AddressControlController<TxAddressFrozen>;
template <>
Result<TxRef> AddressControlController<TxAddressFrozen>::ParseProto(const std::string* bytes);

}  // namespace wuzo_chain::mining
