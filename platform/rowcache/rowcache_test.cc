/*
 * Checks the row codec alone, then the cached connection against a live MySQL and a Redis whose
 * address comes from the environment. The fixture recreates one table and clears the test keys
 * before each database test, because Redis entries outlive a test while the table's ids start
 * again at 1. The tests count how often their query callbacks run, which shows whether a row came
 * from the cache or from MySQL.
 */
#include "platform/rowcache/rowcache.h"

#include <gtest/gtest.h>

#include "platform/sql/testing.h"

namespace platform::rowcache {
namespace {

struct Fixture : ::testing::Test {
  void SetUp() override {
    db = *sql::DB::Open(sql::TestConfig(4));
    redis::Options ro;
    ro.addr = platform::testenv::Get("MORVELA_REDIS_ADDR");
    cache = std::make_shared<redis::Client>(ro);
    conn = std::make_unique<CachedConn>(db, cache);
    ASSERT_TRUE(db->Exec("drop table if exists `prc_rows`"));
    ASSERT_TRUE(
        db->Exec("create table `prc_rows` (id bigint auto_increment primary key, "
                 "k varchar(64) not null unique)"));
    // Without this, a row or a remembered "not found" from an earlier run would answer the first
    // lookup, and the call counts below would be off.
    std::string keys[] = {"prc:id:1", "prc:k:a", "prc:k:zz", "prc:id:none"};
    ASSERT_TRUE(cache->Del(keys));
  }
  std::shared_ptr<sql::DB> db;
  std::shared_ptr<redis::Client> cache;
  std::unique_ptr<CachedConn> conn;
};

TEST(RowCacheCodec, RoundTripsEveryValueKind) {
  // The rows cover no columns at all, a negative number, punctuation inside text, NULL next to an
  // empty string (which must stay distinct), bytes that are not text, and the smallest int64. The
  // explicit length 3 keeps the leading zero byte, which would otherwise end the literal.
  sql::Row rows[] = {
      sql::Row(),
      sql::Row({int64_t{-5}, std::string("a:b;c"), sql::Value{}, std::string()}),
      sql::Row({std::string("\0\xffz", 3), int64_t{INT64_MIN}}),
  };
  for (const auto& row : rows) {
    sql::Row back;
    ASSERT_TRUE(CachedConn::Decode(CachedConn::Encode(row), &back));
    ASSERT_EQ(back.size(), row.size());
    for (size_t i = 0; i < row.size(); ++i) EXPECT_EQ(back[i], row[i]);
  }
  for (std::string_view bad : {"", "*", "x", "ri12", "s5:ab", "rs9:ab", "rq"}) {
    sql::Row back;
    EXPECT_FALSE(CachedConn::Decode(bad, &back)) << bad;
  }
}

TEST_F(Fixture, MissFillsThenHitSkipsTheDatabase) {
  ASSERT_TRUE(db->Exec("insert into `prc_rows` (k) values (?)", {"a"}));
  int calls = 0;
  auto byId = [&](sql::Session& s) {
    ++calls;
    return s.QueryRow("select id, k from `prc_rows` where id = ?", {int64_t{1}});
  };
  for (int i = 0; i < 2; ++i) {
    auto row = conn->QueryRow("prc:id:1", byId);
    ASSERT_TRUE(row) << row.error().Text();
    EXPECT_EQ(row->Str(1), "a");
  }
  // The first pass misses and runs byId; the second is answered from Redis, so the count stays at
  // 1.
  EXPECT_EQ(calls, 1);

  // Not found is remembered too, and reported as the SQL layer's not-found value.
  calls = 0;
  auto none = [&](sql::Session& s) {
    ++calls;
    return s.QueryRow("select id, k from `prc_rows` where id = ?", {int64_t{99}});
  };
  EXPECT_EQ(conn->QueryRow("prc:id:none", none).error(), sql::ErrNotFound);
  EXPECT_EQ(conn->QueryRow("prc:id:none", none).error(), sql::ErrNotFound);
  EXPECT_EQ(calls, 1);
}

TEST_F(Fixture, UniqueKeyHoldsTheIdAndRowLivesUnderIdKey) {
  ASSERT_TRUE(db->Exec("insert into `prc_rows` (k) values (?)", {"a"}));
  auto idKey = [](int64_t id) { return "prc:id:" + std::to_string(id); };
  auto byK = [](sql::Session& s) {
    return s.QueryRow("select id, k from `prc_rows` where k = ?", {"a"});
  };
  auto idOf = [](const sql::Row& r) { return r.Int(0); };
  int primaryCalls = 0;
  auto byId = [&](sql::Session& s, int64_t id) {
    ++primaryCalls;
    return s.QueryRow("select id, k from `prc_rows` where id = ?", {id});
  };
  // Both keys are absent, so byK runs, idOf yields 1, and the call fills prc:k:a with "1" and
  // prc:id:1 with the row.
  auto row = conn->QueryRowIndex("prc:k:a", idKey, byK, idOf, byId);
  ASSERT_TRUE(row);
  EXPECT_EQ(*cache->Get("prc:k:a"), std::optional<std::string>("1"));
  ASSERT_TRUE(cache->Get("prc:id:1")->has_value());
  // A hit on the unique key with the row key gone reads the row by id.
  std::string idk[] = {"prc:id:1"};
  ASSERT_TRUE(cache->Del(idk));
  row = conn->QueryRowIndex("prc:k:a", idKey, byK, idOf, byId);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Str(1), "a");
  // The one call comes from the second lookup; the first got its row from byK and did not need
  // byId.
  EXPECT_EQ(primaryCalls, 1);
}

TEST_F(Fixture, ExecWithKeysDeletesOnlyAfterSuccess) {
  // An Error converts to true when something failed, so ASSERT_FALSE here means the Set worked; a
  // Result is true on success.
  ASSERT_FALSE(cache->Set("prc:k:a", "1"));
  std::string keys[] = {"prc:k:a"};
  auto failing = [](sql::Session& s) {
    return s.Exec("insert into `prc_rows` (nope) values (?)", {"a"});
  };
  // The table has no column nope, so the statement fails and the cached key must survive.
  EXPECT_TRUE(conn->ExecWithKeys(failing, keys));
  EXPECT_TRUE(cache->Get("prc:k:a")->has_value());

  sql::ExecResult res;
  auto ok = [](sql::Session& s) { return s.Exec("insert into `prc_rows` (k) values (?)", {"a"}); };
  EXPECT_FALSE(conn->ExecWithKeys(ok, keys, &res));
  EXPECT_EQ(res.rowsAffected, 1);
  EXPECT_FALSE(cache->Get("prc:k:a")->has_value());
}

}  // namespace
}  // namespace platform::rowcache
