#pragma once

// The revoke of a witness withdrawal (class 48): while the withdrawn value is still frozen, the
// witness takes the withdrawal back and its deposit is restored from the pending record.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "wuzo_chain/mining/transaction/transaction.h"
#include "wuzo_chain/mining/transaction/transaction_controller.h"
#include "wuzo_chain/mining/transaction/transaction_deposit.h"

namespace wuzo_chain::mining {

class Tx_revoke_deposit_out : public TxBaseItr, public ConvertibleTx {
 public:
  using TxBaseItr::TxBaseItr;
  std::string Puk;
  uint16_t Rate = 0;
  std::string RevokeId;  // the withdrawal's id
  const TxEnv* RepeatEnv = nullptr;

  void BuildHash() override;
  std::string Serialize() override;
  std::optional<std::string> GetWaitSign(uint64_t index) override;
  std::optional<std::string> GetSign(std::span<const uint8_t> prk, uint64_t index) override;
  Error CheckSign(const TxEnv& env) override;
  Error verifyRevokeTX(const TxEnv& env);
  bool CheckRepeatedTx(const std::vector<TxRef>& txs) override;
  TxItemCountMap CountTxItemsNew(const TxEnv& env, uint64_t height) override;
  void CountTxHistory(const TxEnv& env, uint64_t height) override;
  uint64_t GetSpend() override { return base_.Gas; }
  nlohmann::json GetVOJSON(const TxEnv& env) override;
  Result<std::string> Proto() override;
  AddressCoin GetWitness(const TxEnv& env);
  Error ConvertFrom(const record::runtime::Record& rec) override;
};

// Lets the parser build class 48; the process-wide registry has it from start-up.
void RegisterRevokeDepositOut(TxCtrlRegistry& reg);

// A null transaction and no error when every lock height was taken.
Result<std::shared_ptr<Tx_revoke_deposit_out>> CreateTxRevokeDepositOut(
    const TxBuilder& b, uint64_t amount, uint64_t gas, std::string_view rid, std::string_view pwd,
    std::string_view payload, uint16_t rate);

}  // namespace wuzo_chain::mining
