#pragma once

// The IM tools: a caller-filtered informational logger and the shared expiring caches.

#include <any>
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <source_location>
#include <string>
#include <utility>

#include "platform/lru/expiring_lru.h"
#include "quellnet/engine/log.h"

namespace wuzoim::tools {

// The calling place as "[file:line]" and "file.function", both empty when unknown.
std::pair<std::string, std::string> GetCodeLineInfo(const std::source_location& loc);

// The callers whose Info lines are written: "file.function" keys, or "*" for every caller.
class ShowMethods {
 public:
  void Add(std::string key);
  void Clear();
  bool Shows(const std::string& key) const;

 private:
  mutable std::shared_mutex mu_;
  std::set<std::string> keys_;
};
ShowMethods& showMethods();

// Logs the formatted text at informational level through the engine logger, prefixed with the
// calling place, for callers registered in showMethods only.
template <class... A>
void Info(quellnet::engine::LogFormat<A...> f, const A&... a) {
  auto [codeLine, keyName] = GetCodeLineInfo(f.loc);
  if (keyName.empty() || !showMethods().Shows(keyName)) return;
  quellnet::engine::LeveledLogger* log = quellnet::engine::Log();
  if (log == nullptr) return;
  log->Write(quellnet::engine::LevelInfo, codeLine + platform::format::Sprintf(f, a...), f.loc);
}

using Cache = platform::lru::ExpiringLRU<std::string, std::any>;

// The shared caches, created at start-up (CreateCaches) and never closed.
struct Caches {
  Caches();
  platform::lru::ExpiringLRU<std::string, bool> handlerRecord;
  Cache Expire_1_Hour_StrK_Lru;
  Cache Expire_30_Min_StrK_Lru;
  Cache Expire_10_Min_StrK_Lru;
  Cache Expire_5_Min_StrK_Lru;
  Cache Expire_1_Min_StrK_Lru;
  Cache Expire_30_Sec_StrK_Lru;
  Cache Expire_20_Sec_StrK_Lru;
  Cache Expire_10_Sec_StrK_Lru;
  Cache Expire_5_Sec_StrK_Lru;
  Cache Expire_7_Day_StrK_Lru;
  Cache Expire_30_Day_StrK_Lru;
  Cache Forever_Lru;
  Cache Expire_1_Day_StrK_Lru;
  // Lock slots, empty until a lock is put in one.
  std::array<std::shared_ptr<std::mutex>, 1000> locks;
  // The clock at start, nanoseconds since the epoch.
  int64_t upClientTime;
};
Caches& CreateCaches();

}  // namespace wuzoim::tools
