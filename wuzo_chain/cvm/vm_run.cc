/*
 * Runs one contract call or create against the node's storage and, when it may persist, commits
 * the writes and records gas used, events and internal transactions under the transaction hash.
 * The core is VmRun::run: it takes a snapshot, builds the context and starts a machine, whose
 * result callback first undoes a failed or reverted run and then goes to callback or
 * callbackReadOnly. A probe takes the same path but its changes are undone. Calls to the reward
 * contract's distribution are refused unless the runner is a reward run. The transaction context
 * has to be set before a run, as both callbacks and context read it.
 */
#include "wuzo_chain/cvm/vm_run.h"

#include <algorithm>
#include <cstdio>

#include "quellnet/engine/log.h"
#include "quellnet/ntp/ntp.h"
#include "utils/bytes.h"
#include "wuzo_chain/config/keys.h"
#include "wuzo_chain/cvm/common/cvmutils/tools.h"
#include "wuzo_chain/cvm/vm/opcodes/opcodes.h"
#include "wuzo_chain/db/db.h"

namespace wuzo_chain::cvm {

namespace cu = common::cvmutils;
namespace cfg = wuzo_chain::config;

const Error ErrMiningRewardTx = Error::New("mining reward tx is warn");
const Error ErrAddressCollision = Error::New("contract address collision");
const Error ErrContractCodeNull = Error::New("contract code is null");

namespace {

// A run that ends in REVERT carries no error, so it can be told from a success only by its exit
// opcode.
constexpr uint8_t kRevert = 0xFD;
// Events whose data hex is longer are left out.
constexpr size_t kMaxEventDataHex = 65535;
constexpr size_t kMaxTopics = 15;

Int U64(uint64_t v) { return Int::FromWords({v, 0, 0, 0}); }

std::string Hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  s.reserve(b.size() * 2);
  for (uint8_t c : b) s += {d[c >> 4], d[c & 15]};
  return s;
}

std::string Hex(std::string_view b) {
  return Hex(std::span(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
}

template <typename... A>
void LogError(quellnet::engine::LogFormat<A...> f, const A&... a) {
  // Without a logger the message is dropped.
  if (auto* l = quellnet::engine::Log()) l->Error(f, a...);
}

}  // namespace

bool RunOutput::Answered() const { return !err && result.ExitOpCode != kRevert; }

// Returns a copy made under the lock, so the caller's text cannot change when another thread sets
// a new one.
std::string CvmNode::RewardContract() const {
  std::lock_guard l(mu_);
  return rewardContract_;
}

void CvmNode::SetRewardContract(std::string text) {
  std::lock_guard l(mu_);
  rewardContract_ = std::move(text);
}

// Takes the hex form, two digits a byte, so a 32-byte topic has 64 and passes. Empty is refused,
// which leaves out events without topics.
Error checkTopicStr(std::string_view topicHex) {
  if (topicHex.empty()) return Error::New("topic can not empty");
  if (topicHex.size() >= 256) return Error::New("topic too long");
  return {};
}

std::unique_ptr<VmRun> VmRun::NewVmRun(CvmNode& node, AddressCoin from, AddressCoin to,
                                       std::vector<uint8_t> txhash, std::optional<Block> block) {
  std::unique_ptr<VmRun> r(new VmRun(node));
  r->from_ = std::move(from);
  r->to_ = std::move(to);
  r->txHash_ = std::move(txhash);
  r->block_ = std::move(block);
  return r;
}

// Replaces the storage, so later runs no longer work on what the previous one held. Only the form
// with addresses is given the node's global cache.
void VmRun::SetStorage(std::span<const AddressCoin> addresses) {
  s_ = addresses.empty()
           ? storage::Storage::NewStorage(node_.Env())
           : storage::Storage::NewStorageWithCache(node_.Env(), node_.globalCacheObj(), addresses);
}

void VmRun::SetTxContext(AddressCoin from, AddressCoin to, std::vector<uint8_t> txhash,
                         int64_t timestamp, uint64_t height, uint64_t difficulty,
                         uint64_t gasLimit) {
  from_ = std::move(from);
  to_ = std::move(to);
  txHash_ = std::move(txhash);
  timestamp_ = timestamp;
  height_ = height;
  // The runner's own block takes only the difficulty and gas limit from here. Timestamp and height
  // are used by defaultBlock, for a runner without one.
  if (block_) {
    block_->Difficulty = U64(difficulty);
    block_->GasLimit = U64(gasLimit);
  }
}

// Does nothing before a storage exists or when it has no cached object for the address.
void VmRun::CacheStorage(const AddressCoin& address) {
  if (!s_) return;
  if (auto o = s_->GetCacheObj(address))
    node_.globalCacheContractObj().Put(address.B58String(), *o);
}

void VmRun::UpdateCacheObjBalance(const AddressCoin& address, uint64_t value) {
  if (!isReward_ || !s_ || !s_->GetCacheObj(address)) return;
  s_->UpdateCacheObjBalance(address, U64(value));
}

// The block for a runner that was given none. Zero means unset for both timestamp and height: they
// then come from the node's clock, or network time, and from the highest block in the database.
// The time is in whole seconds.
Block VmRun::defaultBlock() const {
  Block b;
  b.Coinbase = from_;
  int64_t ts = timestamp_;
  if (ts == 0) {
    auto now = node_.Clock ? node_.Clock() : quellnet::ntp::GetNtpTime();
    ts = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  }
  b.Timestamp = U64(static_cast<uint64_t>(ts));
  b.Number = U64(height_ != 0 ? height_ : db::GetHighstBlock(*node_.Env().db));
  b.GasLimit = U64(10000000000ULL);
  return b;
}

namespace {

// The first four bytes of call data select the function; shorter data cannot name it.
bool IsDistribute(std::span<const uint8_t> payload) {
  return payload.size() >= 4 && std::equal(payload.begin(), payload.begin() + 4, DISTRIBUTE_ID);
}

}  // namespace

// Covers the run's own target only; calls made by contracts during the run are covered by the
// guard set in run.
Error VmRun::checkMiningReward(std::span<const uint8_t> payload) const {
  if (isReward_) return {};
  const AddressCoin reward =
      keystore::v2::coin_address::AddressFromB58String(node_.RewardContract());
  if (!(to_ == reward) || !IsDistribute(payload)) return {};
  return ErrMiningRewardTx;
}

// Starts from a new storage on each call. The free function Run and Probe keep the one already
// set, so they see what was done on it before.
RunOutput VmRun::Run(std::span<const uint8_t> payload, uint64_t gas, uint64_t gasPrice,
                     uint64_t value, bool isCreate) {
  SetStorage();
  return cvm::Run(payload, gas, gasPrice, value, isCreate, *this);
}

RunOutput Run(std::span<const uint8_t> payload, uint64_t gas, uint64_t gasPrice, uint64_t value,
              bool isCreate, VmRun& r) {
  return r.run(payload, gas, gasPrice, value, isCreate, false);
}

// Leaves the events and gas limit of the last real run as they are, and run reverts the storage
// even after a success.
RunOutput VmRun::Probe(std::span<const uint8_t> payload, uint64_t gas) {
  return run(payload, gas, 1, 0, false, true);
}

RunOutput VmRun::run(std::span<const uint8_t> payload, uint64_t gas, uint64_t gasPrice,
                     uint64_t value, bool isCreate, bool probe) {
  VmRun& r = *this;
  RunOutput out;
  if (Error e = r.checkMiningReward(payload)) {
    out.err = e;
    return out;
  }
  if (!probe) {
    r.contractEvents_.clear();
    // callback subtracts the gas left from this: a limit of 100000 with 40000 left is recorded as
    // 60000 used.
    r.gasLimit_ = gas;
  }
  if (!r.s_) r.SetStorage();
  storage::Storage& s = *r.s_;
  // Taken before the first read, so every way out below can go back to the same point.
  const int snap = s.Snapshot();
  // Moves out into the returned value, so each use has to return at once.
  auto fail = [&](Error e) {
    s.RevertToSnapshot(snap);
    out.err = std::move(e);
    return std::move(out);
  };

  vm::environment::Context ctx;
  if (isCreate) {
    auto h = s.GetCodeHash(r.to_);
    if (!h) return fail(h.error());
    // A code hash other than zero means that a contract already lives at this address.
    if (!h->IsZero()) return fail(ErrAddressCollision);
    ctx.Contract.Address = r.to_;
    // For a create the payload is the init code and the message data stays empty; for a call it is
    // the message data.
    ctx.Contract.Code = std::vector<uint8_t>(payload.begin(), payload.end());
    ctx.Contract.Hash = cu::BytesDataToCVMIntHash(cu::Keccak256(payload));
  } else {
    auto code = s.GetCode(r.to_);
    if (!code) return fail(code.error());
    if (code->empty()) return fail(ErrContractCodeNull);
    auto h = s.GetCodeHash(r.to_);
    if (!h) return fail(h.error());
    ctx.Contract.Address = r.to_;
    ctx.Contract.Code = std::move(*code);
    ctx.Contract.Hash = std::move(*h);
    r.payload_.assign(payload.begin(), payload.end());
    ctx.Message.Data = r.payload_;
  }

  // A runner without a block stays read-only for every run.
  const bool persist = r.block_.has_value() && !probe;
  const Block block = r.block_ ? *r.block_ : r.defaultBlock();
  // Points at a local so that the callbacks, which run inside ExecuteContract, see the block of
  // this run. It is cleared right after the machine returns.
  r.runBlock_ = &block;
  ctx.Block = block;
  ctx.Transaction.TxHash = r.txHash_;
  ctx.Transaction.Origin = r.from_;
  ctx.Transaction.GasPrice = U64(gasPrice);
  ctx.Transaction.GasLimit = U64(gas);
  ctx.Message.Caller = r.from_;
  ctx.Message.Value = U64(value);

  vm::CVMParam p;
  p.MaxStackDepth = 1024;
  p.ExternalStore = &s;
  p.Settings = r.node_.Env().settings;
  p.Context = std::move(ctx);
  // A contract could call the distribution for a run that is not a reward run: every frame's
  // calls are checked, not only the target.
  if (!r.isReward_) {
    // Read once per run, so a change of the reward contract during the run has no effect on its
    // guard. Without a reward address no guard is set.
    AddressCoin reward = keystore::v2::coin_address::AddressFromB58String(r.node_.RewardContract());
    if (!reward.empty()) {
      p.Guard = std::make_shared<const vm::CallGuard>(
          [reward = std::move(reward)](const AddressCoin& to, std::span<const uint8_t> data) {
            return to == reward && IsDistribute(data) ? ErrMiningRewardTx : Error();
          });
    }
  }
  // The persisting callback sees a failed run too; it must undo before anything is committed.
  p.ResultCallback = [&r, &s, snap, persist](const ExecuteResult& res, const Error& err) {
    // A storage error counts as a failure even when the machine reports none; callback tests the
    // same three conditions before it writes.
    if (err || res.ExitOpCode == kRevert || s.Err()) s.RevertToSnapshot(snap);
    if (persist) {
      r.callback(res, err);
    } else {
      r.callbackReadOnly(res, err);
    }
  };
  auto machine = vm::CVM::New(std::move(p));
  auto [res, err] = machine->ExecuteContract(isCreate, 0);
  r.runBlock_ = nullptr;
  // Turns a storage error the machine did not report into the error of the run.
  if (!err && s.Err()) err = s.Err();
  if (err) return fail(err);
  // A reverted run is returned without an error, with its result for the caller to read;
  // RunOutput::Answered tells it from a success.
  if (probe || res.ExitOpCode == kRevert) s.RevertToSnapshot(snap);
  out.result = std::move(res);
  if (!probe) out.events = r.contractEvents_;
  return out;
}

void VmRun::callbackReadOnly(const ExecuteResult&, const Error& err) {
  if (err) std::printf("callback err info: %s\n", err.Text().c_str());
}

// Nothing is written for a failed or reverted run, not even its gas. After the commit, a record
// that cannot be saved is only logged, because the state is already stored and the run stays a
// success.
void VmRun::callback(const ExecuteResult& result, const Error& err) {
  if (err || result.ExitOpCode == kRevert || s_->Err()) return;
  // Head and body together mark a result whose returned data is contract code. It must be set
  // before the commit to be part of it.
  if (!result.ByteCodeHead.empty() && !result.ByteCodeBody.empty()) {
    s_->SetCode(to_, result.ResultData);
  }
  s_->Commit(&node_.globalCacheObj());
  LevelDB& db = *node_.Env().db;

  std::string gasKey(cfg::DBKEY_TxCONTRACT_GASUSED);
  gasKey.append(txHash_.begin(), txHash_.end());
  if (Error e = db.Set(gasKey, utils::Uint64ToBytes(gasLimit_ - result.GasLeft)); e) {
    LogError("save contract_tx gas used error: %s", e.Text());
  }

  // Events are stored in one hash per block number, with the raw transaction hash as the field.
  const std::string number = runBlock_->Number.AsStringKey();
  const std::string field(txHash_.begin(), txHash_.end());
  auto events = emitContractEvent(result);
  if (!events) {
    LogError("%s", events.error().Text());
  } else if (!events->empty()) {
    // Set before the record is written, so the run returns its events even when saving them fails.
    contractEvents_ = *events;
    protos::ContractEventInfoList list;
    const int64_t height = static_cast<int64_t>(runBlock_->Number.Reduced()[0]);
    const std::string blockHash = Hex(runBlock_->Hash.AsStringKey());
    for (const protos::ContractEvent& ev : *events) {
      protos::ContractEventInfo info;
      info.BlockHeight = height;
      info.BlockHash = blockHash;
      info.Topic = ev.Topic;
      info.TxId = ev.TxId;
      info.ContractAddress = ev.ContractAddress;
      info.EventData = ev.EventData;
      list.ContractEvents.push_back(std::move(info));
    }
    auto bytes = list.Marshal();
    if (!bytes) {
      LogError("%s", bytes.error().Text());
    } else if (auto rs = db.HSet(std::string(cfg::DBKEY_BLOCK_EVENT) + number, field, *bytes);
               !rs) {
      LogError("保存合约事件日志失败%s", rs.error().Text());
    }
  }
  if (Error e = emitContractInternalTx(result); e) LogError("保存合约内部交易失败%s", e.Text());
}

// Collects the events grouped by the address they are logged under. A result without a storage
// cache gives an empty list, not an error.
Result<std::vector<protos::ContractEvent>> VmRun::emitContractEvent(const ExecuteResult& result) {
  std::vector<protos::ContractEvent> out;
  if (!result.StorageCache) return out;
  const std::string txId = Hex(txHash_);
  for (const auto& [addr, logs] : result.StorageCache->Logs) {
    for (const vm::storage::Log& log : logs) {
      // One event that cannot be recorded is left out; the others still are.
      auto skip = [&](std::string_view why) {
        LogError("contract event left out: %s, tx %s", std::string(why), txId);
      };
      // The count includes the first topic: 15 pass, 16 do not.
      if (log.Topics.size() > kMaxTopics) {
        skip("事件数据太多");
        continue;
      }
      const std::string topic = log.Topics.empty() ? std::string() : Hex(log.Topics[0]);
      if (Error e = checkTopicStr(topic); e) {
        skip(e.Text());
        continue;
      }
      const std::string data = Hex(log.Data);
      // The limit is on hex digits, so 32767 bytes of data still fit and 32768 do not.
      if (data.size() > kMaxEventDataHex) {
        skip("事件数据太长");
        continue;
      }
      protos::ContractEvent ev;
      ev.Topic = topic;
      ev.TxId = txId;
      if (log.Context) ev.ContractAddress = log.Context->Contract.Address.B58String();
      // The first topic is already in Topic. The others come in order and the data is last, even
      // when empty: three topics give three entries, two topics and the data.
      for (size_t i = 1; i < log.Topics.size(); ++i) ev.EventData.push_back(Hex(log.Topics[i]));
      ev.EventData.push_back(data);
      out.push_back(std::move(ev));
    }
  }
  return out;
}

// Joins the transactions' own JSON into one array. Unlike events, a run without any is still
// recorded, as the text null.
Error VmRun::emitContractInternalTx(const ExecuteResult& result) {
  std::string json;
  if (result.StorageCache) {
    for (const auto& [addr, txs] : result.StorageCache->InternalTxs) {
      for (const vm::storage::InternalTx& tx : txs) {
        // The first element opens the array and later ones add a comma: a and b become [a,b] once
        // the bracket is closed below.
        json += json.empty() ? "[" : ",";
        json += tx.JSON();
      }
    }
  }
  json = json.empty() ? "null" : json + "]";
  auto r =
      node_.Env().db->HSet(std::string(cfg::DBKEY_INTERNAL_TX) + runBlock_->Number.AsStringKey(),
                           std::string(txHash_.begin(), txHash_.end()), json);
  if (!r) return r.error();
  return {};
}

}  // namespace wuzo_chain::cvm
