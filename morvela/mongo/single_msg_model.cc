/*
 * Adds clearing a whole conversation to the shared message model, which handles insert, find,
 * update and delete by id unchanged. Both parts work on one collection handle, passed in by the
 * caller or opened from a URL. Clearing repeats a small find and a delete of the ids it returned
 * until a find comes back empty. It needs no offset or cursor, because each delete removes what
 * the next find would otherwise return again.
 */
#include "morvela/mongo/single_msg_model.h"

#include <spdlog/spdlog.h>

#include <vector>

#include "morvela/mongo/basic_model.h"

namespace morvela::mongo {
namespace {

using platform::error::Error;
using platform::error::Result;
using platform::mongo::Bson;

using DefaultSingleMsgModel = BasicMsgModel<SingleMsg>;

class CustomSingleMsgModel final : public SingleMsgModel {
 public:
  explicit CustomSingleMsgModel(std::shared_ptr<platform::mongo::Collection> coll)
      : base_(coll), coll_(std::move(coll)) {}

  Error Insert(SingleMsg& data) override { return base_.Insert(data); }
  Result<SingleMsg> FindOne(std::string_view id) override { return base_.FindOne(id); }
  Result<platform::mongo::UpdateResult> Update(SingleMsg& data) override {
    return base_.Update(data);
  }
  Result<int64_t> Delete(std::string_view id) override { return base_.Delete(id); }

  // A failure does not undo the batches already deleted; a later call carries on with what is
  // left.
  Result<int64_t> ClearMsgByKey(const std::string& key) override {
    Error err = ClearLoop(key);
    spdlog::error("ClearMsgByKey msg_key: {}", key);
    if (err) {
      spdlog::error("ClearMsgByKey msg_key: {}, err: {}", key, err.Text());
      return platform::error::Fail(err);
    }
    return 0;
  }

 private:
  // Small batches keep each request short while other replay tasks use the server.
  Error ClearLoop(const std::string& key) {
    Bson filter(bson_new());
    bson_append_utf8(filter.get(), "msg_key", -1, key.data(), static_cast<int>(key.size()));
    for (;;) {
      auto found = coll_->Find(filter.get(), {.limit = 2});
      if (!found) {
        spdlog::error("ClearMsgByKey msg_key: {}, Find err: {}", key, found.error().Text());
        return found.error();
      }
      // The only successful way out. A batch of one does not end the loop, it costs one more find.
      if (found->empty()) return {};

      Bson byIds(bson_new());
      // Both are views that write into byIds, so they must be closed, inner one first, before the
      // filter is used. Two documents give {_id: {$in: [id1, id2]}}.
      bson_t in, ids;
      bson_append_document_begin(byIds.get(), "_id", -1, &in);
      bson_append_array_begin(&in, "$in", -1, &ids);
      int n = 0;
      for (const Bson& doc : *found) {
        bson_iter_t it;
        if (!bson_iter_init_find(&it, doc.get(), "_id")) continue;
        char index[16];
        const char* indexKey;
        // BSON arrays are keyed "0", "1" and so on. n grows only for documents that have an _id,
        // which keeps the keys without gaps. The key is read through indexKey because libbson may
        // point it at a constant instead of filling index.
        bson_uint32_to_string(n++, &indexKey, index, sizeof index);
        bson_append_value(&ids, indexKey, -1, bson_iter_value(&it));
      }
      bson_append_array_end(&in, &ids);
      bson_append_document_end(byIds.get(), &in);

      auto deleted = coll_->DeleteMany(byIds.get());
      if (!deleted) {
        spdlog::error("ClearMsgByKey msg_key: {}, DeleteMany err: {}", key, deleted.error().Text());
        return deleted.error();
      }
    }
  }

  // Must stay declared before coll_: members are initialised in this order, and the constructor
  // copies the pointer for base_ before moving it into coll_.
  DefaultSingleMsgModel base_;
  std::shared_ptr<platform::mongo::Collection> coll_;
};

}  // namespace

Result<std::shared_ptr<SingleMsgModel>> NewSingleMsgModel(const std::string& url,
                                                          const std::string& db,
                                                          const std::string& collection) {
  auto coll = OpenMsgCollection(url, db, collection);
  if (!coll) return platform::error::Fail(coll.error());
  return NewSingleMsgModel(*coll);
}

std::shared_ptr<SingleMsgModel> NewSingleMsgModel(
    std::shared_ptr<platform::mongo::Collection> coll) {
  return std::make_shared<CustomSingleMsgModel>(std::move(coll));
}

}  // namespace morvela::mongo
