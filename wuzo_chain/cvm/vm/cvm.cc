#include "wuzo_chain/cvm/vm/cvm.h"

#include <new>

#include "wuzo_chain/cvm/abi/abi.h"
#include "wuzo_chain/cvm/vm/instructions/errors.h"

namespace wuzo_chain::cvm::vm {

using namespace opcodes;

const Error ErrInsufficientBalance = Error::New("余额不足");

CVM::CVM(CVMParam&& param)
    : stack_(param.MaxStackDepth),
      memory_(param.RunMemory ? std::move(param.RunMemory) : std::make_shared<memory::RunMemory>()),
      storage_(param.ExternalStore, *param.Settings),
      context_(std::move(param.Context)),
      instructions_(this, stack_, memory_, storage_, context_, instructions::DefaultGas(),
                    &CVM::closure, *param.Settings, param.Clock),
      resultNotify_(std::move(param.ResultCallback)),
      settings_(*param.Settings),
      clock_(std::move(param.Clock)),
      guard_(std::move(param.Guard)) {
  // A top-level frame starts the run's parameters; its children share them.
  if (context_.Parameters == nullptr) {
    context_.Parameters = std::make_shared<environment::Parameters>();
  }
}

std::unique_ptr<CVM> CVM::New(CVMParam param) {
  return std::unique_ptr<CVM>(new CVM(std::move(param)));
}

std::pair<ExecuteResult, Error> CVM::ExecuteContract(bool isCreate, OpCode opCode) {
  std::pair<ExecuteResult, Error> out;
  try {
    Run(isCreate, opCode, out.first, out.second);
  } catch (const std::bad_alloc&) {
    // What the frames below wrote stays for the caller, which commits nothing of a failed run.
    out.first = ExecuteResult{};
    out.first.GasLeft = instructions_.GetGasLeft();
    out.first.StorageCache = storage_.GetResultCache();
    out.second = instructions::ErrOutOfMemory;
  }
  spare_.reset();  // the child frames, parked or cut short by a failure, live for one run
  return out;
}

bool CVM::Start(OpCode opCode, ExecuteResult& result, Error& err) {
  result.GasLeft = instructions_.GetGasLeft();
  result.StorageCache = storage_.GetResultCache();
  environment::Message& msg = context_.Message;
  if (opCode != DELEGATECALL && opCode != STATICCALL && !msg.Value.IsZero()) {
    const AddressCoin& to = context_.Contract.Address;
    if (!storage_.CanTransfer(msg.Caller, to, msg.Value)) {
      err = ErrInsufficientBalance;
      return false;
    }
    storage_.Transfer(msg.Caller, to, msg.Value);
    auto callerCode = storage_.GetCodeSize(msg.Caller);
    if (callerCode && !callerCode->IsZero()) {
      storage_.InternalTx(msg.Caller, context_.Transaction.TxHash, msg.Caller, to, msg.Value);
    }
  }
  if (context_.Contract.Code.empty()) {
    if (resultNotify_) resultNotify_(result, {});
    return false;
  }
  return true;
}

void CVM::Finish(instructions::RunResult& run, ExecuteResult& result, Error& err) {
  result.ResultData = std::move(run.data);
  result.GasLeft = run.gasLeft;
  result.ByteCodeHead = std::move(run.head);
  result.ByteCodeBody = std::move(run.body);
  result.ExitOpCode = run.err ? 0 : instructions_.ExitOpCode();
  err = std::move(run.err);
  if (resultNotify_) resultNotify_(result, err);
}

void CVM::Run(bool isCreate, OpCode opCode, ExecuteResult& result, Error& err) {
  if (!Start(opCode, result, err)) return;
  // Off the native stack, which holds this frame while nested frames run.
  run_ = instructions::RunResult{};
  instructions_.Run(isCreate, run_);
  Finish(run_, result, err);
}

ClosureResult CVM::closure(const ClosureParam& param) {
  CVM* const* vm = std::any_cast<CVM*>(&param.VM);
  if (vm == nullptr || *vm == nullptr) return {std::nullopt, instructions::ErrInvalidCVMInstance};
  switch (param.OpCode) {
    case CREATE:
    case CREATE2:
      return (*vm)->commonCreate(param);
    case CALL:
    case CALLCODE:
    case DELEGATECALL:
    case STATICCALL:
      return (*vm)->commonCall(param);
    default:
      return {Bytes{}, {}};
  }
}

CVM& CVM::getClosureDefaultCVM(const ClosureParam& param) {
  if (spare_ == nullptr) {
    CVMParam p;
    p.Context.Parameters = context_.Parameters;
    p.MaxStackDepth = 1024;
    p.ExternalStore = storage_.ExternalStorage();
    p.ResultCallback = [this](const ExecuteResult& r, const Error& e) { subResult(r, e); };
    p.Settings = &settings_;
    p.Clock = clock_;
    p.RunMemory = memory_.SharedRun();
    p.Guard = guard_;
    spare_ = New(std::move(p));
    spare_->depth_ = depth_ + 1;
  } else if (spare_->inUse_) {
    spare_->park();  // only a run cut short leaves its child unparked
  }
  CVM& child = *spare_;
  child.inUse_ = true;
  // The block, transaction and parameters are the parent's; the rest is the child's own.
  // Message.Caller is left to callChild and createChild, which set it for every opcode. Written
  // field by field, into the buffers of the frame's last use.
  environment::Context& ctx = child.context_;
  ctx.Block = context_.Block;
  ctx.Transaction = context_.Transaction;
  ctx.Parameters = context_.Parameters;
  ctx.Contract.Address = param.ContractAddress;
  ctx.Contract.Code = param.ContractCode;
  ctx.Contract.Hash = param.ContractHash ? *param.ContractHash : Int();
  ctx.Message.Data = param.CallData;
  ctx.Message.Value = Int();
  ctx.Cfg = environment::Cfg{};
  child.instructions_.Restart(*param.GasRemaining);
  return child;
}

void CVM::park() {
  outcome_ = {};
  instructions_.Release();
  memory_.Release();
  stack_.Clear();
  storage_.Renew();
  // Nothing of the caller's memory or of the code may outlive the call through a parked frame.
  context_.Contract.Code = {};
  context_.Message.Data = {};
  inUse_ = false;
}

ClosureResult CVM::commonCall(const ClosureParam& param) {
  if (depth_ >= kMaxCallDepth) return {std::nullopt, instructions::ErrCallDepthLimit};
  if (guard_) {
    if (Error err = (*guard_)(param.ContractAddress, param.CallData)) return {std::nullopt, err};
  }
  return runChild(callChild(param), false, param);
}

CVM& CVM::callChild(const ClosureParam& param) {
  CVM& child = getClosureDefaultCVM(param);
  environment::Context& c = child.context_;
  switch (param.OpCode) {
    case CALL:
      c.Message.Caller = context_.Contract.Address;
      c.Message.Value = param.CallValue.value_or(Int());
      break;
    case CALLCODE:
      c.Contract.Address = context_.Contract.Address;
      c.Message.Caller = context_.Contract.Address;
      c.Message.Value = param.CallValue.value_or(Int());
      break;
    case DELEGATECALL:
      c.Contract.Address = context_.Contract.Address;
      c.Message.Caller = context_.Message.Caller;
      c.Message.Value = context_.Message.Value;
      break;
    default:  // STATICCALL
      c.Message.Caller = context_.Contract.Address;
      c.Message.Value = Int();
      child.instructions_.SetReadOnly();
      break;
  }
  // Whatever starts it, a frame below a read-only frame is read-only too: otherwise a static
  // callee could write by calling itself.
  if (instructions_.IsReadOnly()) child.instructions_.SetReadOnly();
  return child;
}

ClosureResult CVM::commonCreate(const ClosureParam& param) {
  if (depth_ >= kMaxCallDepth) return {std::nullopt, instructions::ErrCallDepthLimit};
  return runChild(createChild(param), true, param);
}

CVM& CVM::createChild(const ClosureParam& param) {
  CVM& child = getClosureDefaultCVM(param);
  environment::Context& c = child.context_;
  c.Message.Value = param.CallValue.value_or(Int());
  c.Message.Caller = context_.Contract.Address;
  c.Message.Data.clear();
  c.Contract.Hash = Int();
  if (instructions_.IsReadOnly()) child.instructions_.SetReadOnly();
  return child;
}

ClosureResult CVM::runChild(CVM& child, bool isCreate, const ClosureParam& param) {
  const int snapshot = storage_.ExternalStorage()->Snapshot();  // before the child's transfer
  auto& [result, err] = child.outcome_;
  child.Run(isCreate, param.OpCode, result, err);
  ClosureResult r = childResult(result, err, snapshot, param);
  child.park();
  return r;
}

ClosureResult CVM::childResult(ExecuteResult& result, const Error& err, int snapshot,
                               const ClosureParam& param) {
  if (err) return {std::nullopt, err};
  // The parent pays what the child used, also when the child reverts.
  *param.GasRemaining = result.GasLeft;
  if (result.ExitOpCode == REVERT) {
    storage_.ExternalStorage()->RevertToSnapshot(snapshot);
    auto reason = abi::UnpackRevert(result.ResultData);
    return {std::move(result.ResultData), reason ? Error::New(*reason) : reason.error()};
  }
  return {std::move(result.ResultData), {}};
}

void CVM::subResult(const ExecuteResult& result, const Error& err) {
  if (err || result.ExitOpCode == REVERT) return;
  const storage::ResultCache& c = *result.StorageCache;
  if (c.CachedData.m.empty() && c.Balance.empty() && c.Logs.empty() && c.Destructs.empty() &&
      c.InternalTxs.empty()) {
    return;  // a merge of nothing, which most calls give
  }
  if (storage_.GetCurrentBlockVersion() >= 2211) {
    storage::MergeResultCache2211(*result.StorageCache, *storage_.GetResultCache());
  } else {
    storage::MergeResultCache(*result.StorageCache, *storage_.GetResultCache());
  }
}

}  // namespace wuzo_chain::cvm::vm
