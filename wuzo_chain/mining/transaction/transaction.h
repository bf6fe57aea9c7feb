#pragma once

// One transaction of any type (TxItr), the common behaviour every type starts from, the types
// the parser builds itself, the parser, and the gas rule.

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/error.h"
#include "record/runtime/record.h"
#include "wuzo_chain/mining/transaction/tx_base.h"

namespace wuzo_chain::cvm {
class VmRun;
}

namespace wuzo_chain::mining {

struct ContractTxNode;

// "tx type error": bytes that hold no common part, or whose common part names another class.
extern const Error ErrTxTypeError;
// "Unknown transaction type": a class with neither a built-in type nor a registered one.
extern const Error ErrUnknownTransactionType;

struct TxItemCountMap {
  // Address bytes → frozen height → change of balance.
  std::map<std::string, std::map<uint64_t, int64_t>> AddItems;
  // Sender address bytes → the nonce of its input.
  std::map<std::string, BigInt> Nonce;
};

class TxItr {
 public:
  virtual ~TxItr() = default;

  virtual void BuildHash() = 0;
  virtual Error CheckAddressBind() = 0;
  virtual bool CheckAddressFrozen(const TxEnv& env) = 0;
  virtual bool CheckDomain(const TxEnv& env) = 0;
  virtual bool CheckHashExist(const TxEnv& env) = 0;
  virtual Error CheckLockHeight(uint64_t height) = 0;
  virtual bool CheckRepeatedTx(const std::vector<std::shared_ptr<TxItr>>& txs) = 0;
  virtual Error CheckSign(const TxEnv& env) = 0;
  virtual uint64_t Class() = 0;
  virtual void CountTxHistory(const TxEnv& env, uint64_t height) = 0;
  virtual TxItemCountMap CountTxItemsNew(const TxEnv& env, uint64_t height) = 0;
  virtual std::string& GetBlockHash() = 0;
  virtual std::string GetBloom() = 0;
  virtual std::string GetComment() = 0;
  virtual uint64_t GetGas() = 0;
  virtual uint64_t GetGasUsed() = 0;
  virtual std::string& GetHash() = 0;
  virtual uint64_t GetLockHeight() = 0;
  virtual std::string GetPayload() = 0;
  virtual std::optional<std::string> GetSign(std::span<const uint8_t> prk, uint64_t index) = 0;
  virtual uint64_t GetSpend() = 0;
  virtual nlohmann::json GetVOJSON(const TxEnv& env) = 0;
  virtual std::vector<Vin>& GetVin() = 0;
  virtual std::vector<Vout>& GetVout() = 0;
  virtual std::optional<std::string> GetVoutSignSerialize(uint64_t index) = 0;
  virtual Result<std::string> Proto() = 0;
  virtual std::string Serialize() = 0;
  virtual void SetBloom(std::string_view bloom) = 0;
  virtual void SetClass(uint64_t cls) = 0;
  virtual void SetComment(std::string_view comment) = 0;
  virtual void SetGasUsed(uint64_t gas) = 0;
  virtual void SetPayload(std::string_view payload) = 0;
  virtual bool SetSign(uint64_t index, std::string_view sign) = 0;

  // The common part itself.
  virtual TxBase& Base() = 0;
  // The bytes a signer of input index signs: the common signing bytes, then the fields a type
  // of its own appends; none beyond the input count.
  virtual std::optional<std::string> GetWaitSign(uint64_t index) {
    return Base().GetWaitSign(index);
  }
};

using TxRef = std::shared_ptr<TxItr>;

// A type without fields of its own: the common part's forms, checks and counting.
class TxBaseItr : public TxItr {
 public:
  TxBaseItr() = default;
  explicit TxBaseItr(TxBase base) : base_(std::move(base)) {}

