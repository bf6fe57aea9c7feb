// SHA3, memory, flow-control, stack, log, storage and halting actions.

#include <algorithm>
#include <cstring>

#include "platform/crypto/keccak.h"
#include "wuzo_chain/cvm/common/cvmutils/tools.h"
#include "wuzo_chain/cvm/vm/instructions/errors.h"
#include "wuzo_chain/cvm/vm/instructions/interpreter.h"

namespace wuzo_chain::cvm::vm::instructions {

namespace {

namespace cu = common::cvmutils;
using namespace opcodes;

// The word of 32 big-endian bytes.
Int WordOf(const uint8_t* p) {
  // Limb 0 is the lowest and comes from the last 8 bytes: a buffer holding only a 5 in byte 31
  // gives limb 0 the value 5. The copy through memcpy allows any alignment of p, and the swap
  // takes the host to be little-endian.
  Int::Words w;
  for (int limb = 0; limb < 4; ++limb) {
    uint64_t v;
    std::memcpy(&v, p + (3 - limb) * 8, 8);
    w[limb] = __builtin_bswap64(v);
  }
  return Int::FromWords(w);
}

// Writes a word's 32-byte big-endian form.
void PutWord(uint8_t* p, const Int& x) {
  // A word may be held outside the 256-bit range, so the reduced limbs are written and not the raw
  // ones.
  const Int::Words w = x.Reduced();
  for (int limb = 0; limb < 4; ++limb) {
    const uint64_t v = __builtin_bswap64(w[limb]);
    std::memcpy(p + (3 - limb) * 8, &v, 8);
  }
}

// Charges per-byte gas for n bytes, failing when the product does not fit 64 bits.
Error PerByte(instructionsContext& ctx, uint64_t n, uint64_t price) {
  uint64_t cost;
  // No 64-bit amount of gas could pay such a product, so the overflow is reported as out of gas.
  if (__builtin_mul_overflow(n, price, &cost)) return ErrOutOfGas;
  return ctx.UseGas(cost);
}

Error opSha3(instructionsContext& ctx, OpCode) {
  // Both operands stay on the stack as references while the charges run, and the digest overwrites
  // the size slot. Dropping the offset then leaves the digest on top.
  Int& offset = ctx.stack.Back(0);
  Int& size = ctx.stack.Back(1);
  auto r = ctx.memoryGasCostAndMalloc(offset, size);
  if (!r) return r.error();
  // Hashing is paid on top of the constant cost and the growth. Under the default setting, 64
  // bytes that also grow memory by 64 cost 30 + 128 + 384 = 542.
  if (Error err = PerByte(ctx, r->size, ctx.gasSetting.DynamicCost.SHA3ByteCost)) return err;
  const auto digest = platform::crypto::Keccak256(
      std::span<const uint8_t>(ctx.memory.All().subspan(r->offset, r->size)));
  size = WordOf(digest.data());
  ctx.stack.Drop(1);
  return {};
}

Error opPop(instructionsContext& ctx, OpCode) {
  ctx.stack.Drop(1);
  return {};
}

Error opMload(instructionsContext& ctx, OpCode) {
  Int& top = ctx.stack.Back();
  // A load grows and pays for memory just like a store, which is what makes the 32-byte read from
  // the raw pointer below valid.
  auto r = ctx.memoryGasCostAndMalloc(top, Int::New(32));
  if (!r) return r.error();
  top = WordOf(ctx.memory.All().data() + r->offset);
  return {};
}

Error opMstore(instructionsContext& ctx, OpCode) {
  auto r = ctx.memoryGasCostAndMalloc(ctx.stack.Back(0), Int::New(32));
  if (!r) return r.error();
  // The pointer is taken after the charge, because the range exists only from then on, and the
  // value is read before the drop.
  PutWord(ctx.memory.All().data() + r->offset, ctx.stack.Back(1));
  ctx.stack.Drop(2);
  return {};
}

Error opMstore8(instructionsContext& ctx, OpCode) {
  auto r = ctx.memoryGasCostAndMalloc(ctx.stack.Back(0), Int::New(1));
  if (!r) return r.error();
  // Only the low 8 bits are stored: 0x1FF writes 0xFF.
  const uint8_t b = static_cast<uint8_t>(Low64(ctx.stack.Back(1)));
  ctx.stack.Drop(2);
  if (Error err = ctx.memory.Set(r->offset, b)) return err;
  return {};
}

Error opSload(instructionsContext& ctx, OpCode) {
  Int& key = ctx.stack.Back();
  auto v = ctx.storage.SLoad(ctx.environment.Contract.Address, key);
  if (!v) return v.error();
  key = std::move(*v);
  return {};
}

Error opSstore(instructionsContext& ctx, OpCode) {
  // No gas is taken here beyond the constant cost. Read-only frames never get this far, because
  // the table marks SSTORE as a writer and the loop refuses it first.
  ctx.storage.SStore(ctx.environment.Contract.Address, ctx.stack.Back(0), ctx.stack.Back(1));
  ctx.stack.Drop(2);
  return {};
}

// Sets pc only when the contract accepts the target. The jump entries carry the jumps flag, so the
// loop does not add one afterwards and the target itself is fetched next.
Error JumpTo(instructionsContext& ctx, uint64_t target) {
  auto ok = ctx.environment.Contract.IsValidJump(target);
  if (!ok) return ok.error();
  ctx.pc = target;
  return {};
}

Error opJump(instructionsContext& ctx, OpCode) {
  const uint64_t target = Low64(ctx.stack.Back());
  ctx.stack.Drop(1);
  return JumpTo(ctx, target);
}

Error opJumpi(instructionsContext& ctx, OpCode) {
  const uint64_t target = Low64(ctx.stack.Back(0));
  const bool jump = !ctx.stack.Back(1).IsZero();
  ctx.stack.Drop(2);
  if (jump) return JumpTo(ctx, target);
  // The loop leaves pc alone for actions flagged jumps, so the branch not taken must step on by
  // itself, or JUMPI would be fetched again.
  ++ctx.pc;
  return {};
}

Error opPc(instructionsContext& ctx, OpCode) {
  // The loop steps pc only after the action, so this is the position of the PC opcode itself.
  ctx.stack.Push(Int::FromWords({ctx.pc, 0, 0, 0}));
  return {};
}

Error opMsize(instructionsContext& ctx, OpCode) {
  ctx.stack.Push(Int::New(ctx.memory.Size()));
  return {};
}

Error opJumpdest(instructionsContext&, OpCode) { return {}; }

// The n code bytes behind the opcode, big-endian; bytes past the end of the code read as 0.
Error opPush(instructionsContext& ctx, OpCode op) {
  // PUSH1 is 0x60 and gives 1; PUSH32 is 0x7F and gives 32.
  const unsigned n = op - 0x5F;
  const environment::SharedCode& code = ctx.environment.Contract.Code;
  const uint64_t first = ctx.pc + 1;
  // A shortcut for the one-byte push. If its operand lies past the end, the general path below
  // gives 0.
  if (n == 1 && first < code.size()) {
    ctx.stack.Push(Int::FromWords({code[first], 0, 0, 0}));
    ctx.pc += 1;
    return {};
  }
  // The operand as the low n bytes of a 32-byte big-endian word; what lies past the end stays 0.
  uint8_t word[32] = {};
  // The loop guarantees pc is inside the code, so first is at most the code size. PUSH4 with only
  // AA BB left copies two bytes to the front of its four and pushes 0xAABB0000.
  const uint64_t avail = first < code.size() ? std::min<uint64_t>(n, code.size() - first) : 0;
  std::memcpy(word + 32 - n, code.data() + first, avail);
  ctx.stack.Push(WordOf(word));
  // Leaves pc on the last operand byte and the loop adds the final step: PUSH2 at 10 moves to 12
  // here and to 13 there.
  ctx.pc += n;
  return {};
}

Error opDup(instructionsContext& ctx, OpCode op) {
  // 0x80 gives 1, which copies the top word.
  ctx.stack.Dup(op - 0x7F);
  return {};
}

Error opSwap(instructionsContext& ctx, OpCode op) {
  // 0x90 gives 1, which exchanges the top word with the one below it.
  ctx.stack.Swap(op - 0x8F);
  return {};
}

Error opLog(instructionsContext& ctx, OpCode op) {
  const int n = op - LOG0;
  auto r = ctx.memoryGasCostAndMalloc(ctx.stack.Back(0), ctx.stack.Back(1));
  if (!r) return r.error();
  // Both charges are made before anything is recorded, so a log that cannot be paid leaves no
  // entry.
  if (Error err = PerByte(ctx, r->size, ctx.gasSetting.DynamicCost.LogByteCost)) return err;
  std::vector<Bytes> topics;
  topics.reserve(n);
  for (int i = 0; i < n; ++i) {
    // The topics lie behind offset and size, so topic i is i + 2 words down. They must be read
    // before the drop.
    const auto t = cu::CVMIntToHashBytes(ctx.stack.Back(2 + i));
    topics.emplace_back(t.begin(), t.end());
  }
  ctx.stack.Drop(2 + n);
  const auto range = ctx.memory.All().subspan(r->offset, r->size);
  // The data is copied out because the contract may overwrite that memory later in the run.
  ctx.storage.Log(ctx.environment.Contract.Address, std::move(topics),
                  Bytes(range.begin(), range.end()), ctx.LogContext());
  return {};
}

// RETURN and REVERT: a fresh copy of the memory range.
Error opReturn(instructionsContext& ctx, OpCode) {
  // Cleared before the charge because the loop hands out actionData even when this action fails;
  // otherwise bytes of an earlier action would leave as this one's result.
  ctx.actionData.clear();
  auto r = ctx.memoryGasCostAndMalloc(ctx.stack.Back(0), ctx.stack.Back(1));
  if (!r) return r.error();
  ctx.stack.Drop(2);
  const auto range = ctx.memory.All().subspan(r->offset, r->size);
  ctx.actionData.assign(range.begin(), range.end());
  return {};
}

// Moves the whole balance to the beneficiary, so the sum of balances stays, and destroys the
// contract. A beneficiary equal to the contract keeps its balance.
Error opSelfDestruct(instructionsContext& ctx, OpCode) {
  ctx.actionData.clear();
  const AddressCoin beneficiary =
      cu::AddressToAddressCoin(ctx.settings, cu::BigToAddress(ctx.stack.Back()));
  ctx.stack.Drop(1);
  const AddressCoin& self = ctx.environment.Contract.Address;
  auto b = ctx.storage.ExternalStorage()->GetBalance(self);
  if (!b) return b.error();
  // The amount is read once, credited and then debited. If the beneficiary is the contract itself,
  // a balance of 70 goes to 140 and back to 70.
  ctx.storage.BalanceModify(beneficiary, *b, false);
  ctx.storage.BalanceModify(self, *b, true);
  ctx.storage.Destruct(self);
  return {};
}

}  // namespace

// The depths are what keep Dup and Swap inside the stack: DUP n needs n words and adds one, while
// SWAP n also needs the top and so asks for n + 1, 17 for SWAP16.
void loadStack(std::array<opCodeInstruction, 256>& t) {
  t[POP] = opCodeInstruction{opPop, 1, 0, true, false, false, false, false};
  for (int n = 1; n <= 32; ++n) {
    t[0x5F + n] = opCodeInstruction{opPush, 0, 1, true, false, false, false, false};
  }
  for (int n = 1; n <= 16; ++n) {
    t[0x7F + n] = opCodeInstruction{opDup, n, 1, true, false, false, false, false};
    t[0x8F + n] = opCodeInstruction{opSwap, n + 1, 0, true, false, false, false, false};
  }
}

// SSTORE, the logs and SELFDESTRUCT carry the writer flag, which is the only thing that keeps them
// out of read-only frames.
void loadMemoryFlowLogStorage(std::array<opCodeInstruction, 256>& t) {
  //                              action       depth grow enabled jumps writer returns finished
  t[SHA3] = opCodeInstruction{opSha3, 2, 0, true, false, false, false, false};
  t[MLOAD] = opCodeInstruction{opMload, 1, 0, true, false, false, false, false};
  t[MSTORE] = opCodeInstruction{opMstore, 2, 0, true, false, false, false, false};
  t[MSTORE8] = opCodeInstruction{opMstore8, 2, 0, true, false, false, false, false};
  t[SLOAD] = opCodeInstruction{opSload, 1, 0, true, false, false, false, false};
  t[SSTORE] = opCodeInstruction{opSstore, 2, 0, true, false, true, false, false};
  t[JUMP] = opCodeInstruction{opJump, 1, 0, true, true, false, false, false};
  t[JUMPI] = opCodeInstruction{opJumpi, 2, 0, true, true, false, false, false};
  t[PC] = opCodeInstruction{opPc, 0, 1, true, false, false, false, false};
  t[MSIZE] = opCodeInstruction{opMsize, 0, 1, true, false, false, false, false};
  t[JUMPDEST] = opCodeInstruction{opJumpdest, 0, 0, true, false, false, false, false};
  for (int n = 0; n <= 4; ++n) {
    t[LOG0 + n] = opCodeInstruction{opLog, n + 2, 0, true, false, true, false, false};
  }
  t[RETURN] = opCodeInstruction{opReturn, 2, 0, true, false, false, false, true};
  // Differs from RETURN only in the returns flag, which makes the loop keep the bytes as last
  // return data too. The exit opcode tells the two halts apart afterwards.
  t[REVERT] = opCodeInstruction{opReturn, 2, 0, true, false, false, true, true};
  t[SELFDESTRUCT] = opCodeInstruction{opSelfDestruct, 1, 0, true, false, true, false, true};
}

}  // namespace wuzo_chain::cvm::vm::instructions
