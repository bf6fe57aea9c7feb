#pragma once

// A multisig address acting on the name register (class 46): register, transfer, renew, update
// or cancel the name in Account, with two thirds of the set's members signing.

#include <cstdint>
#include <string>
#include <vector>

#include "quellnet/nodeStore/address.h"
#include "wuzo_chain/mining/transaction/transaction_multsign_pay.h"

namespace wuzo_chain::mining {

// floor(2n/3) + 1 of n members.
uint64_t MultsignMajorityPrinciple(uint64_t n);

class Tx_Multsign_Name : public MultsignTx {
 public:
  using MultsignTx::MultsignTx;

  std::string Account;
  std::vector<quellnet::nodeStore::AddressNet> NetIds;
  std::string NetIdsMerkleHash;
  std::vector<AddressCoin> AddrCoins;
  std::string AddrCoinsMerkleHash;
  int64_t NameActionType = 0;

  Error CheckSign(const TxEnv& env) override;
  TxItemCountMap CountTxItemsNew(const TxEnv& env, uint64_t height) override;
  nlohmann::json GetVOJSON(const TxEnv& env) override;
  Result<std::string> Proto() override;
  Error ConvertFrom(const record::runtime::Record& rec) override;

 protected:
  std::string Fields() override;
};

}  // namespace wuzo_chain::mining
