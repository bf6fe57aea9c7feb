#pragma once

// The chain's entry point to the contract machine: one runner per contract transaction, or per
// block for a block's contract accounting. A runner with a block context persists what its
// successful runs did (state objects, gas used, events, internal transfers); one without runs
// read-only. A failed or reverted run leaves no trace in the state.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "wuzo_chain/cvm/storage/storage.h"
#include "wuzo_chain/cvm/vm/cvm.h"
#include "wuzo_chain/protos/subscribe.rec.h"

namespace wuzo_chain::cvm {

using common::cvmutils::Int;
using db::leveldb::LevelDB;
using keystore::v2::coin_address::AddressCoin;
using platform::error::Error;
using platform::error::Result;
using vm::ExecuteResult;
using vm::environment::Block;

// The selector of the reward contract's distribution function.
inline constexpr uint8_t DISTRIBUTE_ID[4] = {0xd0, 0x55, 0x8c, 0x34};

extern const Error ErrMiningRewardTx;    // "mining reward tx is warn"
extern const Error ErrAddressCollision;  // "contract address collision"
extern const Error ErrContractCodeNull;  // "contract code is null"

// What a node's runners share: the two state-object caches and the reward contract setting.
// A host makes one per node.
class CvmNode {
 public:
  explicit CvmNode(storage::Env env) : env_(env) {}
  CvmNode(const CvmNode&) = delete;
  CvmNode& operator=(const CvmNode&) = delete;

  const storage::Env& Env() const { return env_; }
  storage::ObjectCache& globalCacheObj() { return globalCacheObj_; }
  storage::ObjectCache& globalCacheContractObj() { return globalCacheContractObj_; }
  // The reward system contract's chain address text; empty unless the host sets it.
  std::string RewardContract() const;
  void SetRewardContract(std::string text);
  // The network time unless a test injects another.
  std::function<std::chrono::system_clock::time_point()> Clock;

 private:
  storage::Env env_;
  storage::ObjectCache globalCacheObj_;
  storage::ObjectCache globalCacheContractObj_;
  mutable std::mutex mu_;
  std::string rewardContract_;
};

struct RunOutput {
  ExecuteResult result;
  std::vector<protos::ContractEvent> events;
  Error err;

  // The call ended without an error and without REVERT, so its data is the contract's answer; a
  // revert's data is only a reason.
  bool Answered() const;
};

class VmRun {
 public:
  static std::unique_ptr<VmRun> NewVmRun(CvmNode& node, AddressCoin from, AddressCoin to,
                                         std::vector<uint8_t> txhash, std::optional<Block> block);

  void SetStorage(std::span<const AddressCoin> addresses = {});
  // Without a block the runner is read-only.
  void SetBlock(std::optional<Block> block) { block_ = std::move(block); }
  void SetTxContext(AddressCoin from, AddressCoin to, std::vector<uint8_t> txhash,
                    int64_t timestamp, uint64_t height, uint64_t difficulty, uint64_t gasLimit);
  void SetReward(bool flag) { isReward_ = flag; }
  void CacheStorage(const AddressCoin& address);
  void UpdateCacheObjBalance(const AddressCoin& address, uint64_t value);

  // On a fresh state made for this call.
  RunOutput Run(std::span<const uint8_t> payload, uint64_t gas, uint64_t gasPrice, uint64_t value,
                bool isCreate);

  // A call that only reads: on the runner's state and block, with the read-only completion, its
  // writes undone afterwards and the runner's records and event list untouched.
  RunOutput Probe(std::span<const uint8_t> payload, uint64_t gas);

  storage::Storage* State() { return s_.get(); }
  const std::optional<Block>& BlockContext() const { return block_; }

  // On the runner's state, which SetStorage must have made.
  friend RunOutput Run(std::span<const uint8_t> payload, uint64_t gas, uint64_t gasPrice,
                       uint64_t value, bool isCreate, VmRun& runner);

 private:
  RunOutput run(std::span<const uint8_t> payload, uint64_t gas, uint64_t gasPrice, uint64_t value,
                bool isCreate, bool probe);
  explicit VmRun(CvmNode& node) : node_(node) {}

  Error checkMiningReward(std::span<const uint8_t> payload) const;
  void callback(const ExecuteResult& result, const Error& err);
  void callbackReadOnly(const ExecuteResult& result, const Error& err);
  Result<std::vector<protos::ContractEvent>> emitContractEvent(const ExecuteResult& result);
  Error emitContractInternalTx(const ExecuteResult& result);
  Block defaultBlock() const;

  CvmNode& node_;
  AddressCoin from_, to_;
  std::vector<uint8_t> txHash_;
  int64_t timestamp_ = 0;
  uint64_t height_ = 0;
  std::optional<Block> block_;
  std::vector<protos::ContractEvent> contractEvents_;
  std::unique_ptr<storage::Storage> s_;
  uint64_t gasLimit_ = 0;
  bool isReward_ = false;
  std::vector<uint8_t> payload_;
  // The block context of the run in progress.
  const Block* runBlock_ = nullptr;
};

RunOutput Run(std::span<const uint8_t> payload, uint64_t gas, uint64_t gasPrice, uint64_t value,
              bool isCreate, VmRun& runner);

// Empty when the topic can be recorded.
Error checkTopicStr(std::string_view topicHex);

}  // namespace wuzo_chain::cvm
