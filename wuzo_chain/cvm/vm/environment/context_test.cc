/*
 * Tries jump targets in one small contract and checks which error, if any, each gives.
 */
#include "wuzo_chain/cvm/vm/environment/context.h"

#include <gtest/gtest.h>

namespace wuzo_chain::cvm::vm::environment {
namespace {

TEST(Contract, JumpDestinations) {
  // PUSH2 5B 5B, JUMPDEST, PUSH1 (its operand missing at the end)
  Contract c;
  c.Code = std::vector<uint8_t>{0x61, 0x5B, 0x5B, 0x5B, 0x60};
  struct Case {
    uint64_t dest;
    Error err;
  };
  // Positions 1 and 2 hold 0x5B but are operands of the PUSH2 at 0. Position 5 equals the code's
  // size, so it is the first out of range.
  for (const Case& k : {Case{1, ErrJumpToNoneOpCode}, Case{2, ErrJumpToNoneOpCode}, Case{3, {}},
                        Case{0, ErrInvalidJumpDest}, Case{5, ErrJumpOutOfBounds},
                        Case{UINT64_MAX, ErrJumpOutOfBounds}}) {
    auto r = c.IsValidJump(k.dest);
    if (k.err) {
      ASSERT_FALSE(r.has_value()) << k.dest;
      EXPECT_EQ(r.error(), k.err) << k.dest;
    } else {
      EXPECT_TRUE(r.value_or(false)) << k.dest;
    }
  }
}

}  // namespace
}  // namespace wuzo_chain::cvm::vm::environment
