#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "morvela/mongo/documents.h"
#include "platform/mongo/collection.h"

namespace morvela::mongo {

// The group-chat message collection. Safe for concurrent use.
class GroupMsgModel {
 public:
  virtual ~GroupMsgModel() = default;

  // Gives `data` a new object id when it has none, then inserts it.
  virtual platform::error::Error Insert(GroupMsg& data) = 0;
  // `id` is the object id as 24 hexadecimal characters: ErrInvalidObjectId when it is not,
  // ErrNotFound when no document has it.
  virtual platform::error::Result<GroupMsg> FindOne(std::string_view id) = 0;
  // Sets UpdateAt to now and stores every field of `data` over the document with its id.
  virtual platform::error::Result<platform::mongo::UpdateResult> Update(GroupMsg& data) = 0;
  // The count deleted (0 or 1); ErrInvalidObjectId for a malformed id.
  virtual platform::error::Result<int64_t> Delete(std::string_view id) = 0;
  // Deletes every document of group `groupId`.
  virtual platform::error::Error DeleteGroupMsg(const std::string& groupId) = 0;
};

platform::error::Result<std::shared_ptr<GroupMsgModel>> NewGroupMsgModel(
    const std::string& url, const std::string& db, const std::string& collection);
std::shared_ptr<GroupMsgModel> NewGroupMsgModel(std::shared_ptr<platform::mongo::Collection> coll);

}  // namespace morvela::mongo
