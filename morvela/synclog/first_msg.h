#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "morvela/model/models.h"

namespace morvela::synclog {

// The conversation keys (single chats and groups) whose first message has been handled in this
// run. Process-wide and thread-safe; keys are never removed.
bool FirstMsgContains(const std::string& key);
void FirstMsgAdd(const std::string& key);

// Holds UserLock around the first message of a conversation in this run; on release the key is
// marked as seen, whatever the outcome, so later messages go without the lock.
class FirstMsgGuard {
 public:
  explicit FirstMsgGuard(const std::string& key);
  ~FirstMsgGuard();
  FirstMsgGuard(const FirstMsgGuard&) = delete;
  FirstMsgGuard& operator=(const FirstMsgGuard&) = delete;

 private:
  const std::string& key_;
  std::unique_lock<std::mutex> lock_;
};

// Stores a message document (`Insert`/`Delete` of its store, `MsgID` and `ID` of the document)
// under the next message id of conversation `key`, taking UserLock for the key's first message:
// two first allocations of one key at once would both try to create its counter row.
template <class Doc, class Store>
platform::error::Error StoreWithNextId(model::MessageVersionsModel& versions, Store& store,
                                       const std::string& key, Doc& doc) {
  FirstMsgGuard first(key);
  return versions.UpdateOrInsert(
      key,
      [&](int64_t id) {
        doc.MsgID = id;
        return store.Insert(doc);
      },
      [&] {
        // The allocation was not committed: take the stored copy back so a retry stores one.
        if (doc.ID) (void)store.Delete(doc.ID->Hex());
      });
}

}  // namespace morvela::synclog
