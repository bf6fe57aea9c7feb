/*
 * Builds, signs, checks and trial-runs transactions that create or call a contract.
 * CreateTxContractNew picks a payer, fills the fields, signs at a free lock height, pre-executes,
 * and only then records the transaction among the locked ones. A received transaction goes through
 * CheckSign, CheckRepeatedTx and CountTxItemsNew instead. Both pre-executions share PreRun and
 * differ in the machine run they pass to it. The contract machine, the environment and the
 * free-gas source come from the shared Node, without which no pre-execution is possible.
 */
#include "wuzo_chain/mining/transaction/transaction_contract.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>

#include "keystore/adapter/crypto/crypto.h"
#include "keystore/v2/config/check_hash.h"
#include "quellnet/engine/log.h"
#include "utils/bytes.h"
#include "wuzo_chain/config/errors.h"
#include "wuzo_chain/config/keys.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/cvm/abi/abi.h"
#include "wuzo_chain/cvm/common/bytes.h"
#include "wuzo_chain/cvm/precompiled/reward_payload.h"
#include "wuzo_chain/cvm/precompiled/reward_query.h"
#include "wuzo_chain/cvm/vm/opcodes/opcodes.h"
#include "wuzo_chain/cvm/vm_run.h"
#include "wuzo_chain/mining/block/chain.h"
#include "wuzo_chain/mining/state/leveldb.h"
#include "wuzo_chain/mining/transaction/transaction_controller.h"
#include "wuzo_chain/mining/transaction/transaction_deposit_free_gas.h"
#include "wuzo_chain/protos/tx_contract.rec.h"