  void BuildHash() override { base_.BuildHashFrom(Serialize()); }
  Error CheckAddressBind() override { return Error(); }
  bool CheckAddressFrozen(const TxEnv& env) override { return base_.CheckAddressFrozen(env); }
  bool CheckDomain(const TxEnv& env) override { return base_.CheckDomain(env); }
  bool CheckHashExist(const TxEnv& env) override { return base_.CheckHashExist(env); }
  Error CheckLockHeight(uint64_t height) override { return base_.CheckLockHeight(height); }
  bool CheckRepeatedTx(const std::vector<TxRef>&) override { return true; }
  Error CheckSign(const TxEnv& env) override { return base_.CheckBase(env); }
  uint64_t Class() override { return base_.Type; }
  void CountTxHistory(const TxEnv& env, uint64_t height) override {
    base_.CountTxHistory(env, height);
  }
  TxItemCountMap CountTxItemsNew(const TxEnv& env, uint64_t height) override;
  std::string& GetBlockHash() override { return base_.BlockHash; }
  std::string GetBloom() override { return {}; }
  std::string GetComment() override { return base_.Comment; }
  uint64_t GetGas() override { return base_.Gas; }
  uint64_t GetGasUsed() override { return base_.GasUsed; }
  std::string& GetHash() override { return base_.Hash; }
  uint64_t GetLockHeight() override { return base_.LockHeight; }
  std::string GetPayload() override { return base_.Payload; }
  std::optional<std::string> GetSign(std::span<const uint8_t> prk, uint64_t index) override {
    return base_.GetSign(prk, index);
  }
  uint64_t GetSpend() override;
  nlohmann::json GetVOJSON(const TxEnv& env) override { return base_.ConversionVO(env); }
  std::vector<Vin>& GetVin() override { return base_.Vin; }
  std::vector<Vout>& GetVout() override { return base_.Vout; }
  std::optional<std::string> GetVoutSignSerialize(uint64_t index) override {
    return base_.GetVoutSignSerialize(index);
  }
  Result<std::string> Proto() override { return base_.Proto(); }
  std::string Serialize() override { return base_.Serialize(); }
  void SetBloom(std::string_view) override {}
  void SetClass(uint64_t cls) override { base_.Type = cls; }
  void SetComment(std::string_view c) override { base_.Comment = std::string(c); }
  void SetGasUsed(uint64_t gas) override { base_.GasUsed = gas; }
  void SetPayload(std::string_view p) override { base_.Payload = std::string(p); }
  bool SetSign(uint64_t index, std::string_view sign) override {
    return base_.SetSign(index, sign);
  }
  TxBase& Base() override { return base_; }

 protected:
  TxBase base_;
};

// The classes the parser builds itself. Pay, reward and vote reward have their own ids and
// checks (transaction_pay, transaction_reward, transaction_vote_reward); beyond those and
// deposit-out, the types carry their own fields but, until their subsystems give them their own
// forms, checks and counting, act as the common part.
class Tx_Pay : public TxBaseItr {
 public:
  using TxBaseItr::TxBaseItr;
  void BuildHash() override;
  Error CheckSign(const TxEnv& env) override;
};
// The staking types (transaction_deposit, transaction_revoke_deposit) read the account state of
// the node whose check ran last: their repeat rules have no other way to reach it.
class Tx_deposit_out : public TxBaseItr {
 public:
  using TxBaseItr::TxBaseItr;
  const TxEnv* RepeatEnv = nullptr;

  void BuildHash() override;
  Error CheckSign(const TxEnv& env) override;
  bool CheckRepeatedTx(const std::vector<TxRef>& txs) override;
  TxItemCountMap CountTxItemsNew(const TxEnv& env, uint64_t height) override;
  void CountTxHistory(const TxEnv& env, uint64_t height) override;
  uint64_t GetSpend() override { return base_.Gas; }
};
class Tx_reward : public TxBaseItr {
 public:
  using TxBaseItr::TxBaseItr;
  uint64_t AllReward = 0;
  // The chain store that keeps the bloom; without one the bloom reads empty and is not kept.
  db::leveldb::LevelDB* BloomStore = nullptr;

