/*
 * Runs the contract transactions of a counted block through the contract machine and records what
 * they leave behind. CountContract sets up one runner for the block, with the cached contracts
 * loaded first, and hands it to countContractOneV1 for each contract transaction in block order.
 * That call creates or calls the contract, writes its records and returns its events, which
 * CountContract gathers into a bloom for the block. The reward rates that countRewardContract
 * reads and the cached contract set live in the BalanceManager, so they outlast the block.
 */
#include "wuzo_chain/mining/accounting/contract_event.h"

#include <algorithm>

#include "quellnet/engine/log.h"
#include "utils/bytes.h"
#include "wuzo_chain/config/keys.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/cvm/abi/abi.h"
#include "wuzo_chain/cvm/abi/init.h"
#include "wuzo_chain/cvm/common/cvmutils/tools.h"
#include "wuzo_chain/cvm/precompiled/reward_abi.h"
#include "wuzo_chain/cvm/precompiled/reward_payload.h"
#include "wuzo_chain/cvm/precompiled/token.h"
#include "wuzo_chain/cvm/vm/opcodes/opcodes.h"
#include "wuzo_chain/cvm/vm_run.h"
#include "wuzo_chain/db/db.h"
#include "wuzo_chain/event/event.h"
#include "wuzo_chain/mining/accounting/balance_manager.h"
#include "wuzo_chain/mining/block/bloom.h"
#include "wuzo_chain/mining/block/chain.h"
#include "wuzo_chain/mining/block/node_state.h"
#include "wuzo_chain/mining/state/leveldb.h"
#include "wuzo_chain/mining/state/log.h"
#include "wuzo_chain/mining/transaction/transaction_deposit_free_gas.h"
#include "wuzo_chain/mining/transaction/transaction_pay.h"
#include "wuzo_chain/protos/subscribe.rec.h"