namespace wuzo_chain::mining {

namespace cfg = wuzo_chain::config;
using platform::bigint::BigInt;
using platform::error::Fail;

const Error ErrGasSpendTooMany = Error::New("gas spend too many");
const Error ErrContractTxIncomplete = Error::New("contract transaction without input or output");
const Error ErrNoContractMachine = Error::New("no contract machine");
const Error ErrLockHeightsTaken = Error::New("every lock height is taken");

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kCloud = cfg::CLOUD_STORAGE_PROXY_CONTRACT;

// A result past 2^64 - 1 stays there: no balance covers it, where a wrapped one could be tiny.
uint64_t SatMul(uint64_t a, uint64_t b) { return b != 0 && a > kMax / b ? kMax : a * b; }
// Compares before adding, because the sum itself would wrap: kMax - 1 plus 5 gives kMax.
uint64_t SatAdd(uint64_t a, uint64_t b) { return a > kMax - b ? kMax : a + b; }

// A view that owns nothing: the string behind it must outlive every use of the span.
std::span<const uint8_t> Span(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string BloomKey(std::string_view id) {
  std::string k(cfg::DBKEY_tx_bloom);
  k.append(id);
  return k;
}

// An empty text and a failed compression both give an empty string, which Proto leaves out of the
// record.
std::string Compressed(std::string_view text) {
  if (text.empty()) return {};
  auto z = cvm::common::ZipBytes(Span(text));
  if (!z) return {};
  return std::string(z->begin(), z->end());
}

// The fields the signature covers beyond the common signing bytes.
std::string SignedFields(const Tx_Contract& t) {
  // The order and the encoding are part of the signed message: changing either makes signatures
  // already given stop matching.
  std::string out = t.Action;
  out.append(t.GzipSource).append(t.GzipAbi);
  out.append(utils::Uint64ToBytes(t.ContractClass)).append(utils::Uint64ToBytes(t.GasPrice));
  return out;
}

// Gas times price, and that plus every output, within the coins there are.
Error CheckContractBounds(const Tx_Contract& t, const TxBase& base) {
  // Dividing first means the product below cannot wrap. Were the total 100, a price of 4 would
  // admit gas up to 25.
  if (t.GasPrice != 0 && base.Gas > cfg::Mining_coin_total / t.GasPrice) {
    return cfg::ERROR_params_fail;
  }
  uint64_t spend = base.Gas * t.GasPrice;
  for (const auto& v : base.Vout) {
    // spend never exceeds the total here, so the subtraction cannot wrap. With a total of 100 and
    // 40 spent on gas, an output of 60 still passes, and after it only outputs of 0 do.
    if (v.Value > cfg::Mining_coin_total - spend) return cfg::ERROR_params_fail;
    spend += v.Value;
  }
  return Error();
}

// Empty when there is no machine or it names no reward contract. Callers test for that before
// comparing, so that an empty output address is not taken for the reward contract.
AddressCoin RewardContractOf(const ContractTxNode& node) {
  if (!node.Cvm) return AddressCoin();
  std::string text = node.Cvm->RewardContract();
  if (text.empty()) return AddressCoin();
  return keystore::v2::coin_address::AddressFromB58String(text);
}

using Exec = std::function<cvm::RunOutput(std::span<const uint8_t> payload, uint64_t gas,
                                          uint64_t gasPrice, uint64_t value, bool isCreate)>;

// The pre-execution of tx through exec; blockPass marks the block-level form, which runs
// storage-proxy calls with the coins' total as their limit.
Result<uint64_t> PreRun(Tx_Contract& tx, const ContractTxNode& node, bool blockPass,
                        const Exec& exec) {
  auto [in, out] = tx.GetContractInfo();
  if (!in || !out) return Fail(ErrContractTxIncomplete);
  const bool create = tx.Action == "create";
  // A creation runs with its own gas limit and value. For a call, the block-level form replaces
  // both when the class is storage proxy; otherwise a sender with free gas runs with CVM_GAS_MAX
  // in place of its own limit.
  uint64_t gas = tx.GetGasLimit();
  uint64_t value = out->Value;
  if (!create) {
    if (blockPass && tx.ContractClass == kCloud) {
      gas = cfg::Mining_coin_total;
      value = kCloudStorageProxyValue;
    } else if (node.Env) {
      FreeGasLimit free = [&node](const AddressCoin& a) { return node.FreeGasOf(a); };
      if (CheckTxFreeGas(*node.Env, tx, free).first) gas = cfg::CVM_GAS_MAX;
    }
  }
  // Kept in a named local because exec receives only a view of it.
  const std::string payload = tx.GetPayload();
  cvm::RunOutput r = exec(Span(payload), gas, tx.GasPrice, value, create);
  const std::string name = cvm::vm::opcodes::String(r.result.ExitOpCode);
  if (r.err) {
    std::string head = create ? "预执行合约创建失败，退出码" : "预执行合约调用失败，退出码";
    return Fail(Error::New(head + name + ",失败原因:" + r.err.Text()));
  }
  // A revert is not reported through r.err, so it needs its own test. If the revert data cannot be
  // unpacked, the unpacking error's text stands in for the reason.
  if (r.result.ExitOpCode == cvm::vm::opcodes::REVERT) {
    std::string head = create ? "预执行合约创建失败,退出码:" : "预执行合约失败,退出码:";
    auto reason = cvm::abi::UnpackRevert(r.result.ResultData);
    if (!reason) return Fail(Error::New(head + name + reason.error().Text()));
    return Fail(Error::New(head + name + ",失败原因:" + *reason));
  }
  // What the run spent of the limit it ran with: a storage-proxy call's limit is not its own.
  uint64_t spent = gas - std::min(gas, r.result.GasLeft);
  // A limit of 1000 with 400 left gives 600 spent; more left than the limit counts as 0 spent and
  // does not wrap. Spending above CVM_GAS_MAX is accepted only when the first output goes to the
  // reward contract.
  if (spent <= cfg::CVM_GAS_MAX) return spent;
  AddressCoin reward = RewardContractOf(node);
  if (!reward.empty() && out->Address == reward) return spent;
  return Fail(ErrGasSpendTooMany);
}

std::vector<uint8_t> IdBytes(const std::string& id) { return {id.begin(), id.end()}; }

}  // namespace

// ---- node

std::optional<uint64_t> ContractTxNode::FreeGasOf(const AddressCoin& sender) const {
  // A FreeGas function, when set, decides alone, and its answer is not completed from the chain's
  // balance.
  if (FreeGas) return FreeGas(sender);
  Chain* chain = Env ? MiningChain(*Env) : nullptr;
  if (!chain || !chain->Balance) return std::nullopt;
  auto item = chain->Balance->freeGasAddrSet.Load(AddrKey(sender));
  if (!item || !*item) return std::nullopt;
  return (*item)->LimitCount;
}

// Without a machine, or without an entry for the sender, the vote is a default BigInt.
BigInt ContractTxNode::LightVote(const AddressCoin& sender) const {
  if (!Cvm) return BigInt();
  auto lights = cvm::precompiled::GetLightList(*Cvm, std::span(&sender, 1));
  return lights.empty() ? BigInt() : lights[0].Vote;
}

void RegisterContractMaker(TxCtrlRegistry& reg, std::shared_ptr<const ContractTxNode> node) {
  // The maker holds the node by shared pointer, and the transactions it makes share that same
  // node, so it lives as long as the last of them.
  reg.StoreMaker(cfg::Wallet_tx_type_contract, [node]() -> TxRef {
    auto t = std::make_shared<Tx_Contract>();
    t->SetClass(cfg::Wallet_tx_type_contract);
    t->Node = node;
    return t;
  });
}

std::shared_ptr<Tx_Contract> NewTxContract(const TxEnv& env) {
  if (env.Registry) {
    if (TxMaker make = env.Registry->GetMaker(cfg::Wallet_tx_type_contract)) {
      if (auto t = std::dynamic_pointer_cast<Tx_Contract>(make())) return t;
    }
  }
  // Reached when no maker is registered or it makes another type. No Node is set here, and
  // PreExecNew answers a transaction without one with ErrNoContractMachine.
  auto t = std::make_shared<Tx_Contract>();
  t->SetClass(cfg::Wallet_tx_type_contract);
  return t;
}

// ---- forms

void Tx_Contract::BuildHash() {
  // An id already present is kept, so a field changed later does not show in it until Hash is
  // cleared and built again.
  if (base_.Hash.empty()) base_.Hash = BuildTxHash(cfg::Wallet_tx_type_contract, Serialize());
}

std::string Tx_Contract::Serialize() {
  std::string out = base_.Serialize();
  out.append(Action).append(GzipSource);
  out.append(utils::Uint64ToBytes(ContractClass)).append(utils::Uint64ToBytes(GasPrice));
  return out;
}

std::optional<std::string> Tx_Contract::GetWaitSign(uint64_t index) {
  auto msg = base_.GetWaitSign(index);
  // An index the base has no message for stays empty; the contract fields are never signed on
  // their own.
  if (msg) msg->append(SignedFields(*this));
  return msg;
}

std::optional<std::string> Tx_Contract::GetSign(std::span<const uint8_t> prk, uint64_t index) {
  return SignBytes(prk, GetWaitSign(index));
}

Result<std::string> Tx_Contract::Proto() {
  protos::TxContract rec;
  base_.ToRecord(rec.TxBase.emplace());
  rec.Action = Action;
  if (!GzipSource.empty()) rec.GzipSource = GzipSource;
  rec.ContractClass = ContractClass;
  rec.GasPrice = GasPrice;
  if (!GzipAbi.empty()) rec.GzipAbi = GzipAbi;
  return rec.Marshal();
}

nlohmann::json Tx_Contract::GetVOJSON(const TxEnv& env) {
  nlohmann::json j = base_.ConversionVO(env);
  j["payload"] = utils::Hex(base_.Payload);
  j["action"] = Action;
  // The gas used is looked up in the store by id and is not part of the transaction; without a
  // store it shows as 0.
  j["gas_used"] = env.LevelDB ? GetContractTxGasUsed(*env.LevelDB, base_.Hash) : 0;
  j["gas_price"] = GasPrice;
  return j;
}

std::string Tx_Contract::GetBloom() {
  if (!Node || !Node->Env || !Node->Env->LevelDB) return {};
  auto v = Node->Env->LevelDB->Get(BloomKey(base_.Hash));
  // The outer test catches a failed read, the inner one a missing key; both give an empty bloom,
  // as a missing node or store does.
  if (!v || !v->has_value()) return {};
  return **v;
}

void Tx_Contract::SetBloom(std::string_view bloom) {
  if (Node && Node->Env && Node->Env->LevelDB) {
    (void)Node->Env->LevelDB->Set(BloomKey(base_.Hash), bloom);
  }
}

// ---- checks and counting

uint64_t Tx_Contract::GetGas() { return SatMul(base_.Gas, GasPrice); }

// Once one step saturates, the sum stays at the maximum whatever outputs follow.
uint64_t Tx_Contract::GetSpend() {
  uint64_t spend = GetGas();
  for (const auto& v : base_.Vout) spend = SatAdd(spend, v.Value);
  return spend;
}

// The pointers lead into the base's vectors and are invalid once an input or output is added;
// either is null when its vector is empty.
std::pair<Vin*, Vout*> Tx_Contract::GetContractInfo() {
  return {base_.Vin.empty() ? nullptr : &base_.Vin[0],
          base_.Vout.empty() ? nullptr : &base_.Vout[0]};
}

Error Tx_Contract::CheckSign(const TxEnv& env) {
  // Exactly one input is required, so a transaction with none is refused here too, and Vin[0] may
  // be read below.
  if (base_.Vin.size() != 1) return cfg::ERROR_pay_vin_too_much;
  if (ContractClass != kCloud && base_.Vin[0].Nonce.Sign() == 0) {
    return cfg::ERROR_pay_nonce_is_nil;
  }
  if (base_.Vout_total > cfg::Mining_pay_vout_max) return cfg::ERROR_pay_vout_too_much;
  if (Error e = VerifyVinSigns(env, *this)) return e;
  // Without an output there is no contract to run; any other action would run a creation's
  // bytes as a call under the same id.
  if (base_.Vout.empty() || (Action != "create" && Action != "call")) {
    return cfg::ERROR_tx_check_fail;
  }
  if (Error e = CheckContractBounds(*this, base_)) return e;
  if (ContractClass >= cfg::END_CONTRACT) return cfg::ERROR_tx_check_fail;
  if (ContractClass == kCloud) {
    // Free and without a nonce: only the one contract the host names may be called so.
    std::string proxy = env.Settings ? env.Settings->CloudStorageProxyContract() : std::string();
    // With no contract named by the host, every storage-proxy call is refused.
    if (proxy.empty() ||
        !(base_.Vout[0].Address == keystore::v2::coin_address::AddressFromB58String(proxy))) {
      return cfg::ERROR_tx_check_fail;
    }
  }
  return Error();
}

bool Tx_Contract::CheckRepeatedTx(const std::vector<TxRef>& txs) {
  // False means a conflict, so a transaction lacking an input or an output is turned away before
  // index 0 is read.
  if (base_.Vin.empty() || base_.Vout.empty()) return false;
  const Vin& own = base_.Vin[0];
  AddressCoin reward = Node ? RewardContractOf(*Node) : AddressCoin();
  cvm::common::ChainSettings* settings =
      Node && Node->Env && Node->Env->Settings ? &Node->Env->Settings->chain : nullptr;
  std::optional<cvm::precompiled::RolePayload> mine;
  std::optional<BigInt> lightVote;
  BigInt total;
  for (const auto& t : txs) {
    // Skipping itself lets the transaction already be in txs without clashing with its own nonce.
    if (!t || t.get() == this || t->Class() != cfg::Wallet_tx_type_contract) continue;
    if (t->GetVin().empty()) continue;
    const Vin& other = t->GetVin()[0];
    // One key is one sender: the address is the key's under the node's prefix.
    if (other.Puk != own.Puk) continue;
    // Two transactions of one sender cannot share a nonce, whatever contracts they go to; the
    // tests below concern only earlier ones sent to the reward contract.
    if (other.Nonce == own.Nonce) return false;
    if (reward.empty() || !settings || t->GetVout().empty() ||
        !(t->GetVout()[0].Address == reward)) {
      continue;
    }
    // Unpacked at the first earlier transaction that needs it and kept for the rest of the loop.
    if (!mine) mine = cvm::precompiled::UnpackPayloadV1(*settings, Span(base_.Payload));
    if (mine->voteType == 0) continue;
    std::string payload = t->GetPayload();
    // When this one adds a role, any earlier payload that carries a vote type conflicts with it,
    // even one of another type.
    if (mine->isAdd) {
      if (cvm::precompiled::UnpackPayloadV1(*settings, Span(payload)).voteType != 0) return false;
      continue;
    }
    auto theirs = cvm::precompiled::UnpackPayloadForCheck(*settings, Span(payload));
    // For types other than VOTE_TYPE_vote, one earlier transaction of the same type is enough to
    // refuse this one.
    if (mine->voteType != cvm::precompiled::VOTE_TYPE_vote) {
      if (theirs.voteType == mine->voteType) return false;
      continue;
    }
    total = total + theirs.amount;
    // The machine is asked for the sender's light vote once, at the first comparison, and the
    // answer is reused.
    if (!lightVote) {
      lightVote = Node->LightVote(base_.Vin[0].GetPukToAddr(*Node->Env));
    }
    if (total > *lightVote) return false;
  }
  return true;
}

TxItemCountMap Tx_Contract::CountTxItemsNew(const TxEnv& env, uint64_t) {
  TxItemCountMap m;
  // A storage-proxy call neither pays nor moves its sender's nonce.
  if (ContractClass == kCloud || base_.Vin.empty()) return m;
  std::string sender = AddrKey(base_.Vin[0].GetPukToAddr(env));
  m.Nonce[sender] = base_.Vin[0].Nonce;
  // Only the gas fee is booked here, as a negative amount: gas 100 at price 3 gives -300. The
  // output's value is not included.
  m.AddItems[sender][0] -= static_cast<int64_t>(GetGas());
  return m;
}

// ---- pre-executions

Error Tx_Contract::PreExec() {
  // Runs in full, and only the amount spent is dropped.
  auto spent = PreExecNew();
  return spent ? Error() : spent.error();
}

Result<uint64_t> Tx_Contract::PreExecNew() {
  if (!Node || !Node->Cvm || !Node->Env) return Fail(ErrNoContractMachine);
  auto [in, out] = GetContractInfo();
  if (!in || !out) return Fail(ErrContractTxIncomplete);
  // A fresh run is made for this one transaction. It takes the id from Hash, so the hash must have
  // been built before.
  auto run = cvm::VmRun::NewVmRun(*Node->Cvm, in->GetPukToAddr(*Node->Env), out->Address,
                                  IdBytes(base_.Hash), std::nullopt);
  auto start = std::chrono::steady_clock::now();
  auto spent =
      PreRun(*this, *Node, false,
             [&run](std::span<const uint8_t> p, uint64_t gas, uint64_t price, uint64_t value,
                    bool create) { return run->Run(p, gas, price, value, create); });
  // The time is logged for successful runs only.
  if (spent) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
    if (auto* l = quellnet::engine::Log()) {
      l->Info("count block 合约 time:%s",
              keystore::v2::config::DurationText(static_cast<uint64_t>(ns)));
    }
  }
  return spent;
}

