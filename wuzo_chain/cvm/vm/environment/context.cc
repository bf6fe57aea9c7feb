#include "wuzo_chain/cvm/vm/environment/context.h"

namespace wuzo_chain::cvm::vm::environment {

const Error ErrJumpOutOfBounds = Error::New("jump out of range");
const Error ErrInvalidJumpDest = Error::New("invalid jump dest");
const Error ErrJumpToNoneOpCode = Error::New("jump to non-OpCode");

void Contract::markCodeData() {
  codeDataFlag_.assign(Code.size(), false);
  for (size_t pc = 0; pc < Code.size();) {
    const uint8_t b = Code[pc++];
    if (b >= 0x60 && b <= 0x7F) {
      for (int n = b - 0x5F; n > 0 && pc < Code.size(); --n) codeDataFlag_[pc++] = true;
    }
  }
  marked_ = true;
}

Result<bool> Contract::IsValidJump(uint64_t dest) {
  if (dest >= Code.size()) return platform::error::Fail(ErrJumpOutOfBounds);
  if (!marked_) markCodeData();
  if (Code[dest] != 0x5B) return platform::error::Fail(ErrInvalidJumpDest);
  if (codeDataFlag_[dest]) return platform::error::Fail(ErrJumpToNoneOpCode);
  return true;
}

}  // namespace wuzo_chain::cvm::vm::environment
