/*
 * Opens the collection behind the message models on a shared client and requests their compound
 * index, msg_key first, so that index entries of one conversation lie together ordered by msg_id.
 */
#include "morvela/mongo/basic_model.h"

namespace morvela::mongo {

platform::error::Result<std::shared_ptr<platform::mongo::Collection>> OpenMsgCollection(
    const std::string& url, const std::string& db, const std::string& collection) {
  auto client = platform::mongo::Client::ForURI(url);
  if (!client) return platform::error::Fail(client.error());
  auto coll = std::make_shared<platform::mongo::Collection>(*client, db, collection);
  platform::mongo::Bson keys(bson_new());
  bson_append_int32(keys.get(), "msg_key", -1, 1);
  bson_append_int32(keys.get(), "msg_id", -1, 1);
  (void)coll->CreateIndex(keys.get());
  return coll;
}

}  // namespace morvela::mongo
