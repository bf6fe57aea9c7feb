// The call and create actions: they prepare a child frame's request and hand it to the frame's
// ClosureExecute, which runs the child to its end.

#include "wuzo_chain/cvm/common/cvmutils/tools.h"
#include "wuzo_chain/cvm/vm/instructions/errors.h"
#include "wuzo_chain/cvm/vm/instructions/interpreter.h"

namespace wuzo_chain::cvm::vm::instructions {

namespace {

namespace cu = common::cvmutils;
using namespace opcodes;

using Request = ChildRequest;

// The frame's request for its next child. Both kinds of request write the opcode, the gas, the
// address (into the buffer kept from the last request) and the code, and name the frame's own
// machine; everything else starts as in a fresh request.
Request& NewRequest(instructionsContext& ctx) {
  Request& r = ctx.request;
  ClosureParam& p = r.param;
  p.ContractHash.reset();
  p.ContractCode = {};
  p.CallData = {};
  p.CallValue.reset();
  p.CreateSalt.reset();
  r.retOffset = Int();
  r.retLength = Int();
  r.created = AddressCoin();
  return r;
}

// Drops what the request holds of the child's code and the frame's memory once the child ended.
void EndRequest(Request& r) {
  r.param.ContractCode = {};
  r.param.CallData = {};
}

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

  if (!p.VM.has_value()) p.VM = ctx.vm;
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
  Request& req = NewRequest(ctx);
  if (Error err = PrepareCall(ctx, op, req)) return err;
  ClosureResult r = ctx.closureExec(req.param);
  EndRequest(req);
  return FinishCall(ctx, req, r);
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
  if (!p.VM.has_value()) p.VM = ctx.vm;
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
  Request& req = NewRequest(ctx);
  if (Error err = PrepareCreate(ctx, op, req)) return err;
  ClosureResult r = ctx.closureExec(req.param);
  EndRequest(req);
  return FinishCreate(ctx, req, r);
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
