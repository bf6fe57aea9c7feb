#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "morvela/mongo/documents.h"
#include "morvela/mongo/errors.h"
#include "platform/mongo/collection.h"

namespace morvela::mongo {

// The collection `collection` of database `db` on the process's client for `url`, with the
// models' index {msg_key: 1, msg_id: 1} asked for. Whether the index could be made is not
// looked at: an existing index or a refusal leaves the collection usable as it is.
platform::error::Result<std::shared_ptr<platform::mongo::Collection>> OpenMsgCollection(
    const std::string& url, const std::string& db, const std::string& collection);

// Insert, find, update and delete by id, shared by the two message models.
template <class Doc>
class BasicMsgModel {
 public:
  explicit BasicMsgModel(std::shared_ptr<platform::mongo::Collection> coll)
      : coll_(std::move(coll)) {}

  // Gives the document a new object id when it has none, then inserts it as it is.
  platform::error::Error Insert(Doc& data) {
    if (!data.ID) data.ID = platform::mongo::ObjectId::New();
    return coll_->InsertOne(ToBson(data).get());
  }

  platform::error::Result<Doc> FindOne(std::string_view id) {
    auto filter = IdFilter(id);
    if (!filter) return platform::error::Fail(filter.error());
    auto doc = coll_->FindOne(filter->get());
    if (!doc) return platform::error::Fail(doc.error());
    Doc out;
    if (platform::error::Error e = FromBson(doc->get(), out)) return platform::error::Fail(e);
    return out;
  }

  // Stamps UpdateAt with the current time and sets every field of the stored document.
  platform::error::Result<platform::mongo::UpdateResult> Update(Doc& data) {
    data.UpdateAt = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
    platform::mongo::Bson filter = IdFilter(data.ID.value_or(platform::mongo::ObjectId{}));
    platform::mongo::Bson update(bson_new());
    platform::mongo::Bson fields = ToBson(data);
    bson_append_document(update.get(), "$set", -1, fields.get());
    return coll_->UpdateOne(filter.get(), update.get());
  }

  platform::error::Result<int64_t> Delete(std::string_view id) {
    auto filter = IdFilter(id);
    if (!filter) return platform::error::Fail(filter.error());
    return coll_->DeleteOne(filter->get());
  }

 protected:
  static platform::mongo::Bson IdFilter(const platform::mongo::ObjectId& id) {
    platform::mongo::Bson filter(bson_new());
    bson_oid_t oid = id.ToOid();
    bson_append_oid(filter.get(), "_id", -1, &oid);
    return filter;
  }
  static platform::error::Result<platform::mongo::Bson> IdFilter(std::string_view hex) {
    auto id = platform::mongo::ObjectId::FromHex(hex);
    if (!id) return platform::error::Fail(ErrInvalidObjectId);
    return IdFilter(*id);
  }

  std::shared_ptr<platform::mongo::Collection> coll_;
};

}  // namespace morvela::mongo
