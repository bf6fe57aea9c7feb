#pragma once

// The publish of a token (class 10) and the payment in one (class 11).

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "wuzo_chain/mining/transaction/transaction.h"

namespace wuzo_chain::mining {

class TxTokenPublish : public TxBaseItr {
 public:
  using TxBaseItr::TxBaseItr;
  std::string Token_name;
  std::string Token_symbol;
  BigInt Token_supply;
  uint64_t Token_accuracy = 0;
  uint64_t Token_Vout_total = 0;
  std::vector<mining::Vout> Token_Vout;

  void BuildHash() override;
  std::string Serialize() override;
  std::optional<std::string> GetWaitSign(uint64_t index) override;
  std::optional<std::string> GetSign(std::span<const uint8_t> prk, uint64_t index) override;
  // Also refuses a publish without token outputs: its registry entry takes its owner from the
  // first one.
  Error CheckSign(const TxEnv& env) override;
  TxItemCountMap CountTxItemsNew(const TxEnv& env, uint64_t height) override;
  uint64_t GetSpend() override { return base_.Gas; }
  nlohmann::json GetVOJSON(const TxEnv& env) override;
  Result<std::string> Proto() override;

 private:
  std::string Tail() const;
};

class TxTokenPay : public TxBaseItr {
 public:
  using TxBaseItr::TxBaseItr;
  std::string Token_txid;
  uint64_t Token_Vin_total = 0;
  std::vector<mining::Vin> Token_Vin;
  uint64_t Token_Vout_total = 0;
  std::vector<mining::Vout> Token_Vout;

  void BuildHash() override;
  std::string Serialize() override;
  std::optional<std::string> GetWaitSign(uint64_t index) override;
  std::optional<std::string> GetSign(std::span<const uint8_t> prk, uint64_t index) override;
  // A token input that carries a signature or a nonce is refused rather than cleared, so that
  // the check changes nothing and a relayer cannot change a valid payment's id. With a state
  // store in env the token id must be a registered one.
  Error CheckSign(const TxEnv& env) override;
  TxItemCountMap CountTxItemsNew(const TxEnv& env, uint64_t height) override;
  uint64_t GetSpend() override { return base_.Gas; }
  nlohmann::json GetVOJSON(const TxEnv& env) override;
  Result<std::string> Proto() override;
  // The sum of the token outputs, which cannot wrap.
  BigInt TokenTotal() const;
};

Result<std::shared_ptr<TxTokenPublish>> ParseTokenPublish(const std::string& bytes);
Result<std::shared_ptr<TxTokenPay>> ParseTokenPay(const std::string& bytes);

}  // namespace wuzo_chain::mining
