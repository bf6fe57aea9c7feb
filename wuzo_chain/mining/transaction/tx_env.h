#pragma once

// What a transaction's checks and views read of their node: its settings, its two stores and the
// neighbours' services. The node context fills one; tests fill their own with stand-ins. Any
// member may be null where the caller does not reach it.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "keystore/adapter/keystore_interface.h"
#include "utils/bytes.h"
#include "utils/cache.h"
#include "wuzo_chain/config/node_settings.h"
#include "wuzo_chain/db/leveldb/leveldb.h"
#include "wuzo_chain/node/services/services.h"

namespace wuzo_chain::mining {

namespace services = node::services;
class TxCtrlRegistry;

inline constexpr int64_t kSignVerdictEntries = 200'000;

// Signature checks that passed, each under a digest of the public key, the signed bytes and the
// signature together: a transaction the pool checked is not verified again when its block
// comes, nor twice in one block, and a change to any of the three is a different key. Shared by
// the node's checking threads; the oldest verdicts go first.
class SignVerdicts {
 public:
  explicit SignVerdicts(int64_t entries = kSignVerdictEntries) : passed_(entries) {}

  // Each part's length goes before it, so that no two splits of the same bytes share a key.
  static std::string KeyOf(std::string_view puk, std::string_view msg, std::string_view sig) {
    std::string all;
    all.reserve(16 + puk.size() + msg.size() + sig.size());
    for (std::string_view part : {puk, msg}) {
      uint64_t n = part.size();
      for (int i = 0; i < 8; ++i) all.push_back(static_cast<char>(n >> (8 * i)));
      all.append(part);
    }
    all.append(sig);
    return utils::Hash_SHA3_256(all);
  }
  bool Passed(const std::string& key) {
    std::lock_guard lock(mu_);
    return passed_.Get(key).has_value();
  }
  void Add(std::string key) {
    std::lock_guard lock(mu_);
    passed_.Add(std::move(key), true);
  }

 private:
  std::mutex mu_;
  utils::Cache<std::string, bool> passed_;
};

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
  // The node's passed signature checks; none checks every signature.
  SignVerdicts* Verdicts = nullptr;

  std::string AddrPre() const { return Settings ? Settings->chain.AddrPre() : std::string(); }
  bool PrintSerializeHex() const { return Settings && Settings->Wallet_print_serialize_hex; }
  keystore::adapter::KeystoreInterface* Keystore() const {
    return Area ? Area->Keystore() : nullptr;
  }
};

}  // namespace wuzo_chain::mining
