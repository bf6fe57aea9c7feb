/*
 * Builds a node's settings from the host's choices and guards the text settings that change later.
 * One mutex covers all four strings, and each getter copies under the lock, so the caller's string
 * is unaffected by later setters.
 */
#include "wuzo_chain/config/node_settings.h"

#include "platform/crypto/sha2.h"

namespace wuzo_chain::config {

// Only an empty prefix is replaced by a default; areaText is hashed exactly as given.
NodeSettings::NodeSettings(const NodeSettingsInit& init)
    : chain(init.addrPre.empty() ? std::string(kDefaultAddrPre) : init.addrPre),
      AreaName(platform::crypto::Sha256(init.areaText)),
      Wallet_keystore_default_pwd(init.walletKeystoreDefaultPwd),
      MinFreeMemory(init.minFreeMemory) {
  // Marks the prefix fixed, so that the conversions read it without the lock.
  (void)chain.AddrPreOrDefault();
}

std::string NodeSettings::CutBlockHeight() const {
  // Each call locks on its own, so a height and a hash read one after the other may straddle a
  // setter.
  std::lock_guard lock(mu_);
  return cutBlockHeight_;
}
std::string NodeSettings::CutBlockHash() const {
  std::lock_guard lock(mu_);
  return cutBlockHash_;
}
std::string NodeSettings::StartBlockHash() const {
  std::lock_guard lock(mu_);
  return startBlockHash_;
}
void NodeSettings::SetCutBlockHeight(std::string v) {
  std::lock_guard lock(mu_);
  cutBlockHeight_ = std::move(v);
}
void NodeSettings::SetCutBlockHash(std::string v) {
  std::lock_guard lock(mu_);
  cutBlockHash_ = std::move(v);
}
void NodeSettings::SetStartBlockHash(std::string v) {
  std::lock_guard lock(mu_);
  startBlockHash_ = std::move(v);
}
std::string NodeSettings::CloudStorageProxyContract() const {
  std::lock_guard lock(mu_);
  return cloudStorageProxyContract_;
}
void NodeSettings::SetCloudStorageProxyContract(std::string v) {
  std::lock_guard lock(mu_);
  cloudStorageProxyContract_ = std::move(v);
}

}  // namespace wuzo_chain::config
