#pragma once

namespace keystore::v2::coin_address {

// The package's start-up, after the key store's codes: the alphabet tables, then the coins'
// builders in registry order. A wrong alphabet stops the program.
void Init();

}  // namespace keystore::v2::coin_address