namespace wuzo_chain::mining {

namespace {

// The id without the "0x" of its hexadecimal text.
std::string IdText(const cvm::abi::ABI& abi, const std::string& name) {
  // An event name the abi lacks gives an empty id, and so does hex text with nothing after its
  // first two characters.
  auto it = abi.Events.find(name);
  if (it == abi.Events.end()) return {};
  std::string hex = it->second.ID.Hex();
  return hex.size() > 2 ? hex.substr(2) : std::string();
}

// A rate is a percentage of what is passed on.
constexpr uint16_t kMaxRate = 100;

namespace cfg = wuzo_chain::config;
using cvm::common::cvmutils::Int;

constexpr uint8_t kRevert = 0xFD;
// Goes into the transaction context of the runner; the gas a run may use is passed to cvm::Run
// separately.
constexpr uint64_t kBlockGasLimit = 100000;
// Replaces the transaction's own gas limit when CheckTxFreeGas accepts the call.
constexpr uint64_t kFreeGasLimit = 1200000000;
// Passed as the call's value for a storage proxy contract, in place of the value of the
// transaction's output.
constexpr uint64_t kProxyCallValue = 100000000000000;

// v fills the first of the four words and the other three stay zero.
Int U64(uint64_t v) { return Int::FromWords({v, 0, 0, 0}); }

// Copies the bytes into a vector of its own, so the result does not depend on s staying alive.
std::vector<uint8_t> BytesEvent(std::string_view s) {
  auto b = utils::String2bytes(s);
  return {b.begin(), b.end()};
}

// An opcode missing from the table gives an empty name, which the log lines then print as nothing.
std::string OpName(uint8_t op) {
  auto it = cvm::vm::opcodes::opCodeToString.find(op);
  return it == cvm::vm::opcodes::opCodeToString.end() ? std::string() : it->second;
}

// A record of a created contract under prefix + its address, unless its value is empty.
void SaveContractRecord(LevelDB& main, std::string_view prefix, const AddressCoin& contract,
                        std::string_view value, std::string_view failure) {
  if (value.empty()) return;
  std::string key(prefix);
  key.append(utils::Bytes2string(contract.Bytes()));
  if (Error e = main.Set(key, value)) LogInfo("%s:%s", std::string(failure), e.Text());
}

// The three checks are independent of each other: a contract that passes two of them gets two
// records, and one that passes none gets none. They go through the runner the contract was just
// created with.
void SaveTokenRecords(LevelDB& main, cvm::VmRun& runner, cvm::common::ChainSettings& settings,
                      const AddressCoin& from, const AddressCoin& contract) {
  if (auto [info, ok] = cvm::precompiled::CheckErc20(runner, settings, from, contract); ok) {
    (void)db::SaveErc20Info(main, info);
  }
  if (auto [info, ok] = cvm::precompiled::CheckErc721(runner, from, contract); ok) {
    (void)db::SaveErc721Info(main, info);
  }
  if (auto [info, ok] = cvm::precompiled::CheckErc1155(runner, from, contract); ok) {
    (void)db::SaveErc1155Info(main, info);
  }
}

}  // namespace

// An abi that cannot be parsed yields two empty ids instead of an error, so a caller has to expect
// empty text.
RewardContractEventIds ComputeRewardContractEventIds() {
  cvm::abi::Init();
  auto abi = cvm::abi::JSON(cvm::precompiled::RewardABI);
  if (!abi) return {};
  return {IdText(*abi, "LogRewardHistory"), IdText(*abi, "LogCommunityRewardPool")};
}

// Takes a rate out of a call to the reward contract and stores it for the sender. It reads the
// payload itself and does not use the result of the contract's run.
void countRewardContract(const TxEnv& env, BalanceManager& bm, const AddressCoin& rewardContract,
                         TxItr& tx) {
  if (!dynamic_cast<Tx_Contract*>(&tx) || tx.GetVin().empty() || tx.GetVout().empty()) return;
  // An unset contract address names no contract, not an output without address.
  if (rewardContract.empty() || tx.GetVout()[0].Address.Bytes() != rewardContract.Bytes()) return;
  std::string payload = tx.GetPayload();
  auto [method, arg] = cvm::precompiled::UnpackReward(utils::String2bytes(payload));
  // The method id is compared as hexadecimal text without "0x"; calls of other methods leave the
  // ratios alone.
  if (method != "4afe2f80") return;
  uint16_t rate = static_cast<uint8_t>(arg.u64());
  // A rate above the whole would pay out more than the pool holds.
  if (rate > kMaxRate) return;
  // Rates from 0 to 100 get here, both ends included. The key is the sender's raw address bytes,
  // so a sender has one ratio and a later call replaces it.
  const AddressCoin& sender = tx.GetVin()[0].GetPukToAddr(env);
  bm.witnessRatio.Store(std::string(utils::Bytes2string(sender.Bytes())), rate);
}

// Without a block head or a database it returns before anything runs or is written.
void CountContract(CountEnv& c, cvm::CvmNode& cvm, const BlockHeadVO& bhvo) {
  const TxEnv& env = c.env;
  if (!bhvo.BH || !env.LevelDB) return;
  const BlockHead& bh = *bhvo.BH;
  cvm::Block block;
  block.Coinbase = bh.Witness;
  block.Timestamp = U64(static_cast<uint64_t>(bh.Time));
  block.Number = U64(bh.Height);
  block.Hash = cvm::common::cvmutils::BytesDataToCVMIntHash(utils::String2bytes(bh.Hash));
  auto runner = cvm::VmRun::NewVmRun(cvm, {}, {}, {}, block);

  const AddressCoin rewardContract =
      keystore::v2::coin_address::AddressFromB58String(cvm.RewardContract());
  // An unset reward contract is left out of the list, while the cached contracts are loaded either
  // way.
  std::vector<AddressCoin> preload;
  if (!rewardContract.empty()) preload.push_back(rewardContract);
  for (const AddressCoin& a : SetCacheContract(*c.balance, {}, {})) preload.push_back(a);
  runner->SetStorage(preload);

  std::atomic<int64_t> created{0};
  std::vector<protos::ContractEventInfo> events;
  for (const auto& tx : bhvo.Txs) {
    if (tx->Class() != cfg::Wallet_tx_type_contract || !dynamic_cast<Tx_Contract*>(tx.get()) ||
        tx->GetVin().empty() || tx->GetVout().empty()) {
      continue;
    }
    // The hash goes into the transaction context below, so it has to be built first.
    tx->BuildHash();
    // The runner is shared by the whole block, so the reward flag and the context are set again
    // before each transaction.
    runner->SetReward(false);
    runner->SetTxContext(tx->GetVin()[0].GetPukToAddr(env), tx->GetVout()[0].Address,
                         BytesEvent(tx->GetHash()), bh.Time, bh.Height, 0, kBlockGasLimit);
    auto infos = countContractOneV1(c, *runner, *tx, bhvo, created);
    for (auto& info : infos) events.push_back(std::move(info));
    countRewardContract(env, *c.balance, rewardContract, *tx);
  }

  // Added once per block, with the successful creations only: three create transactions of which
  // one reverts add 2. A failure is logged and the bloom is still saved.
  if (Error e = db::IncContractCount(*env.LevelDB, BigInt(created.load()))) {
    LogError("更新合约数量失败:%s", e.Text());
  }
  HasherPool own;
  // Built from the events of the whole block. A block without events still gets a bloom saved
  // under its height.
  Bloom bloom = CreateBloom(c.state ? c.state->hasherPool : own, events);
  if (Error e = SaveBlockHeadBloom(*env.LevelDB, bh.Height, bloom.Bytes())) {
    LogError("保存区块bloom失败：%s", e.Text());
  }
}

// An empty result can mean a transaction that is no contract, a failed run or a run without
// events; the caller cannot tell them apart.
std::vector<protos::ContractEventInfo> countContractOneV1(CountEnv& c, cvm::VmRun& runner,
                                                          TxItr& tx, const BlockHeadVO& bhvo,
                                                          std::atomic<int64_t>& created) {
  const TxEnv& env = c.env;
  auto* contract = dynamic_cast<Tx_Contract*>(&tx);
  if (!contract || tx.GetVin().empty() || tx.GetVout().empty() || !env.LevelDB) return {};
  tx.BuildHash();
  const AddressCoin from = tx.GetVin()[0].GetPukToAddr(env);
  const Vout& out = tx.GetVout()[0];
  const std::string payload = tx.GetPayload();
  const auto code = utils::String2bytes(payload);
  LevelDB& main = *env.LevelDB;

  cvm::RunOutput run;
  if (contract->Action == "create") {
    run = cvm::Run(code, contract->GetGasLimit(), contract->GasPrice, out.Value, true, runner);
    const uint8_t op = run.result.ExitOpCode;
    // A revert ends a creation just as an error does: nothing is counted or saved for the
    // contract.
    if (run.err || op == kRevert) {
      LogError("合约创建失败,错误信息：%s,退出码%s", run.err ? run.err.Text() : std::string(),
               OpName(op));
      return {};
    }
    LogInfo("合约创建成功，退出码：%s", OpName(op));
    created.fetch_add(1);
    SaveContractRecord(main, cfg::DBKEY_contract_source, out.Address, contract->GzipSource,
                       "合约源代码保存失败");
    SaveContractRecord(main, cfg::DBKEY_contract_abi, out.Address, contract->GzipAbi,
                       "合约源abi保存失败");
    SaveContractRecord(main, cfg::DBKEY_contract_bin, out.Address, payload, "合约源bin保存失败");
    if (contract->ContractClass != 0) {
      if (Error e = SetSpecialContract(main, from, out.Address, contract->ContractClass)) {
        LogInfo("特定类型合约记录失败:%s", e.Text());
      }
    }
    if (env.Settings) SaveTokenRecords(main, runner, env.Settings->chain, from, out.Address);
  } else {
    // This class runs with the total coin amount as its gas limit and a fixed value, whatever
    // limit and output value the transaction carries.
    if (contract->ContractClass == cfg::CLOUD_STORAGE_PROXY_CONTRACT) {
      run = cvm::Run(code, cfg::Mining_coin_total, contract->GasPrice, kProxyCallValue, false,
                     runner);
    } else {
      BalanceManager& bm = *c.balance;
      // No entry for the sender gives nullopt, which is different from an entry whose count is 0.
      auto limit = [&bm](const AddressCoin& sender) -> std::optional<uint64_t> {
        auto item = bm.freeGasAddrSet.Load(std::string(utils::Bytes2string(sender.Bytes())));
        if (!item || !*item) return std::nullopt;
        return static_cast<uint64_t>((*item)->LimitCount);
      };
      const bool free = CheckTxFreeGas(env, tx, limit).first;
      run = cvm::Run(code, free ? kFreeGasLimit : contract->GetGasLimit(), contract->GasPrice,
                     out.Value, false, runner);
    }
    const uint8_t op = run.result.ExitOpCode;
    const std::string name = OpName(op);
    if (run.err) {
      LogError("%s", "合约调用失败，退出码" + name + ",失败原因:" + run.err.Text());
      LogError("%s", "执行合约调用失败，退出码" + name);
      return {};
    }
    // A revert comes without run.err, so its reason has to be unpacked from the result data. An
    // unreadable reason is logged, and the call counts as failed either way.
    if (op == kRevert) {
      auto reason = cvm::abi::UnpackRevert(run.result.ResultData);
      if (!reason) LogError("合约调用失败,错误信息：%s,退出码%s", reason.error().Text(), name);
      LogError("%s", "合约调用失败,退出码:" + name +
                         ",解析出的失败原因:" + (reason ? *reason : std::string()));
      LogError("%s", "执行合约调用失败，退出码" + name);
      return {};
    }
  }

  std::vector<protos::ContractEventInfo> infos;
  for (const protos::ContractEvent& ev : run.events) {
    protos::ContractEventInfo info;
    info.BlockHeight = static_cast<int64_t>(bhvo.BH->Height);
    info.Topic = ev.Topic;
    info.TxId = ev.TxId;
    info.ContractAddress = ev.ContractAddress;
    info.EventData = ev.EventData;
    infos.push_back(std::move(info));
  }
  // A run without events writes no bloom for the transaction and publishes nothing.
  if (infos.empty()) return infos;
  HasherPool own;
  Bloom bloom = CreateBloom(c.state ? c.state->hasherPool : own, infos);
  std::string key(cfg::DBKEY_tx_bloom);
  key.append(tx.GetHash());
  (void)main.Set(key, bloom.Bytes());
  // The bus is optional. The list takes a copy of infos because the caller still needs them for
  // the block's bloom.
  if (event::EventBus* bus = c.balance->eventBus) {
    protos::ContractEventInfoList list;
    list.ContractEvents = infos;
    bus->Publish(kEventContractTopic, std::move(list));
  }
  return infos;
}

// Updates the cached set and returns what it then holds. Two empty lists make it a plain read, as
// CountContract uses it.
std::vector<AddressCoin> SetCacheContract(BalanceManager& bm, const std::vector<AddressCoin>& add,
                                          const std::vector<AddressCoin>& remove) {
  auto key = [](const AddressCoin& a) { return std::string(utils::Bytes2string(a.Bytes())); };
  for (const AddressCoin& a : add) bm.tmpCacheContract.Store(key(a), true);
  // Removals come after additions, so an address in both lists ends up out of the set.
  for (const AddressCoin& a : remove) bm.tmpCacheContract.Delete(key(a));
  std::vector<std::string> keys;
  bm.tmpCacheContract.Range([&](const std::string& k, const bool&) {
    keys.push_back(k);
    return true;
  });
  // Sorting by address bytes gives the same preload order for the same set, whatever order Range
  // visits it in.
  std::sort(keys.begin(), keys.end());
  std::vector<AddressCoin> out;
  for (const std::string& k : keys) out.emplace_back(BytesEvent(k));
  return out;
}

}  // namespace wuzo_chain::mining
