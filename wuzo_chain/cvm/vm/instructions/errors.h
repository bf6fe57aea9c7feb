#pragma once

// The machine's fixed errors, compared by identity. The stack, memory, jump and storage ones are
// defined beside the code that raises them and named here too.

#include "platform/error/error.h"
#include "wuzo_chain/cvm/vm/environment/context.h"
#include "wuzo_chain/cvm/vm/memory/memory.h"
#include "wuzo_chain/cvm/vm/stack/stack.h"
#include "wuzo_chain/cvm/vm/storage/storage.h"

namespace wuzo_chain::cvm::vm::instructions {

using platform::error::Error;

extern const Error ErrWriteProtection;
extern const Error ErrOutOfGas;
extern const Error ErrReturnDataCopyOutOfBounds;
extern const Error ErrInvalidCVMInstance;
// Code that does not halt before its end: nothing of such a run is committed.
extern const Error ErrRunPastEndOfCode;
// A call or create in a frame this many levels below the top-level frame.
extern const Error ErrCallDepthLimit;
extern const Error ErrContractAddressCollision;

inline const Error& ErrStackUnderFlow = stack::ErrStackUnderFlow;
inline const Error& ErrStackOverFlow = stack::ErrStackOverFlow;
inline const Error& ErrGasUintOverFlow = memory::ErrGasUintOverFlow;
inline const Error& ErrOutOfMemory = memory::ErrOutOfMemory;
inline const Error& ErrJumpOutOfBounds = environment::ErrJumpOutOfBounds;
inline const Error& ErrInvalidJumpDest = environment::ErrInvalidJumpDest;
inline const Error& ErrJumpToNoneOpCode = environment::ErrJumpToNoneOpCode;
inline const Error& ErrStorageNotInitialized = storage::ErrStorageNotInitialized;

}  // namespace wuzo_chain::cvm::vm::instructions
