#pragma once

namespace wuzo_chain::cvm::abi {

// Makes the package values (the revert selector, MaxUint256, MaxInt256) after the start-up of
// the packages it builds on, which it runs first. Calling it again does nothing.
void Init();

}  // namespace wuzo_chain::cvm::abi
