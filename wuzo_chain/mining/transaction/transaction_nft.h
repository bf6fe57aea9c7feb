#pragma once

// The NFT transaction (class 17) mints a token or hands one to a new owner; the exchange (18)
// and destroy (19) classes exist only as the layouts its repeat rule names: no decoder builds
// them.

#include <string>

#include "wuzo_chain/mining/transaction/transaction.h"

namespace wuzo_chain::mining {

class Tx_nft_exchange : public TxBaseItr {
 public:
  using TxBaseItr::TxBaseItr;
  std::string NFT_ID_Sponsor;
  std::string NFT_ID_Recipient;
  AddressCoin NFT_Recipient_addr;
  std::string NFT_Recipient_puk;
  std::string NFT_Recipient_sign;
};

class Tx_nft_destroy : public TxBaseItr {
 public:
  using TxBaseItr::TxBaseItr;
  std::string NFT_ID;
};

}  // namespace wuzo_chain::mining
