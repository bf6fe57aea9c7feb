// Arbitrary bytes as a stored wallet: no crash, and a wallet that decodes encodes to a record that
// decodes to the same encoding again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "keystore/v2/coin_address/init.h"
#include "keystore/v2/wallet.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  keystore::v2::coin_address::Init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto [w, err] = keystore::v2::ParseWallet(bytes);
  if (!w) return 0;
  w->CheckIntact();
  for (const auto& e : w->GetWalletAllAddrList()) (void)e;
  auto once = w->Proto();
  if (!once) std::abort();
  auto [again, err2] = keystore::v2::ParseWallet(*once);
  if (!again || again->Proto().value_or("") != *once) std::abort();
  return 0;
}
