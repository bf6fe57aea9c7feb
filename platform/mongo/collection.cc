/*
 * Runs index, insert, find, update and delete operations on one collection. Each call borrows a
 * driver client from the shared pool, sends its request, copies what it needs out of the driver's
 * reply or cursor, and gives the client back on return. Driver failures pass through ErrorFrom,
 * while a search that finds nothing is reported as ErrNoDocuments by FindOne alone.
 */
#include "platform/mongo/collection.h"

#include <mongoc/mongoc.h>

#include "platform/mongo/bson_error.h"

namespace platform::mongo {
namespace {

// The collection handle of a borrowed client; both are released together.
class Handle {
 public:
  Handle(mongoc_client_pool_t* pool, const std::string& db, const std::string& name)
      : client_(pool),
        coll_(mongoc_client_get_collection(client_.get(), db.c_str(), name.c_str())) {}
  // The body runs before the members are destroyed, so the collection handle is gone before
  // client_ goes back to the pool.
  ~Handle() { mongoc_collection_destroy(coll_); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  mongoc_collection_t* get() const { return coll_; }
  mongoc_client_t* client() const { return client_.get(); }

 private:
  // Must stay declared before coll_: members are initialized in this order, and coll_ is made from
  // this client.
  PooledClient client_;
  mongoc_collection_t* coll_;
};

// Gives 0 when the key is absent, as in the reply to a failed command, and accepts 32-bit and
// 64-bit numbers alike.
int64_t ReplyInt(const bson_t* reply, const char* key) {
  bson_iter_t it;
  if (bson_iter_init_find(&it, reply, key)) return bson_iter_as_int64(&it);
  return 0;
}

Result<int64_t> Delete(const Handle& h, const bson_t* filter, bool many) {
  bson_t reply;
  bson_error_t err;
  bool ok = many ? mongoc_collection_delete_many(h.get(), filter, nullptr, &reply, &err)
                 : mongoc_collection_delete_one(h.get(), filter, nullptr, &reply, &err);
  // Read before the reply is destroyed, and used only if the command succeeded.
  int64_t n = ReplyInt(&reply, "deletedCount");
  bson_destroy(&reply);
  if (!ok) return error::Fail(ErrorFrom(err));
  return n;
}

}  // namespace

const Error ErrNoDocuments = Error::New("mongo: no document matches the filter");

Collection::Collection(std::shared_ptr<Client> client, std::string db, std::string name)
    : client_(std::move(client)), db_(std::move(db)), name_(std::move(name)) {}

Error Collection::CreateIndex(const bson_t* keys) {
  // Builds the name from the keys and directions: {a: 1, b: 1} gives "a_1_b_1". The string is ours
  // to free.
  char* indexName = mongoc_collection_keys_to_index_string(keys);
  if (indexName == nullptr) return Error::New("mongo: invalid index keys");
  bson_t cmd = BSON_INITIALIZER;
  bson_t indexes, index;
  BSON_APPEND_UTF8(&cmd, "createIndexes", name_.c_str());
  // The nested documents are written into the buffer of cmd, so they must be closed innermost
  // first, and cmd must not be touched until both are closed.
  BSON_APPEND_ARRAY_BEGIN(&cmd, "indexes", &indexes);
  BSON_APPEND_DOCUMENT_BEGIN(&indexes, "0", &index);
  BSON_APPEND_DOCUMENT(&index, "key", keys);
  BSON_APPEND_UTF8(&index, "name", indexName);
  bson_append_document_end(&indexes, &index);
  bson_append_array_end(&cmd, &indexes);
  // The name was copied into cmd when it was appended.
  bson_free(indexName);

  PooledClient c(client_->pool());
  bson_t reply;
  bson_error_t err;
  bool ok =
      mongoc_client_write_command_with_opts(c.get(), db_.c_str(), &cmd, nullptr, &reply, &err);
  bson_destroy(&cmd);
  bson_destroy(&reply);
  if (!ok) return ErrorFrom(err);
  return {};
}

Error Collection::InsertOne(const bson_t* doc) {
  Handle h(client_->pool(), db_, name_);
  bson_error_t err;
  if (!mongoc_collection_insert_one(h.get(), doc, nullptr, nullptr, &err)) return ErrorFrom(err);
  return {};
}

Result<std::vector<Bson>> Collection::Find(const bson_t* filter, const FindOptions& opts) {
  Handle h(client_->pool(), db_, name_);
  bson_t findOpts = BSON_INITIALIZER;
  if (opts.limit > 0) BSON_APPEND_INT64(&findOpts, "limit", opts.limit);
  if (opts.projection != nullptr) BSON_APPEND_DOCUMENT(&findOpts, "projection", opts.projection);
  mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(h.get(), filter, &findOpts, nullptr);
  bson_destroy(&findOpts);
  std::vector<Bson> docs;
  // The cursor owns this document and may overwrite it at the next step, hence the copy in the
  // loop.
  const bson_t* doc;
  while (mongoc_cursor_next(cursor, &doc)) docs.emplace_back(bson_copy(doc));
  bson_error_t err;
  // The loop ends in the same way at the last document and on a failure; only this call tells them
  // apart. After a failure the documents read so far are dropped.
  bool failed = mongoc_cursor_error(cursor, &err);
  mongoc_cursor_destroy(cursor);
  if (failed) return error::Fail(ErrorFrom(err));
  return docs;
}

Result<Bson> Collection::FindOne(const bson_t* filter) {
  // The limit of 1 keeps the server from sending further matches.
  auto docs = Find(filter, FindOptions{.limit = 1});
  if (!docs) return error::Fail(docs.error());
  if (docs->empty()) return error::Fail(ErrNoDocuments);
  return std::move(docs->front());
}

Result<UpdateResult> Collection::UpdateOne(const bson_t* filter, const bson_t* update) {
  Handle h(client_->pool(), db_, name_);
  bson_t reply;
  bson_error_t err;
  bool ok = mongoc_collection_update_one(h.get(), filter, update, nullptr, &reply, &err);
  // matchedCount can exceed modifiedCount: setting a field to the value it already has matches 1
  // and modifies 0.
  UpdateResult r{.matchedCount = ReplyInt(&reply, "matchedCount"),
                 .modifiedCount = ReplyInt(&reply, "modifiedCount"),
                 .upsertedCount = ReplyInt(&reply, "upsertedCount")};
  bson_destroy(&reply);
  if (!ok) return error::Fail(ErrorFrom(err));
  return r;
}

Result<int64_t> Collection::DeleteOne(const bson_t* filter) {
  // The temporary Handle lives until the full expression ends, so it outlasts the call that uses
  // it.
  return Delete(Handle(client_->pool(), db_, name_), filter, false);
}

Result<int64_t> Collection::DeleteMany(const bson_t* filter) {
  return Delete(Handle(client_->pool(), db_, name_), filter, true);
}

}  // namespace platform::mongo
