#pragma once

// The revoke of a vote withdrawal (class 49): while the withdrawn amount is still frozen, the
// owner takes the withdrawal back and its role is restored from the pending record.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "wuzo_chain/mining/transaction/transaction.h"
#include "wuzo_chain/mining/transaction/transaction_controller.h"
#include "wuzo_chain/mining/transaction/transaction_vote_inout.h"

namespace wuzo_chain::mining {

class Tx_revoke_vote_in : public TxBaseItr, public ConvertibleTx {
 public:
  using TxBaseItr::TxBaseItr;
  AddressCoin Vote;
  uint16_t VoteType = 0;
  uint16_t Rate = 0;
  std::string RevokeId;  // the vote-out's id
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
  // Stores the record under its id in the main store; the address is not kept.
  void SetVoteAddr(const TxEnv& env, const AddressCoin& addr);
  Error ConvertFrom(const record::runtime::Record& rec) override;
};

// Lets the parser build class 49; the process-wide registry has it from start-up.
void RegisterRevokeVoteIn(TxCtrlRegistry& reg);

// Value, rate and name come from the record of rid; rate, amount and payload are not used. A
// null transaction and no error when every lock height was taken.
Result<std::shared_ptr<Tx_revoke_vote_in>> CreateRevokeTxVoteOut(
    const TxBuilder& b, uint16_t voteType, uint16_t rate, const AddressCoin& vote,
    const AddressCoin& owner, uint64_t amount, uint64_t gas, std::string_view rid,
    std::string_view pwd, std::string_view payload);

}  // namespace wuzo_chain::mining