Error Tx_Contract::PreExecV1(cvm::VmRun& run) {
  if (!Node) return ErrNoContractMachine;
  // The run belongs to the caller and is worked on in place, unlike the one PreExecNew makes, so
  // its block is cleared before use.
  run.SetBlock(std::nullopt);
  auto spent =
      PreRun(*this, *Node, true,
             [&run](std::span<const uint8_t> p, uint64_t gas, uint64_t price, uint64_t value,
                    bool create) { return cvm::Run(p, gas, price, value, create, run); });
  return spent ? Error() : spent.error();
}

Result<uint64_t> ContractPreExec::PreExecNew(TxItr& contractTx) {
  // A transaction of another type fails the cast and is answered with an error instead of being
  // run.
  auto* c = dynamic_cast<Tx_Contract*>(&contractTx);
  if (!c) return Fail(cfg::ERROR_tx_check_fail);
  return c->PreExecNew();
}

// ---- builder

Result<std::shared_ptr<Tx_Contract>> CreateTxContractNew(
    const TxBuilder& b, const AddressCoin* source, const AddressCoin* contract, uint64_t amount,
    uint64_t gas, uint64_t frozenHeight, std::string_view pwd, std::string_view payloadHex,
    std::string_view sourceText, uint64_t contractClass, uint64_t gasPrice,
    std::string_view abiText) {
  std::vector<uint8_t> payload = cvm::common::Hex2Bytes(payloadHex);
  // The payer must cover what the transaction spends, the fee being gas times its price.
  if (gasPrice != 0 && gas > cfg::Mining_coin_total / gasPrice) return Fail(cfg::ERROR_params_fail);
  // Cannot wrap after the test above, and the next test keeps amount + fee within the total as
  // well.
  const uint64_t fee = gas * gasPrice;
  if (amount > cfg::Mining_coin_total - fee) return Fail(cfg::ERROR_params_fail);
  auto [spendable, payer] = BuildPayVinNew(b, source, amount + fee);
  if (spendable < amount + fee) return Fail(cfg::ERROR_not_enough);
  auto in = BuilderVin(b, payer.Addr);
  if (!in) return Fail(in.error());
  auto tx = NewTxContract(b.env);
  AddressCoin to;
  // A null contract means creation: the address is derived from the payer's address followed by
  // its nonce, so the same payer gets a different seed with each nonce.
  if (contract) {
    tx->Action = "call";
    to = *contract;
  } else {
    tx->Action = "create";
    std::string seed(utils::Bytes2string(payer.Addr.Bytes()));
    // Read here because the input is moved into the base further down.
    std::vector<uint8_t> nonce = in->Nonce.Bytes();
    seed.append(nonce.begin(), nonce.end());
    to = keystore::adapter::crypto::BuildAddr(b.env.AddrPre(), Span(seed));
  }
  TxBase& base = tx->Base();
  base.Type = cfg::Wallet_tx_type_contract;
  base.Vin_total = 1;
  base.Vin.push_back(std::move(*in));
  base.Vout_total = 1;
  Vout& out = base.Vout.emplace_back();
  out.Value = amount;
  out.Address = to;
  out.FrozenHeight = frozenHeight;
  base.Gas = gas;
  base.Payload.assign(payload.begin(), payload.end());
  tx->GzipSource = Compressed(sourceText);
  tx->GzipAbi = Compressed(abiText);
  tx->ContractClass = contractClass;
  tx->GasPrice = gasPrice;
  // Signing comes after all fields are set, since the signature covers the action, the compressed
  // texts, the class and the price.
  auto free = SignAtFreeLockHeight(b, *tx, pwd);
  if (!free) return Fail(free.error());
  // No error but no free height either: the search ran through the heights without finding one.
  if (!*free) return Fail(ErrLockHeightsTaken);
  // The trial run needs the finished id, so it follows the signing. A failure returns before
  // AddLockTx, and the transaction is not recorded there.
  auto spent = tx->PreExecNew();
  if (!spent) {
    if (auto* l = quellnet::engine::Log()) {
      l->Error("预执行失败%s %s", utils::Hex(tx->GetHash()), spent.error().Text());
    }
    return Fail(spent.error());
  }
  tx->SetGasUsed(*spent);
  b.locks.AddLockTx(b.env, tx);
  return tx;
}

}  // namespace wuzo_chain::mining
