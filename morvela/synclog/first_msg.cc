#include "morvela/synclog/first_msg.h"

#include <mutex>
#include <shared_mutex>
#include <unordered_set>

namespace morvela::synclog {
namespace {

struct KeySet {
  std::shared_mutex mu;
  std::unordered_set<std::string> keys;
};

KeySet& firstMsg() {
  static auto* set = new KeySet();
  return *set;
}

}  // namespace

bool FirstMsgContains(const std::string& key) {
  std::shared_lock lock(firstMsg().mu);
  return firstMsg().keys.contains(key);
}

void FirstMsgAdd(const std::string& key) {
  std::unique_lock lock(firstMsg().mu);
  firstMsg().keys.insert(key);
}

}  // namespace morvela::synclog
