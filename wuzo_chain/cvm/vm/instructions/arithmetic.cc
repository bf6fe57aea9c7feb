// Arithmetic, comparison and bitwise actions. Each writes its result into the word of its
// lowest operand, which becomes the new top; none allocates a stack entry.

#include <bit>

#include "wuzo_chain/cvm/vm/instructions/errors.h"
#include "wuzo_chain/cvm/vm/instructions/interpreter.h"

namespace wuzo_chain::cvm::vm::instructions {

namespace {

using namespace opcodes;

// The operands a (top) and b (below it); the result goes into b's word.
#define BINARY(name, body)                       \
  Error name(instructionsContext& ctx, OpCode) { \
    Int& a = ctx.stack.Back(0);                  \
    Int& b = ctx.stack.Back(1);                  \
    body;                                        \
    ctx.stack.Drop(1);                           \
    return {};                                   \
  }

// A finished child call leaves its return data in actionData; clearing it keeps that data from
// becoming the output of a frame that stops.
Error opStop(instructionsContext& ctx, OpCode) {
  ctx.actionData.clear();
  return {};
}

// Where order matters, a is the left operand: with 7 on top of 3, SUB computes 7 - 3 in a and then
// moves it into b, because only b's word survives the drop.
BINARY(opAdd, b.Add(a))
BINARY(opMul, b.Mul(a))
BINARY(opSub, a.Sub(b); b = std::move(a))
BINARY(opDiv, a.Div(b); b = std::move(a))
BINARY(opSdiv, b = a.SDiv(b))
BINARY(opMod, a.Mod(b); b = std::move(a))
BINARY(opSmod, a.SMod(b); b = std::move(a))
BINARY(opSignExtend, a.SignExtend(b); b = std::move(a))
BINARY(opLt, b = Int::New(a.LT(b) ? 1 : 0))
BINARY(opGt, b = Int::New(a.GT(b) ? 1 : 0))
BINARY(opSlt, b = Int::New(a.SLT(b) ? 1 : 0))
BINARY(opSgt, b = Int::New(a.SGT(b) ? 1 : 0))
BINARY(opEq, b = Int::New(a.EQ(b) ? 1 : 0))
BINARY(opAnd, b.And(a))
BINARY(opOr, b.Or(a))
BINARY(opXor, b.XOr(a))
BINARY(opShl, b.SHL(Low64(a)))
BINARY(opShr, b.SHR(Low64(a)))
BINARY(opSar, b.SAR(Low64(a)))

#undef BINARY

// Bits in use of a word's value.
unsigned BitLen(const Int& x) {
  // Word 3 is the most significant, so the scan ends at the highest word in use. For 2^64, w[1] is
  // 1 and the result is 64 + (64 - 63) = 65.
  const Int::Words w = x.Reduced();
  for (int i = 3; i >= 0; --i) {
    if (w[i] != 0) return 64 * i + (64 - std::countl_zero(w[i]));
  }
  // Zero uses no bits, so opExp charges no byte cost for a zero exponent, while opByte has to
  // raise its length to 1.
  return 0;
}

// The third operand is the modulus. Its word takes the result, so two entries go, and the move has
// to precede the drop.
Error opAddMod(instructionsContext& ctx, OpCode) {
  Int& a = ctx.stack.Back(0);
  a.AddMod(ctx.stack.Back(1), ctx.stack.Back(2));
  ctx.stack.Back(2) = std::move(a);
  ctx.stack.Drop(2);
  return {};
}

Error opMulMod(instructionsContext& ctx, OpCode) {
  Int& a = ctx.stack.Back(0);
  a.MulMod(ctx.stack.Back(1), ctx.stack.Back(2));
  ctx.stack.Back(2) = std::move(a);
  ctx.stack.Drop(2);
  return {};
}

Error opExp(instructionsContext& ctx, OpCode) {
  Int& base = ctx.stack.Back(0);
  Int& exponent = ctx.stack.Back(1);
  // Rounds up to whole bytes: an exponent of 256 has 9 bits and pays for 2 bytes. The charge comes
  // before the computation, so a frame that cannot pay does none of the work.
  const unsigned bytes = (BitLen(exponent) + 7) / 8;
  if (Error err = ctx.UseGas(bytes * ctx.gasSetting.DynamicCost.EXPBytesCost)) return err;
  base.Exp(exponent);
  exponent = std::move(base);
  ctx.stack.Drop(1);
  return {};
}

// The only operand is overwritten where it lies, so nothing is dropped.
Error opIsZero(instructionsContext& ctx, OpCode) {
  Int& a = ctx.stack.Back(0);
  a = Int::New(a.IsZero() ? 1 : 0);
  return {};
}

Error opNot(instructionsContext& ctx, OpCode) {
  ctx.stack.Back(0).Not();
  return {};
}

// Byte number a of b, counted in b's shortest big-endian form (0 is the single byte 0).
Error opByte(instructionsContext& ctx, OpCode) {
  const uint64_t pos = Low64(ctx.stack.Back(0));
  Int& b = ctx.stack.Back(1);
  const uint64_t len = std::max(1u, (BitLen(b) + 7) / 8);
  // With b = 0x1234, len is 2: position 0 gives 0x12, position 1 gives 0x34, and position 2 gives
  // 0. The comparison also keeps the unsigned subtraction from wrapping.
  b = Int::New(pos < len ? b.ByteAt(static_cast<int64_t>(len - 1 - pos)) : 0);
  ctx.stack.Drop(1);
  return {};
}

// Entries made here are enabled and carry no other flag. The growth is 0 because none of these
// actions leaves the stack higher than it found it.
void Set(std::array<opCodeInstruction, 256>& t, OpCode op, opCodeAction action, int64_t depth) {
  t[op] = opCodeInstruction{action, depth, 0, true, false, false, false, false};
}

}  // namespace

void loadArithmetic(std::array<opCodeInstruction, 256>& t) {
  // Written out rather than passed to Set, since it needs the last flag, which marks the frame as
  // finished.
  t[STOP] = opCodeInstruction{opStop, 0, 0, true, false, false, false, true};
  Set(t, ADD, opAdd, 2);
  Set(t, MUL, opMul, 2);
  Set(t, SUB, opSub, 2);
  Set(t, DIV, opDiv, 2);
  Set(t, SDIV, opSdiv, 2);
  Set(t, MOD, opMod, 2);
  Set(t, SMOD, opSmod, 2);
  Set(t, ADDMOD, opAddMod, 3);
  Set(t, MULMOD, opMulMod, 3);
  Set(t, EXP, opExp, 2);
  Set(t, SIGNEXTEND, opSignExtend, 2);
}

void loadComparison(std::array<opCodeInstruction, 256>& t) {
  Set(t, LT, opLt, 2);
  Set(t, GT, opGt, 2);
  Set(t, SLT, opSlt, 2);
  Set(t, SGT, opSgt, 2);
  Set(t, EQ, opEq, 2);
  Set(t, ISZERO, opIsZero, 1);
}

// For BYTE and the shifts, the top operand is the position or count and the value lies below it.
void loadBitOperations(std::array<opCodeInstruction, 256>& t) {
  Set(t, AND, opAnd, 2);
  Set(t, OR, opOr, 2);
  Set(t, XOR, opXor, 2);
  Set(t, NOT, opNot, 1);
  Set(t, BYTE, opByte, 2);
  Set(t, SHL, opShl, 2);
  Set(t, SHR, opShr, 2);
  Set(t, SAR, opSar, 2);
}

}  // namespace wuzo_chain::cvm::vm::instructions
