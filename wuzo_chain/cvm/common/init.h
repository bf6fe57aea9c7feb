#pragma once

namespace wuzo_chain::cvm::common {

// Makes the package's shared constants, after the hex codecs' own start-up, which it runs
// first. The host's start-up calls it; calling it again does nothing.
void Init();

}  // namespace wuzo_chain::cvm::common
