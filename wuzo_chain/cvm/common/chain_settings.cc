/*
 * Once fixed_ reads true, the prefix is returned without the lock; the release store after the
 * write pairs with the acquire loads, so that write is visible.
 */
#include "wuzo_chain/cvm/common/chain_settings.h"

namespace wuzo_chain::cvm::common {

std::string ChainSettings::AddrPre() const {
  if (fixed_.load(std::memory_order_acquire)) return addrPre_;
  std::lock_guard lock(mu_);
  return addrPre_;
}

const std::string& ChainSettings::AddrPreOrDefault() {
  if (fixed_.load(std::memory_order_acquire)) return addrPre_;
  std::lock_guard lock(mu_);
  if (addrPre_.empty()) addrPre_ = "IM";
  fixed_.store(true, std::memory_order_release);
  return addrPre_;
}

}  // namespace wuzo_chain::cvm::common
