// Environment actions: account, call and code data, block data, own balance and gas. None
// writes state; every pushed word is fresh.

#include "wuzo_chain/cvm/common/cvmutils/tools.h"
#include "wuzo_chain/cvm/vm/instructions/errors.h"
#include "wuzo_chain/cvm/vm/instructions/interpreter.h"
#include "wuzo_chain/cvm/vm/precompiledContracts/precompiled.h"

namespace wuzo_chain::cvm::vm::instructions {

namespace {

namespace cu = common::cvmutils;
using namespace opcodes;

// The word form of a chain address, packed by AddressWord into the low 160 bits. Every address
// this group pushes goes through here; Chain is the way back.
Int Machine(instructionsContext& ctx, const AddressCoin& a) {
  return AddressWord(cu::AddressCoinToAddress(ctx.settings, a));
}

// Gives a reference into the context's one-entry address cache, so it holds only until the next
// ChainAddress call for another word. The actions below use it at once and never keep it.
const AddressCoin& Chain(instructionsContext& ctx, const Int& word) {
  return ctx.ChainAddress(word);
}

Error opAddress(instructionsContext& ctx, OpCode) {
  ctx.stack.Push(Machine(ctx, ctx.environment.Contract.Address));
  return {};
}

Error opBalance(instructionsContext& ctx, OpCode) {
  // The operand slot is also the result slot: the table promises one word and no growth, so no
  // stack check is made here. When the lookup fails, the slot keeps the address word.
  Int& top = ctx.stack.Back();
  auto b = ctx.storage.ExternalStorage()->GetBalance(Chain(ctx, top));
  if (!b) return b.error();
  top = std::move(*b);
  return {};
}

Error opOrigin(instructionsContext& ctx, OpCode) {
  ctx.stack.Push(Machine(ctx, ctx.environment.Transaction.Origin));
  return {};
}

Error opCaller(instructionsContext& ctx, OpCode) {
  ctx.stack.Push(Machine(ctx, ctx.environment.Message.Caller));
  return {};
}

Error opCallValue(instructionsContext& ctx, OpCode) {
  ctx.stack.Push(ctx.environment.Message.Value);
  return {};
}

Error opCallDataLoad(instructionsContext& ctx, OpCode) {
  Int& top = ctx.stack.Back();
  // The 32 bytes found at the offset are read as one big-endian word, which takes the place of the
  // offset.
  top = cu::BytesDataToCVMIntHash(cu::GetDataFrom(ctx.environment.Message.Data, Low64(top), 32));
  return {};
}

Error opCallDataSize(instructionsContext& ctx, OpCode) {
  ctx.stack.Push(Int::New(static_cast<int64_t>(ctx.environment.Message.DataSize())));
  return {};
}

// Copies size bytes of src from the source offset straight into memory, zero-filled past its
// end; the growth and the words copied are charged first.
Error CopyInto(instructionsContext& ctx, std::span<const uint8_t> src, const Int& memOffset,
               const Int& srcOffset, const Int& size) {
  // Must come before the copy: it pays for the range and grows memory, and only then can subspan
  // cover it. With the default CopyWordCost of 3, 33 bytes count as two words and cost 6 on top of
  // the growth.
  auto r = ctx.copyGasCostAndMalloc(memOffset, size);
  if (!r) return r.error();
  cu::CopyDataFrom(ctx.memory.All().subspan(r->offset, r->size), src, Low64(srcOffset));
  return {};
}

Error opCallDataCopy(instructionsContext& ctx, OpCode) {
  // The operands arrive as memory offset, data offset and size, the order CopyInto takes them in.
  // CODECOPY reads its own three the same way.
  auto ops = ctx.stack.PopN(3);
  return CopyInto(ctx, ctx.environment.Message.Data, ops[0], ops[1], ops[2]);
}

Error opCodeSize(instructionsContext& ctx, OpCode) {
  ctx.stack.Push(Int::New(static_cast<int64_t>(ctx.environment.Contract.Code.size())));
  return {};
}

Error opCodeCopy(instructionsContext& ctx, OpCode) {
  auto ops = ctx.stack.PopN(3);
  return CopyInto(ctx, ctx.environment.Contract.Code, ops[0], ops[1], ops[2]);
}

Error opGasPrice(instructionsContext& ctx, OpCode) {
  ctx.stack.Push(ctx.environment.Transaction.GasPrice);
  return {};
}

Error opExtCodeSize(instructionsContext& ctx, OpCode) {
  Int& top = ctx.stack.Back();
  // Code sizes, code and code hashes are asked of ctx.storage, while balances come from the
  // external storage it hands out.
  auto size = ctx.storage.GetCodeSize(Chain(ctx, top));
  if (!size) return size.error();
  top = std::move(*size);
  return {};
}

Error opExtCodeCopy(instructionsContext& ctx, OpCode) {
  // The account word comes first, so the three copy operands sit one place later than in CODECOPY.
  auto ops = ctx.stack.PopN(4);
  auto code = ctx.storage.GetCode(Chain(ctx, ops[0]));
  // The code is fetched before CopyInto charges anything, so a failed lookup costs no growth or
  // copy gas and leaves memory as it was.
  if (!code) return code.error();
  return CopyInto(ctx, *code, ops[1], ops[2], ops[3]);
}

Error opReturnDataSize(instructionsContext& ctx, OpCode) {
  ctx.stack.Push(Int::New(static_cast<int64_t>(ctx.lastReturn.size())));
  return {};
}

// Unlike the other copies this one never zero-fills: a range that passes the end of the last
// return data is an error, found before any memory is charged.
Error opReturnDataCopy(instructionsContext& ctx, OpCode) {
  auto ops = ctx.stack.PopN(3);
  // Low64 drops the upper limbs, so without this test an offset of 2^64 would pass as 0.
  if (!Fits64(ops[1]) || !Fits64(ops[2])) return ErrReturnDataCopyOutOfBounds;
  const uint64_t from = Low64(ops[1]), size = Low64(ops[2]);
  uint64_t end;
  // With 64 bytes of return data, offset 32 and size 32 end at 64 and pass, while size 33 ends at
  // 65 and fails. The overflow test catches sums that wrap: offset 2^64-1 with size 2 would
  // otherwise end at 1. Size 0 at offset 64 is allowed.
  if (__builtin_add_overflow(from, size, &end) || end > ctx.lastReturn.size()) {
    return ErrReturnDataCopyOutOfBounds;
  }
  auto r = ctx.copyGasCostAndMalloc(ops[0], ops[2]);
  if (!r) return r.error();
  // The bounds are proven by now, so forming the raw pointer is valid even when from equals the
  // length and size is 0.
  const std::span<const uint8_t> src(ctx.lastReturn.data() + from, size);
  if (Error err = ctx.memory.Store(r->offset, src)) return err;
  return {};
}

Error opExtCodeHash(instructionsContext& ctx, OpCode) {
  Int& top = ctx.stack.Back();
  // Words below ContractsMaxAddress are answered with ZeroHash and never reach the storage or the
  // address conversion.
  if (top.LT(Int::New(precompiledContracts::ContractsMaxAddress))) {
    top = cu::BytesDataToCVMIntHash(cu::ZeroHash.b);
    return {};
  }
  auto hash = ctx.storage.GetCodeHash(Chain(ctx, top));
  if (!hash) return hash.error();
  top = std::move(*hash);
  return {};
}

Error opBlockHash(instructionsContext& ctx, OpCode) {
  Int& top = ctx.stack.Back();
  // The whole word goes to the storage as the block number, with no truncation or range test here.
  auto hash = ctx.storage.GetBlockHash(top);
  if (!hash) return hash.error();
  top = std::move(*hash);
  return {};
}

Error opCoinbase(instructionsContext& ctx, OpCode) {
  ctx.stack.Push(Machine(ctx, ctx.environment.Block.Coinbase));
  return {};
}

Error opTimestamp(instructionsContext& ctx, OpCode) {
  ctx.stack.Push(ctx.environment.Block.Timestamp);
  return {};
}

Error opNumber(instructionsContext& ctx, OpCode) {
  ctx.stack.Push(ctx.environment.Block.Number);
  return {};
}

Error opDifficulty(instructionsContext& ctx, OpCode) {
  ctx.stack.Push(ctx.environment.Block.Difficulty);
  return {};
}

Error opGasLimit(instructionsContext& ctx, OpCode) {
  ctx.stack.Push(ctx.environment.Block.GasLimit);
  return {};
}

Error opSelfBalance(instructionsContext& ctx, OpCode) {
  // The contract's address is already in chain form, so this needs no conversion and leaves the
  // address cache alone.
  auto b = ctx.storage.ExternalStorage()->GetBalance(ctx.environment.Contract.Address);
  if (!b) return b.error();
  ctx.stack.Push(std::move(*b));
  return {};
}

Error opGas(instructionsContext& ctx, OpCode) {
  // The loop takes the constant cost before the action runs, so the word excludes the price of GAS
  // itself: with 100 left and a cost of 3 it pushes 97. The lowest limb comes first, which holds
  // the full unsigned 64-bit range.
  Int::Words w{ctx.gasRemaining, 0, 0, 0};
  ctx.stack.Push(Int::FromWords(w));
  return {};
}

// The four false flags mean that the action does not jump, write, return a child's data or halt.
// The loop therefore steps pc itself and runs these actions in read-only frames too, so an action
// that changes state must not be registered through here.
void SetEnv(std::array<opCodeInstruction, 256>& t, OpCode op, opCodeAction action, int64_t depth,
            int64_t growth) {
  t[op] = opCodeInstruction{action, depth, growth, true, false, false, false, false};
}

}  // namespace

// The depth has to cover the deepest word an action touches, since the actions do not check the
// stack. The growth serves only the overflow test, so it is 0 for the copies although they shrink
// the stack.
void loadEnvironment(std::array<opCodeInstruction, 256>& t) {
  SetEnv(t, ADDRESS, opAddress, 0, 1);
  SetEnv(t, BALANCE, opBalance, 1, 0);
  SetEnv(t, ORIGIN, opOrigin, 0, 1);
  SetEnv(t, CALLER, opCaller, 0, 1);
  SetEnv(t, CALLVALUE, opCallValue, 0, 1);
  SetEnv(t, CALLDATALOAD, opCallDataLoad, 1, 0);
  SetEnv(t, CALLDATASIZE, opCallDataSize, 0, 1);
  SetEnv(t, CALLDATACOPY, opCallDataCopy, 3, 0);
  SetEnv(t, CODESIZE, opCodeSize, 0, 1);
  SetEnv(t, CODECOPY, opCodeCopy, 3, 0);
  SetEnv(t, GASPRICE, opGasPrice, 0, 1);
  SetEnv(t, EXTCODESIZE, opExtCodeSize, 1, 0);
  SetEnv(t, EXTCODECOPY, opExtCodeCopy, 4, 0);
  SetEnv(t, RETURNDATASIZE, opReturnDataSize, 0, 1);
  SetEnv(t, RETURNDATACOPY, opReturnDataCopy, 3, 0);
  SetEnv(t, EXTCODEHASH, opExtCodeHash, 1, 0);
  SetEnv(t, BLOCKHASH, opBlockHash, 1, 0);
  SetEnv(t, COINBASE, opCoinbase, 0, 1);
  SetEnv(t, TIMESTAMP, opTimestamp, 0, 1);
  SetEnv(t, NUMBER, opNumber, 0, 1);
  SetEnv(t, DIFFICULTY, opDifficulty, 0, 1);
  SetEnv(t, GASLIMIT, opGasLimit, 0, 1);
  SetEnv(t, SELFBALANCE, opSelfBalance, 0, 1);
  SetEnv(t, GAS, opGas, 0, 1);
}

}  // namespace wuzo_chain::cvm::vm::instructions
