#pragma once

#include <atomic>
#include <mutex>
#include <string>

namespace wuzo_chain::cvm::common {

// The chain settings that the word and address conversions read, handed to them by the caller
// so that each node keeps its own. The chain node's settings are meant to hold one of these.
class ChainSettings {
 public:
  explicit ChainSettings(std::string addrPre = {}) : addrPre_(std::move(addrPre)) {}
  ChainSettings(const ChainSettings&) = delete;
  ChainSettings& operator=(const ChainSettings&) = delete;

  // The prefix of every chain address, as it stands ("" until a conversion needed it, unless
  // the node set it).
  std::string AddrPre() const;
  // The prefix, first set to "IM" when empty. The default is written at most once, under the
  // lock, and the prefix never changes afterwards, so concurrent conversions are safe.
  const std::string& AddrPreOrDefault();

 private:
  mutable std::mutex mu_;
  std::string addrPre_;
  std::atomic<bool> fixed_{false};  // set once addrPre_ can no longer change
};

}  // namespace wuzo_chain::cvm::common
