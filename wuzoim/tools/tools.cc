/*
 * Turns a source location into a log prefix and a caller key, holds the set of keys allowed to
 * log, and builds the shared caches. Info takes both strings from GetCodeLineInfo and asks
 * showMethods() about the key before it formats any text. The set and the caches are process-wide
 * objects built on first use, and the set is guarded by its own mutex.
 */
#include "wuzoim/tools/tools.h"

#include <chrono>
#include <string_view>

namespace wuzoim::tools {

namespace {

// The bare name of a function from its full signature: no parameters, return type or scopes.
// clang names an unnamed namespace "(anonymous namespace)", whose parenthesis is not the
// parameter list's.
std::string_view FunctionName(std::string_view sig) {
  constexpr std::string_view kAnon = "(anonymous namespace)";
  size_t paren = sig.find('(');
  while (paren != std::string_view::npos && sig.substr(paren, kAnon.size()) == kAnon)
    paren = sig.find('(', paren + kAnon.size());
  if (paren != std::string_view::npos) sig = sig.substr(0, paren);
  // The last space may lie inside "(anonymous namespace)": "void a::(anonymous namespace)::Parse"
  // becomes "namespace)::Parse" here, and the scope cut below leaves "Parse".
  if (auto space = sig.rfind(' '); space != std::string_view::npos) sig = sig.substr(space + 1);
  if (auto scope = sig.rfind("::"); scope != std::string_view::npos) sig = sig.substr(scope + 2);
  return sig;
}

}  // namespace

std::pair<std::string, std::string> GetCodeLineInfo(const std::source_location& loc) {
  std::string_view file = loc.file_name();
  // Info treats the empty key as an unknown caller and writes nothing, even when "*" is
  // registered.
  if (file.empty()) return {};
  if (auto slash = file.rfind('/'); slash != std::string_view::npos) file = file.substr(slash + 1);
  std::string codeLine = "[" + std::string(file) + ":" + std::to_string(loc.line()) + "]";
  std::string keyName = std::string(file) + "." + std::string(FunctionName(loc.function_name()));
  return {codeLine, keyName};
}

void ShowMethods::Add(std::string key) {
  std::unique_lock lock(mu_);
  keys_.insert(std::move(key));
}

void ShowMethods::Clear() {
  std::unique_lock lock(mu_);
  keys_.clear();
}

bool ShowMethods::Shows(const std::string& key) const {
  // A shared lock lets concurrent log calls check their keys together; only Add and Clear exclude
  // them.
  std::shared_lock lock(mu_);
  return keys_.contains(key) || keys_.contains("*");
}

ShowMethods& showMethods() {
  static ShowMethods methods;
  return methods;
}

namespace {
using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
constexpr size_t kCacheSize = 100000;
}  // namespace

Caches::Caches()
    : handlerRecord(10000, minutes(10)),
      Expire_1_Hour_StrK_Lru(kCacheSize, hours(1)),
      Expire_30_Min_StrK_Lru(kCacheSize, minutes(30)),
      Expire_10_Min_StrK_Lru(kCacheSize, minutes(10)),
      Expire_5_Min_StrK_Lru(kCacheSize, minutes(5)),
      Expire_1_Min_StrK_Lru(kCacheSize, minutes(1)),
      Expire_30_Sec_StrK_Lru(kCacheSize, seconds(30)),
      Expire_20_Sec_StrK_Lru(kCacheSize, seconds(20)),
      Expire_10_Sec_StrK_Lru(kCacheSize, seconds(10)),
      Expire_5_Sec_StrK_Lru(kCacheSize, seconds(5)),
      Expire_7_Day_StrK_Lru(kCacheSize, days(7)),
      Expire_30_Day_StrK_Lru(kCacheSize, days(30)),
      Forever_Lru(kCacheSize, Cache::Clock::duration::zero()),
      Expire_1_Day_StrK_Lru(kCacheSize, days(1)),
      upClientTime(std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count()) {}

Caches& CreateCaches() {
  // Built once, on the first call, which also fixes upClientTime; later calls return the same
  // object.
  static Caches* caches = new Caches();  // lives with the process, like its tickers
  return *caches;
}

}  // namespace wuzoim::tools
