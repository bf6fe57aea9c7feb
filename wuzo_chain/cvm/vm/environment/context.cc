/*
 * Checks a jump target against the code it would land in, with one error for each way to fail.
 */
#include "wuzo_chain/cvm/vm/environment/context.h"

namespace wuzo_chain::cvm::vm::environment {

const Error ErrJumpOutOfBounds = Error::New("jump out of range");
const Error ErrInvalidJumpDest = Error::New("invalid jump dest");
const Error ErrJumpToNoneOpCode = Error::New("jump to non-OpCode");

Result<bool> Contract::IsValidJump(uint64_t dest) const {
  // Must come first: the checks below index the code without a bounds check of their own.
  if (dest >= Code.size()) return platform::error::Fail(ErrJumpOutOfBounds);
  if (Code[dest] != 0x5B) return platform::error::Fail(ErrInvalidJumpDest);
  if (Code.IsPushData(dest)) return platform::error::Fail(ErrJumpToNoneOpCode);
  return true;
}

}  // namespace wuzo_chain::cvm::vm::environment
