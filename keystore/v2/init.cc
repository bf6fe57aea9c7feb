/*
 * Registers the key store's result codes, then runs bip39's own start-up.
 */
#include "keystore/v2/init.h"

#include "keystore/bip39/bip39.h"
#include "keystore/v2/config/codes.h"

namespace keystore::v2 {

void Init() {
  config::Init();
  bip39::Init();
}

}  // namespace keystore::v2
