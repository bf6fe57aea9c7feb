#pragma once

namespace wuzo_chain::cvm::common::hexutil {

// Makes the package's error values and checks the big-integer word size, stopping the program
// when it is neither 64 nor 32 bits. The host's start-up calls it; calling it again does nothing.
void Init();

}  // namespace wuzo_chain::cvm::common::hexutil
