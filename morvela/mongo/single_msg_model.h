#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "morvela/mongo/documents.h"
#include "platform/mongo/collection.h"

namespace morvela::mongo {

// The single-chat message collection. Safe for concurrent use.
class SingleMsgModel {
 public:
  virtual ~SingleMsgModel() = default;

  // Gives `data` a new object id when it has none, then inserts it.
  virtual platform::error::Error Insert(SingleMsg& data) = 0;
  // `id` is the object id as 24 hexadecimal characters: ErrInvalidObjectId when it is not,
  // ErrNotFound when no document has it.
  virtual platform::error::Result<SingleMsg> FindOne(std::string_view id) = 0;
  // Sets UpdateAt to now and stores every field of `data` over the document with its id.
  virtual platform::error::Result<platform::mongo::UpdateResult> Update(SingleMsg& data) = 0;
  // The count deleted (0 or 1); ErrInvalidObjectId for a malformed id.
  virtual platform::error::Result<int64_t> Delete(std::string_view id) = 0;
  // Deletes every document of conversation `key`, two at a time. The count is always 0.
  virtual platform::error::Result<int64_t> ClearMsgByKey(const std::string& key) = 0;
};

platform::error::Result<std::shared_ptr<SingleMsgModel>> NewSingleMsgModel(
    const std::string& url, const std::string& db, const std::string& collection);
// The model over a collection the caller opened.
std::shared_ptr<SingleMsgModel> NewSingleMsgModel(
    std::shared_ptr<platform::mongo::Collection> coll);

}  // namespace morvela::mongo