  void BuildHash() override;
  std::string Serialize() override;
  std::optional<std::string> GetWaitSign(uint64_t index) override;
  std::optional<std::string> GetSign(std::span<const uint8_t> prk, uint64_t index) override;
  Error CheckSign(const TxEnv& env) override;
  TxItemCountMap CountTxItemsNew(const TxEnv& env, uint64_t height) override;
  void CountTxHistory(const TxEnv& env, uint64_t height) override;
  std::string GetBloom() override;
  void SetBloom(std::string_view bloom) override;
  nlohmann::json GetVOJSON(const TxEnv& env) override;
  Result<std::string> Proto() override;
};
class Tx_deposit_in : public TxBaseItr {
 public:
  using TxBaseItr::TxBaseItr;
  std::string Puk;
  uint16_t Rate = 0;
  const TxEnv* RepeatEnv = nullptr;

  void BuildHash() override;
  std::string Serialize() override;
  std::optional<std::string> GetWaitSign(uint64_t index) override;
  std::optional<std::string> GetSign(std::span<const uint8_t> prk, uint64_t index) override;
  Error CheckSign(const TxEnv& env) override;
  bool CheckRepeatedTx(const std::vector<TxRef>& txs) override;
  TxItemCountMap CountTxItemsNew(const TxEnv& env, uint64_t height) override;
  void CountTxHistory(const TxEnv& env, uint64_t height) override;
  uint64_t GetSpend() override;
  nlohmann::json GetVOJSON(const TxEnv& env) override;
  Result<std::string> Proto() override;
  AddressCoin GetWitness(const TxEnv& env);
};
class Tx_vote_in : public TxBaseItr {
 public:
  using TxBaseItr::TxBaseItr;
  AddressCoin Vote;
  uint16_t VoteType = 0;
  uint16_t Rate = 0;
  const TxEnv* RepeatEnv = nullptr;

  void BuildHash() override;
  std::string Serialize() override;
  std::optional<std::string> GetWaitSign(uint64_t index) override;
  std::optional<std::string> GetSign(std::span<const uint8_t> prk, uint64_t index) override;
  Error CheckSign(const TxEnv& env) override;
  bool CheckRepeatedTx(const std::vector<TxRef>& txs) override;
  TxItemCountMap CountTxItemsNew(const TxEnv& env, uint64_t height) override;
  void CountTxHistory(const TxEnv& env, uint64_t height) override;
  uint64_t GetSpend() override;
  nlohmann::json GetVOJSON(const TxEnv& env) override;
  Result<std::string> Proto() override;
  AddressCoin GetWitness(const TxEnv& env);
  // Stores the record under its id in the main store; the address is not kept.
  void SetVoteAddr(const TxEnv& env, const AddressCoin& addr);
};
class Tx_vote_out : public TxBaseItr {
 public:
  using TxBaseItr::TxBaseItr;
  AddressCoin Vote;
  uint16_t VoteType = 0;
  const TxEnv* RepeatEnv = nullptr;

  void BuildHash() override;
  std::string Serialize() override;
  std::optional<std::string> GetWaitSign(uint64_t index) override;
  std::optional<std::string> GetSign(std::span<const uint8_t> prk, uint64_t index) override;
  Error CheckSign(const TxEnv& env) override;
  bool CheckRepeatedTx(const std::vector<TxRef>& txs) override;
  TxItemCountMap CountTxItemsNew(const TxEnv& env, uint64_t height) override;
  void CountTxHistory(const TxEnv& env, uint64_t height) override;
  uint64_t GetSpend() override { return base_.Gas; }
  nlohmann::json GetVOJSON(const TxEnv& env) override;
  Result<std::string> Proto() override;
  AddressCoin GetWitness(const TxEnv& env);
};
class Tx_Vote_Reward : public TxBaseItr {
 public:
  using TxBaseItr::TxBaseItr;
  uint64_t StartHeight = 0;
  uint64_t EndHeight = 0;

