#pragma once

// Shared pieces of the key store's tests: start-up once, a store in memory, a clock that makes
// every slow check value the 10,000-iteration one, and hex.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "keystore/v2/coin_address/init.h"
#include "keystore/v2/config/check_hash.h"
#include "keystore/v2/init.h"
#include "keystore/v2/protobuf/register.h"
#include "keystore/v2/store.h"
#include "platform/log/console_logger.h"
#include "utils/init.h"

namespace keystore::v2::testing {

inline void InitOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    utils::RegisterBaseErrorCodes();
    Init();
    coin_address::Init();
    protobuf::RegisterRecords();
  });
}

// Each reading a second after the last: the first measurement already takes "half a second".
inline config::MonotonicClock SlowClock() {
  auto t = std::make_shared<std::atomic<int64_t>>(0);
  return [t] { return std::chrono::nanoseconds(t->fetch_add(1'000'000'000)); };
}

class MemStore : public Store {
 public:
  std::pair<std::string, utils::ERROR> Load() override {
    std::lock_guard l(mu_);
    return {bytes_, {}};
  }
  utils::ERROR Save(std::string_view b) override {
    std::lock_guard l(mu_);
    ++saves_;
    if (fail_) return utils::ERROR{utils::ERROR_CODE_system_error_self, "disk full"};
    bytes_ = std::string(b);
    return {};
  }
  std::string bytes() const {
    std::lock_guard l(mu_);
    return bytes_;
  }
  void set(std::string b) {
    std::lock_guard l(mu_);
    bytes_ = std::move(b);
  }
  int saves() const {
    std::lock_guard l(mu_);
    return saves_;
  }
  bool fail_ = false;

 private:
  mutable std::mutex mu_;
  std::string bytes_;
  int saves_ = 0;
};

inline std::string Hex(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) s += {d[c >> 4], d[c & 15]};
  return s;
}

inline std::string Hex(const std::vector<uint8_t>& b) {
  return Hex(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

}  // namespace keystore::v2::testing
