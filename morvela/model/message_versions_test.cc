/*
 * Runs UpdateOrInsert against a MySQL database and checks the ids given to the store step, the
 * counter row left behind and the calls to undo. One environment and one model serve the whole
 * suite, so rows stay from test to test and each test uses keys of its own. Tests that need other
 * connection settings open a second pool on the same database and still read the counter through
 * the environment's pool.
 */
#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "morvela/model/testing.h"

namespace morvela::model {
namespace {

class MessageVersions_ : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env_ = new testing::Env(testing::FreshEnv("mv_msgver", 4));
    model_ = *NewMessageVersionsModel(env_->db, env_->cache);
  }
  static void TearDownTestSuite() {
    // The model goes first because it was built over the environment's database and cache
    // settings.
    model_.reset();
    delete env_;
  }

  // Allocates one id for key and returns it (-1 on error).
  int64_t Next(const std::string& key) {
    // Real ids start at 1, so -1 shows that the store step was never reached.
    int64_t got = -1;
    Error err = model_->UpdateOrInsert(key, [&](int64_t id) {
      got = id;
      return Error();
    });
    EXPECT_FALSE(err) << err.Text();
    return got;
  }

  sql::Row Counter(const std::string& key) {
    auto row = env_->db->QueryRow(
        "select msg_max_id, msg_min_id, op_ver, c_time, u_time from message_versions "
        "where msg_key = ?",
        {key});
    // Not an ASSERT, because gtest allows those only in functions that return void.
    EXPECT_TRUE(row) << key;
    return row ? *row : sql::Row();
  }

  static testing::Env* env_;
  static std::shared_ptr<MessageVersionsModel> model_;
};
testing::Env* MessageVersions_::env_ = nullptr;
std::shared_ptr<MessageVersionsModel> MessageVersions_::model_;

TEST_F(MessageVersions_, IdsCountFromOnePerKey) {
  EXPECT_EQ(Next("a_b"), 1);
  sql::Row row = Counter("a_b");
  // Columns 0 and 1, the highest and lowest id, start at 1; op_ver, c_time and u_time start at 0.
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(row.Int(i), i < 2 ? 1 : 0) << i;
  EXPECT_EQ(Next("a_b"), 2);
  EXPECT_EQ(Next("a_c"), 1);
  EXPECT_EQ(Next("a_b"), 3);

  // Keys that have a row take the update path: 41 becomes 42, and 0 becomes 1, the same first id
  // as for a key without a row.
  ASSERT_TRUE(
      env_->db->Exec("insert into message_versions (msg_key, msg_max_id) values (?, ?), "
                     "(?, ?)",
                     {"forty-one", int64_t{41}, "group-made", int64_t{0}}));
  EXPECT_EQ(Next("forty-one"), 42);
  EXPECT_EQ(Counter("forty-one").Int(0), 42);
  EXPECT_EQ(Next("group-made"), 1);
}

TEST_F(MessageVersions_, FailingStoreStepRollsTheCounterBack) {
  Error stored = Error::New("store failed");
  EXPECT_EQ(model_->UpdateOrInsert("fresh", [&](int64_t) { return stored; }), stored);
  // The insert ran in the transaction that was rolled back, so no row may remain.
  EXPECT_EQ(
      env_->db->QueryRow("select 1 from message_versions where msg_key = ?", {"fresh"}).error(),
      sql::ErrNotFound);
  EXPECT_EQ(Next("kept"), 1);
  // With the row already there, store is offered 2, its error brings the counter back to 1, and
  // the next call hands out 2 again.
  EXPECT_EQ(model_->UpdateOrInsert("kept", [&](int64_t) { return stored; }), stored);
  EXPECT_EQ(Counter("kept").Int(0), 1);
  EXPECT_EQ(Next("kept"), 2);
}

TEST_F(MessageVersions_, ConcurrentFirstAllocationsBothSucceed) {
  // Under the server's default level the two inserts meet as a deadlock; under READ COMMITTED
  // the later one meets the other's committed row as a duplicate.
  struct Level {
    const char* name;
    std::vector<std::string> init;
  };
  const Level levels[] = {
      {"server default", {}},
      {"read committed", {"SET SESSION TRANSACTION ISOLATION LEVEL READ COMMITTED"}},
  };
  for (const Level& level : levels) {
    SCOPED_TRACE(level.name);
    auto cfg = sql::TestConfig(4);
    cfg.database = "mv_msgver";
    cfg.initStatements = level.init;
    auto model = *NewMessageVersionsModel(*sql::DB::Open(cfg), env_->cache);
    for (int round = 0; round < 20; ++round) {
      // Both levels write to one table; a key used twice would no longer be a first allocation.
      std::string key = std::string(level.name) + "-race-" + std::to_string(round);
      std::barrier start(2);
      int64_t ids[2] = {0, 0};
      Error errs[2];
      {
        // Both jthreads join at the end of this block, so ids and errs are complete before the
        // checks read them.
        std::jthread a([&] {
          start.arrive_and_wait();
          errs[0] = model->UpdateOrInsert(key, [&](int64_t id) {
            ids[0] = id;
            return Error();
          });
        });
        std::jthread b([&] {
          start.arrive_and_wait();
          errs[1] = model->UpdateOrInsert(key, [&](int64_t id) {
            ids[1] = id;
            return Error();
          });
        });
      }
      ASSERT_FALSE(errs[0]) << errs[0].Text();
      ASSERT_FALSE(errs[1]) << errs[1].Text();
      // Either thread may win, so only the pair of ids is fixed, not who gets which.
      EXPECT_EQ(std::min(ids[0], ids[1]), 1);
      EXPECT_EQ(std::max(ids[0], ids[1]), 2);
      EXPECT_EQ(Counter(key).Int(0), 2);
    }
  }
}

TEST_F(MessageVersions_, FailedCommitUndoesTheStoreStep) {
  auto victimDb = *sql::DB::Open([] {
    auto cfg = sql::TestConfig(1);
    cfg.database = "mv_msgver";
    return cfg;
  }());
  auto victim = *NewMessageVersionsModel(victimDb, env_->cache);
  // The victim's pool has one connection, so the transaction runs on this one.
  int64_t victimId = victimDb->QueryRow("select connection_id()")->Int(0);
  // Commits the row with counter 1, so the victim's transaction raises it to 2 and has a change to
  // lose.
  EXPECT_EQ(Next("undo-key"), 1);
  bool undone = false;
  Error err = victim->UpdateOrInsert(
      "undo-key",
      [&](int64_t) -> Error {
        // Cut the transaction's connection before its commit.
        auto killed = env_->db->Exec("kill ?", {victimId});
        // A failed kill becomes a store error, for which undo is not called, so the check of
        // undone would fail.
        return killed ? Error() : killed.error();
      },
      [&] { undone = true; });
  EXPECT_TRUE(err);
  EXPECT_TRUE(undone);
  EXPECT_EQ(Counter("undo-key").Int(0), 1);
  // Without a failure the undo step never runs.
  undone = false;
  EXPECT_FALSE(model_->UpdateOrInsert(
      "undo-key", [](int64_t) { return Error(); }, [&] { undone = true; }));
  EXPECT_FALSE(undone);
}

}  // namespace
}  // namespace morvela::model
