#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "platform/error/error.h"
#include "platform/redis/client.h"
#include "platform/sql/sql.h"

namespace platform::rowcache {

using platform::error::Error;
using platform::error::Result;

struct Options {
  // How long a cached row lives; each entry gets up to a tenth more at random, so that rows
  // cached together do not all expire together.
  std::chrono::milliseconds expiry = std::chrono::hours(24 * 7);
  // How long "no such row" is remembered, so repeated misses do not all reach the database.
  std::chrono::milliseconds notFoundExpiry = std::chrono::minutes(1);
};

// A MySQL connection with a cache-aside row cache in Redis. Rows are cached as their column
// values; a unique-key entry holds only the row's id, and the row itself lives under its id key.
// Writes go to MySQL first and then delete the keys they make stale.
class CachedConn {
 public:
  CachedConn(std::shared_ptr<sql::DB> db, std::shared_ptr<redis::Client> cache, Options opts = {});

  // The plain connection, for statements that bypass the cache.
  sql::DB& DB() const { return *db_; }
  const std::shared_ptr<sql::DB>& SharedDB() const { return db_; }
  redis::Client& Cache() const { return *cache_; }

  // Runs exec; when it succeeds, deletes every key. The statement's result is stored in *out
  // (if given) even when the deletion then fails, whose error is returned.
  Error ExecWithKeys(const std::function<Result<sql::ExecResult>(sql::Session&)>& exec,
                     std::span<const std::string> keys, sql::ExecResult* out = nullptr);

  // The row under key, from the cache or else from query (whose no-row result must be
  // sql::ErrNotFound); a row read from MySQL is cached.
  Result<sql::Row> QueryRow(const std::string& key,
                            const std::function<Result<sql::Row>(sql::Session&)>& query);

  // Lookup by a unique key whose cache entry holds the row's id. indexQuery reads the row by the
  // unique key and idOf yields its id; the row is then cached under idKey(id). On a hit the row
  // is read by id, through the cache, with primaryQuery as the miss path.
  Result<sql::Row> QueryRowIndex(
      const std::string& key, const std::function<std::string(int64_t)>& idKey,
      const std::function<Result<sql::Row>(sql::Session&)>& indexQuery,
      const std::function<int64_t(const sql::Row&)>& idOf,
      const std::function<Result<sql::Row>(sql::Session&, int64_t)>& primaryQuery);

  // Value encoding of a cached row (exposed for tests).
  static std::string Encode(const sql::Row& row);
  static bool Decode(std::string_view text, sql::Row* row);

 private:
  // A cached value: nullopt on a miss, an empty row with *notFound set for the marker.
  Result<std::optional<sql::Row>> Lookup(const std::string& key, bool* notFound);
  void Store(const std::string& key, const std::string& value, std::chrono::milliseconds ttl);

  std::shared_ptr<sql::DB> db_;
  std::shared_ptr<redis::Client> cache_;
  Options opts_;
};

}  // namespace platform::rowcache
