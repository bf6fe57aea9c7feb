#pragma once

// The contract ABI of the chain's token contract: the ERC-20 methods the chain calls, the
// token's other methods (approve, burn, freeze, unfreeze, withdrawEther) and views (allowance,
// freezeOf, owner), its constructor, its payable fallback and its events Transfer, Burn, Freeze
// and Unfreeze.

#include <string_view>

namespace wuzo_chain::cvm::precompiled {

extern const std::string_view TokenABI;

}  // namespace wuzo_chain::cvm::precompiled
