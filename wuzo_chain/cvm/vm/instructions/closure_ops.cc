// The call and create actions: they prepare a child frame's request and hand it to the frame's
// ClosureExecute, which runs the child to its end.

#include "wuzo_chain/cvm/common/cvmutils/tools.h"
#include "wuzo_chain/cvm/vm/instructions/errors.h"
#include "wuzo_chain/cvm/vm/instructions/interpreter.h"

namespace wuzo_chain::cvm::vm::instructions {

namespace {

namespace cu = common::cvmutils;
using namespace opcodes;

// A child's request with what the parent needs after the child ended. It lives on the heap: the
// call and create actions stay on the native stack for as long as their child runs.
struct Request {
  ClosureParam param;
  Int retOffset, retLength;
  AddressCoin created;
};

[[gnu::noinline]] Error PrepareCall(instructionsContext& ctx, OpCode op, Request& req) {
  stack::Stack& s = ctx.stack;
  ClosureParam& p = req.param;
  s.Drop(1);  // the gas operand: the child gets all the gas left
  p.ContractAddress = ctx.ChainAddress(s.Back());
  s.Drop(1);
  if (op == CALL || op == CALLCODE) {
    p.CallValue = s.Pop();
    // Moving value is a write; a read-only frame may still call without it.
    if (ctx.readOnly && !p.CallValue->IsZero()) return ErrWriteProtection;
  }
  // argsOffset, argsLength, retOffset, retLength from the top.
  auto in = ctx.memoryGasCostAndMalloc(s.Back(0), s.Back(1));
  if (!in) return in.error();
  req.retOffset = std::move(s.Back(2));
  req.retLength = std::move(s.Back(3));
  s.Drop(4);
  auto code = ctx.storage.GetCode(p.ContractAddress);
  if (!code) return code.error();
  auto hash = ctx.storage.GetCodeHash(p.ContractAddress);
  if (!hash) return hash.error();

  p.VM = ctx.vm;
  p.OpCode = op;
  p.GasRemaining = &ctx.gasRemaining;
  p.ContractHash = std::move(*hash);
  p.ContractCode = std::move(*code);
  p.CallData = environment::CallData::View(ctx.memory.All().subspan(in->offset, in->size));
  return {};
}

[[gnu::noinline]] Error FinishCall(instructionsContext& ctx, const Request& req, ClosureResult& r) {
  if (r.err && !r.data) return r.err;
  ctx.actionData = std::move(*r.data);
  auto out = ctx.memoryGasCostAndMalloc(req.retOffset, req.retLength);
  if (!out) return out.error();
  if (Error err = ctx.memory.StoreNBytes(out->offset, out->size, ctx.actionData)) return err;
  ctx.stack.Push(Int::New(r.err ? 0 : 1));
  return {};
}

Error commonCall(instructionsContext& ctx, OpCode op) {
  ctx.actionData.clear();
  auto req = std::make_unique<Request>();
  if (Error err = PrepareCall(ctx, op, *req)) return err;
  ClosureResult r = ctx.closureExec(req->param);
  return FinishCall(ctx, *req, r);
}

[[gnu::noinline]] Error PrepareCreate(instructionsContext& ctx, OpCode op, Request& req) {
  stack::Stack& s = ctx.stack;
  auto ops = s.PopN(3);  // value, offset, size
  Int salt;
  if (op == CREATE2) salt = s.Pop();
  // The init code is copied out of memory and hashed, both paid per word with the growth.
  const DynamicGasCostSetting& dyn = ctx.gasSetting.DynamicCost;
  auto r = ctx.memoryGasCostAndMalloc(ops[1], ops[2], dyn.CopyWordCost + dyn.CodeHashWordCost);
  if (!r) return r.error();
  auto initCode = ctx.memory.Copy(r->offset, r->size);
  if (!initCode) return initCode.error();
  const auto codeHash = cu::Keccak256(*initCode);

  environment::Context& env = ctx.environment;
  req.created =
      op == CREATE2
          ? ctx.storage.CreateFixedAddressV1(env.Message.Caller, env.Contract.Address, salt,
                                             env.Transaction, env.Cfg.AddrType, codeHash)
          : ctx.storage.CreateAddressV1(env.Message.Caller, env.Contract.Address, env.Transaction,
                                        env.Cfg.AddrType);
  // An address that already holds code is not created over.
  auto existing = ctx.storage.ExternalStorage()->GetCodeHash(req.created);
  if (!existing) return existing.error();
  if (!existing->IsZero()) return ErrContractAddressCollision;

  ctx.storage.SetCodeHash(req.created, cu::BytesDataToCVMIntHash(codeHash));
  ctx.storage.SetCodeSize(req.created, Int::New(static_cast<int64_t>(initCode->size())));

  ClosureParam& p = req.param;
  p.VM = ctx.vm;
  p.OpCode = op;
  p.GasRemaining = &ctx.gasRemaining;
  p.ContractAddress = req.created;
  p.ContractCode = environment::SharedCode(std::move(*initCode));
  p.CallValue = std::move(ops[0]);
  p.CreateSalt = std::move(salt);
  return {};
}

[[gnu::noinline]] Error FinishCreate(instructionsContext& ctx, const Request& req,
                                     ClosureResult& res) {
  ctx.actionData = res.data.value_or(Bytes{});
  if (res.err) {
    ctx.stack.Push(Int());
    return res.err;
  }
  ctx.storage.SetCode(req.created, environment::SharedCode(ctx.actionData));
  ctx.stack.Push(AddressWord(cu::AddressCoinToAddress(ctx.settings, req.created)));
  return {};
}

Error commonCreateV1(instructionsContext& ctx, OpCode op) {
  ctx.actionData.clear();
  auto req = std::make_unique<Request>();
  if (Error err = PrepareCreate(ctx, op, *req)) return err;
  ClosureResult r = ctx.closureExec(req->param);
  return FinishCreate(ctx, *req, r);
}

}  // namespace

void loadClosure(std::array<opCodeInstruction, 256>& t) {
  //                                action       depth grow enabled jumps writer returns finished
  t[CALL] = opCodeInstruction{commonCall, 7, 0, true, false, false, true, false};
  t[CALLCODE] = opCodeInstruction{commonCall, 7, 0, true, false, false, true, false};
  t[DELEGATECALL] = opCodeInstruction{commonCall, 6, 0, true, false, false, true, false};
  t[STATICCALL] = opCodeInstruction{commonCall, 6, 0, true, false, false, true, false};
  t[CREATE] = opCodeInstruction{commonCreateV1, 3, 0, true, false, true, true, false};
  t[CREATE2] = opCodeInstruction{commonCreateV1, 4, 0, true, false, true, true, false};
}

}  // namespace wuzo_chain::cvm::vm::instructions