  void BuildHash() override;
  std::string Serialize() override;
  std::optional<std::string> GetWaitSign(uint64_t index) override;
  std::optional<std::string> GetSign(std::span<const uint8_t> prk, uint64_t index) override;
  Error CheckSign(const TxEnv& env) override;
  bool CheckRepeatedTx(const std::vector<TxRef>& txs) override;
  nlohmann::json GetVOJSON(const TxEnv& env) override;
  Result<std::string> Proto() override;
};
class Tx_nft : public TxBaseItr {
 public:
  using TxBaseItr::TxBaseItr;
  std::string NFT_ID;
  AddressCoin NFT_Owner;
  std::string NFT_name, NFT_symbol, NFT_resources;

  void BuildHash() override;
  std::string Serialize() override;
  std::optional<std::string> GetWaitSign(uint64_t index) override;
  std::optional<std::string> GetSign(std::span<const uint8_t> prk, uint64_t index) override;
  Error CheckSign(const TxEnv& env) override;
  bool CheckRepeatedTx(const std::vector<TxRef>& txs) override;
  TxItemCountMap CountTxItemsNew(const TxEnv& env, uint64_t height) override;
  void CountTxHistory(const TxEnv& env, uint64_t height) override;
  uint64_t GetSpend() override { return base_.Gas; }
  nlohmann::json GetVOJSON(const TxEnv& env) override;
  Result<std::string> Proto() override;
};
// Its forms, checks, counting and pre-executions are in transaction_contract.
class Tx_Contract : public TxBaseItr {
 public:
  using TxBaseItr::TxBaseItr;
  std::string Action;
  std::string GzipSource;
  uint64_t ContractClass = 0;
  uint64_t GasPrice = 0;
  std::string GzipAbi;
  // The node's contract machine and stores; null where the parser had no node's maker.
  std::shared_ptr<const ContractTxNode> Node;

  void BuildHash() override;
  std::string Serialize() override;
  std::optional<std::string> GetWaitSign(uint64_t index) override;
  std::optional<std::string> GetSign(std::span<const uint8_t> prk, uint64_t index) override;
  Error CheckSign(const TxEnv& env) override;
  bool CheckRepeatedTx(const std::vector<TxRef>& txs) override;
  TxItemCountMap CountTxItemsNew(const TxEnv& env, uint64_t height) override;
  std::string GetBloom() override;
  void SetBloom(std::string_view bloom) override;
  uint64_t GetGas() override;
  uint64_t GetSpend() override;
  nlohmann::json GetVOJSON(const TxEnv& env) override;
  Result<std::string> Proto() override;

  uint64_t GetGasLimit() const { return base_.Gas; }
  // Input 0, the caller, and output 0, the contract; null where the transaction has none.
  std::pair<Vin*, Vout*> GetContractInfo();
  Error PreExec();
  // The gas the run spent.
  Result<uint64_t> PreExecNew();
  // On run, whose caller, contract and transaction id the caller has set; its block is cleared.
  Error PreExecV1(cvm::VmRun& run);
};

// What a type of classes 44 to 49 adds to TxItr: it fills itself from its decoded record.
class ConvertibleTx {
 public:
  virtual ~ConvertibleTx() = default;
  // ErrTxTypeError unless the record's common part carries the type's class.
  virtual Error ConvertFrom(const record::runtime::Record& rec) = 0;
};

// No bytes give no transaction and no error. A class of 0 is taken from the record.
Result<TxRef> ParseTxBaseProto(uint64_t cls, const std::string* bytes,
                               const TxCtrlRegistry* registry = nullptr);

// DefaultTxToken for every class but contracts, which count what their pre-execution uses.
Result<uint64_t> GetTxGasUsed(const TxEnv& env, TxItr& tx);

}  // namespace wuzo_chain::mining
