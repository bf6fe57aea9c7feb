#include "keystore/v2/coin_address/init.h"

#include "keystore/v2/coin_address/alphabet.h"

namespace keystore::v2::coin_address {

void Init() { InitAlphabets(); }

}  // namespace keystore::v2::coin_address
