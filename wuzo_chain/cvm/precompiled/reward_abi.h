#pragma once

// The contract ABI of the reward system contract: the methods, constructor and events the chain
// calls or reads.

#include <string_view>

namespace wuzo_chain::cvm::precompiled {

extern const std::string_view RewardABI;

}  // namespace wuzo_chain::cvm::precompiled
