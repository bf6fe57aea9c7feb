#pragma once

// The run-time settings of one chain node: what the node's own subsystems set or read while it
// runs, kept per node so that several nodes share nothing.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "wuzo_chain/config/config.h"
#include "wuzo_chain/cvm/common/chain_settings.h"

namespace wuzo_chain::config {

// The text whose SHA-256 names the chain's peer-overlay area unless a host chooses another.
inline constexpr std::string_view kDefaultAreaText = "wuzo_chain";

// The address prefix of a node whose host names none.
inline constexpr std::string_view kDefaultAddrPre = "IM";

struct NodeSettingsInit {
  // Empty takes kDefaultAddrPre.
  std::string addrPre = std::string(kDefaultAddrPre);
  // Ten bytes naming the chain; AreaName is its SHA-256.
  std::string areaText = std::string(kDefaultAreaText);
  // The key store's default password; never logged or shown.
  std::string walletKeystoreDefaultPwd;
  uint32_t minFreeMemory = 0;
};

class NodeSettings {
 public:
  explicit NodeSettings(const NodeSettingsInit& init = {});
  NodeSettings(const NodeSettings&) = delete;
  NodeSettings& operator=(const NodeSettings&) = delete;

  // Holds AddrPre, which the address conversions read. It is fixed when the settings are made,
  // before any address is built: a prefix that changed later would give one key two addresses.
  cvm::common::ChainSettings chain;
  const std::string AreaName;  // 32 bytes
  const std::string Wallet_keystore_default_pwd;

  std::atomic<uint16_t> WebPort{0};
  std::atomic<uint32_t> MinFreeMemory{0};  // MiB; 0 switches the memory check off

  std::atomic<bool> InitNode{false};
  std::atomic<bool> LoadNode{false};
  std::atomic<bool> SubmitDepositin{false};
  std::atomic<bool> AlreadyMining{false};
  std::atomic<bool> DisableSnapshot{false};
  std::atomic<bool> EnableRestart{false};
  std::atomic<bool> DisableCommunityTx{false};
  std::atomic<bool> DisableLightTx{false};
  std::atomic<bool> Enable180DayLock{false};
  std::atomic<bool> Wallet_print_serialize_hex{false};
  std::atomic<bool> EnableFreeGas{true};
  std::atomic<bool> EnableCache{true};
  std::atomic<RewardFunc> ClacRewardForBlockHeightFun{&ClacRewardForBlockHeightV2};

  std::string CutBlockHeight() const;
  std::string CutBlockHash() const;
  std::string StartBlockHash() const;
  void SetCutBlockHeight(std::string v);
  void SetCutBlockHash(std::string v);
  void SetStartBlockHash(std::string v);
  // The base58 address of the contract that CLOUD_STORAGE_PROXY_CONTRACT transactions may call;
  // empty, the default, refuses them all.
  std::string CloudStorageProxyContract() const;
  void SetCloudStorageProxyContract(std::string v);

 private:
  mutable std::mutex mu_;
  std::string cutBlockHeight_;
  std::string cutBlockHash_;
  std::string startBlockHash_;
  std::string cloudStorageProxyContract_;
};

}  // namespace wuzo_chain::config
