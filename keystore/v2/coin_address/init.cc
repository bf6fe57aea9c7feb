#include "keystore/v2/coin_address/init.h"

#include <memory>

#include "keystore/v2/coin_address/alphabet.h"
#include "keystore/v2/coin_address/custom_builder.h"
#include "keystore/v2/coin_address/registry.h"

namespace keystore::v2::coin_address {

void Init() {
  InitAlphabets();
  // The other coins' builders take their places around these two, in name order.
  const auto [coinType, coinName] = GetCoinTypeCustom();
  RegisterCoinTypeAddress(coinName, coinType, std::make_shared<AddressCustomBuilder>());
  RegisterCoinTypeAddress(GetCoinNameCustomDH(), GetCoinTypeCustomDH(),
                          std::make_shared<AddressCustomDHBuilder>());
}

}  // namespace keystore::v2::coin_address
