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
  // Keys are never removed, so a key once found stays found: each thread remembers the keys it
  // found, and the replay tasks do not all take the set's lock for every message.
  thread_local std::unordered_set<std::string> found;
  if (found.contains(key)) return true;
  {
    std::shared_lock lock(firstMsg().mu);
    if (!firstMsg().keys.contains(key)) return false;
  }
  // Bounded: a log that names ever new conversations must not grow this without end.
  if (found.size() >= 4096) found.clear();
  found.insert(key);
  return true;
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
