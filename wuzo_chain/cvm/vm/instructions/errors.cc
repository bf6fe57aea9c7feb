/*
 * Gives each error declared extern in the header its single definition and text; the header's
 * remaining names are references to errors defined elsewhere, so their texts are not changed here.
 */
#include "wuzo_chain/cvm/vm/instructions/errors.h"

namespace wuzo_chain::cvm::vm::instructions {

const Error ErrWriteProtection = Error::New("write protection");
const Error ErrOutOfGas = Error::New("out of gas");
const Error ErrReturnDataCopyOutOfBounds = Error::New("return data copy out of bounds");
const Error ErrInvalidCVMInstance = Error::New("invalid CVM instance");
const Error ErrRunPastEndOfCode = Error::New("run past end of code");
const Error ErrCallDepthLimit = Error::New("call depth limit reached");
const Error ErrContractAddressCollision = Error::New("contract address collision");

}  // namespace wuzo_chain::cvm::vm::instructions
