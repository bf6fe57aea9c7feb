#pragma once

// The contract ABI of the chain's token contract: the methods the chain calls, its constructor,
// its payable fallback and its Transfer event.

#include <string_view>

namespace wuzo_chain::cvm::precompiled {

extern const std::string_view TokenABI;

}  // namespace wuzo_chain::cvm::precompiled
