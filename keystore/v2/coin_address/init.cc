/*
 * Fills the coin registry at start-up, giving each coin name a coin type and a shared builder.
 * Several names have the same number, such as 60 for AVAX, BNB, ETH and MATIC, so the number alone
 * does not tell which builder applies.
 */
#include "keystore/v2/coin_address/init.h"

#include <memory>

#include "keystore/v2/coin_address/account_builders.h"
#include "keystore/v2/coin_address/alphabet.h"
#include "keystore/v2/coin_address/bitcoin_builders.h"
#include "keystore/v2/coin_address/custom_builder.h"
#include "keystore/v2/coin_address/registry.h"

namespace keystore::v2::coin_address {

namespace {

// Adds the hardened flag, so callers pass the plain number: BCH is given as 145 and registered as
// kCoinTypeHardened | 145.
template <typename Builder>
void Register(std::string_view name, uint32_t slip44) {
  RegisterCoinTypeAddress(name, kCoinTypeHardened | slip44, std::make_shared<Builder>());
}

}  // namespace

void Init() {
  InitAlphabets();
  Register<AddressAVAXCBuilder>("AVAX", 60);
  Register<AddressBCHBuilder>("BCH", 145);
  Register<AddressBSCBuilder>("BNB", 60);
  Register<AddressBTCBuilder>("BTC", 0);
  Register<AddressBTCNativeSegWitBuilder>("BTC_NativeSegWit", 0);
  Register<AddressBTCNestedSegWitBuilder>("BTC_NestedSegWit", 0);
  Register<AddressBTCTaprootBuilder>("BTC_Taproot", 0);
  // The custom coin types go in as they are, without the flag being added here. The pair has the
  // type first, the registry call the name first.
  const auto [coinType, coinName] = GetCoinTypeCustom();
  RegisterCoinTypeAddress(coinName, coinType, std::make_shared<AddressCustomBuilder>());
  RegisterCoinTypeAddress(GetCoinNameCustomDH(), GetCoinTypeCustomDH(),
                          std::make_shared<AddressCustomDHBuilder>());
  Register<AddressDOGEBuilder>("DOGE", 3);
  Register<AddressETCBuilder>("ETC", 61);
  Register<AddressETHBuilder>("ETH", 60);
  Register<AddressFILBuilder>("FIL", 461);
  Register<AddressLTCBuilder>("LTC", 2);
  Register<AddressLTCNestedSegWitBuilder>("LTC_NestedSegWit", 2);
  Register<AddressPOLYGONBuilder>("MATIC", 60);
  Register<AddressSOLBuilder>("SOL", 501);
  Register<AddressTrxBuilder>("TRX", 195);
  Register<AddressXRPBuilder>("XRP", 144);
}

}  // namespace keystore::v2::coin_address
