#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "platform/mongo/bson.h"
#include "platform/mongo/client.h"

namespace platform::mongo {

// Returned by FindOne when no document matches; compare by identity.
extern const Error ErrNoDocuments;

struct FindOptions {
  int64_t limit = 0;  // 0: no limit
  const bson_t* projection = nullptr;
};

struct UpdateResult {
  int64_t matchedCount = 0;
  int64_t modifiedCount = 0;
  int64_t upsertedCount = 0;
};

// One collection of one database. Safe for concurrent use. The operations are virtual so that
// a test can watch the requests a caller makes.
class Collection {
 public:
  Collection(std::shared_ptr<Client> client, std::string db, std::string name);
  virtual ~Collection() = default;

  const std::string& db() const { return db_; }
  const std::string& name() const { return name_; }

  // Creates one non-unique index over `keys` (e.g. {a: 1, b: 1}) with the server's default
  // name, sent as a createIndexes command. An index that already exists is not an error.
  virtual Error CreateIndex(const bson_t* keys);
  virtual Error InsertOne(const bson_t* doc);
  virtual Result<std::vector<Bson>> Find(const bson_t* filter, const FindOptions& opts = {});
  // ErrNoDocuments when nothing matches.
  virtual Result<Bson> FindOne(const bson_t* filter);
  // `update` holds the operators, e.g. {$set: {...}}.
  virtual Result<UpdateResult> UpdateOne(const bson_t* filter, const bson_t* update);
  // Counts of deleted documents.
  virtual Result<int64_t> DeleteOne(const bson_t* filter);
  virtual Result<int64_t> DeleteMany(const bson_t* filter);

 private:
  std::shared_ptr<Client> client_;
  std::string db_;
  std::string name_;
};

}  // namespace platform::mongo
