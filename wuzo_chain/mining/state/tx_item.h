#pragma once

// One amount of one address, as the frozen-by-height set and the deposit records give it.

#include <cstdint>
#include <string>

#include "keystore/v2/coin_address/address_coin.h"

namespace wuzo_chain::mining {

struct TxItem {
  keystore::v2::coin_address::AddressCoin Addr;
  uint64_t Value = 0;
  std::string Name;
  uint16_t VoteType = 0;
  uint64_t LockupHeight = 0;

  // Name and LockupHeight stay.
  void Clean() {
    Addr = {};
    Value = 0;
    VoteType = 0;
  }
};

}  // namespace wuzo_chain::mining
