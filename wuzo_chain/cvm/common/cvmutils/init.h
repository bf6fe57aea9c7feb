#pragma once

namespace wuzo_chain::cvm::common::cvmutils {

// Makes the package's constants and values; the host's start-up calls it once, after the
// packages it builds on. Calling it again does nothing.
void Init();

}  // namespace wuzo_chain::cvm::common::cvmutils
