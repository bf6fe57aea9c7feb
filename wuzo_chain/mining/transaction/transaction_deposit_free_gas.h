#pragma once

// The free-gas deposit (class 47): places the fixed deposit that lets its owner send a few
// transactions without gas, or cancels it after the waiting period.

#include <atomic>
#include <cstdint>
#include <string>

#include "wuzo_chain/mining/transaction/transaction.h"
#include "wuzo_chain/mining/transaction/transaction_controller.h"
#include "wuzo_chain/mining/transaction/transaction_deposit.h"

namespace wuzo_chain::mining {

// An owner's entry in the balance manager's free-gas set. Counting lowers LimitCount in place
// while the pool's checks read it.
struct DepositFreeGasItem {
  AddressCoin Owner;
  uint64_t Deposit = 0;
  uint64_t DepositHeight = 0;
  std::atomic<uint64_t> LimitCount{0};
};

class Tx_DepositFreeGas : public TxBaseItr, public ConvertibleTx {
 public:
  using TxBaseItr::TxBaseItr;
  AddressCoin DepositAddress;  // the owner
  uint64_t Deposit = 0;        // FreeGasDeposit to place, 0 to cancel

  void BuildHash() override;
  std::string Serialize() override;
  std::optional<std::string> GetWaitSign(uint64_t index) override;
  std::optional<std::string> GetSign(std::span<const uint8_t> prk, uint64_t index) override;
  Error CheckSign(const TxEnv& env) override;
  bool CheckRepeatedTx(const std::vector<TxRef>& txs) override;
  TxItemCountMap CountTxItemsNew(const TxEnv& env, uint64_t height) override;
  void CountTxHistory(const TxEnv& env, uint64_t height) override;
  // The deposit counts: the locks, the pool and the import must cover what counting debits.
  uint64_t GetSpend() override;
  nlohmann::json GetVOJSON(const TxEnv& env) override;
  TxBaseVO ConversionVO(const TxEnv& env) { return base_.ConversionVO(env); }
  Result<std::string> Proto() override;
  Error ConvertFrom(const record::runtime::Record& rec) override;
};

// Lets the parser build class 47; the process-wide registry has it from start-up.
void RegisterDepositFreeGas(TxCtrlRegistry& reg);

}  // namespace wuzo_chain::mining
