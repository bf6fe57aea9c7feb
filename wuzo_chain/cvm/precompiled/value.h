#pragma once

// Amount texts as users type them, into base units.

#include <cstdint>
#include <string_view>

#include "platform/bigint/bigint.h"

namespace wuzo_chain::cvm::precompiled {

// The decimal text s (sign, digits with at most one point, an exponent after "e" or "E") times
// 10^d, exactly, its fraction dropped toward zero. Text that does not parse, and an exponent of
// more than four digits, give 0.
platform::bigint::BigInt StringToValue(std::string_view s, uint8_t d);

}  // namespace wuzo_chain::cvm::precompiled
