#include "morvela/synclog/first_msg.h"

#include <mutex>
#include <shared_mutex>
#include <unordered_set>

#include "morvela/synclog/handler.h"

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

FirstMsgGuard::FirstMsgGuard(const std::string& key) : key_(key) {
  if (!FirstMsgContains(key_)) lock_ = std::unique_lock(UserLock());
}

FirstMsgGuard::~FirstMsgGuard() {
  if (lock_.owns_lock()) FirstMsgAdd(key_);
}

}  // namespace morvela::synclog
