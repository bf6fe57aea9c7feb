/*
 * Holds the handler table and the import's lock as function-local statics, each built the first
 * time it is asked for.
 */
#include "morvela/synclog/handler.h"

#include <utility>

namespace morvela::synclog {

HandlerTable& FuncMap() {
  static HandlerTable table;
  return table;
}

void Register(uint64_t msgId, Handler h) { FuncMap()[msgId] = std::move(h); }

const Handler* FindHandler(uint64_t msgId) {
  const HandlerTable& table = FuncMap();
  auto it = table.find(msgId);
  // The pointer survives later inserts, since a rehash of an unordered_map leaves its elements in
  // place.
  return it == table.end() ? nullptr : &it->second;
}

std::mutex& UserLock() {
  static std::mutex lock;
  return lock;
}

}  // namespace morvela::synclog
