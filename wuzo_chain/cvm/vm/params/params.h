#pragma once

// Protocol parameters of the machine's family. The interpreter reads none of them: its gas comes
// from its gas setting alone.

#include "platform/bigint/bigint.h"

namespace wuzo_chain::cvm::vm::params {

using platform::bigint::BigInt;

// Valid after Init.
extern BigInt DifficultyBoundDivisor;  // 2048
extern BigInt GenesisDifficulty;       // 131072
extern BigInt MinimumDifficulty;       // 131072
extern BigInt DurationLimit;           // 13

// Makes the values; the host's start-up calls it once. Calling again does nothing.
void Init();

}  // namespace wuzo_chain::cvm::vm::params
