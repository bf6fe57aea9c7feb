#pragma once

// What a transaction's checks and views read of their node: its settings, its two stores and the
// neighbours' services. The node context fills one; tests fill their own with stand-ins. Any
// member may be null where the caller does not reach it.

#include <string>

#include "keystore/adapter/keystore_interface.h"
#include "wuzo_chain/config/node_settings.h"
#include "wuzo_chain/db/leveldb/leveldb.h"
#include "wuzo_chain/node/services/services.h"

namespace wuzo_chain::mining {

namespace services = node::services;
class TxCtrlRegistry;

struct TxEnv {
  config::NodeSettings* Settings = nullptr;
  db::leveldb::LevelDB* LevelDB = nullptr;      // the main store
  db::leveldb::LevelDB* LevelTempDB = nullptr;  // the temporary store
  services::Area* Area = nullptr;
  services::Chain* Chain = nullptr;
  services::Cvm* Cvm = nullptr;
  services::ContractExec* Exec = nullptr;
  services::BalanceHistory* History = nullptr;
  // The type registry the parser asks; null is the process-wide one.
  const TxCtrlRegistry* Registry = nullptr;

  std::string AddrPre() const { return Settings ? Settings->chain.AddrPre() : std::string(); }
  bool PrintSerializeHex() const { return Settings && Settings->Wallet_print_serialize_hex; }
  keystore::adapter::KeystoreInterface* Keystore() const {
    return Area ? Area->Keystore() : nullptr;
  }
};

}  // namespace wuzo_chain::mining
