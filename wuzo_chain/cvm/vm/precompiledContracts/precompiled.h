#pragma once

// No address runs native code; what remains are the constants of that family and the range of
// addresses treated as built in.

#include <array>
#include <cstdint>

#include "platform/bigint/bigint.h"

namespace wuzo_chain::cvm::vm::precompiledContracts {

using platform::bigint::BigInt;

// Addresses below this count as built in (EXTCODEHASH answers the empty-code digest for them).
inline constexpr uint64_t ContractsMaxAddress = 16;

// Valid after Init.
extern BigInt big1, big4, big8, big16, big20, big32, big64, big96, big480, big1024, big3072,
    big199680;
extern std::array<uint8_t, 32> zeroBytes32;

// Makes the values; the host's start-up calls it once. Calling again does nothing.
void Init();

}  // namespace wuzo_chain::cvm::vm::precompiledContracts
