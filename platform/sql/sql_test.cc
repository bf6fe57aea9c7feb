/*
 * Runs the database handle against a live test server: values, errors, transactions, pool limits
 * and connection settings. Each test opens its own DB, and those that need a table have Reset
 * recreate one under a name of their own, so they share no rows. The pool is observed from
 * outside, through OpenConnections and PoolLimit.
 */
#include "platform/sql/sql.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/sql/testing.h"

namespace platform::sql {
namespace {

using platform::error::Contains;
using platform::error::Is;
using platform::error::Wrap;

std::shared_ptr<DB> OpenTest(size_t poolSize = 8) {
  auto db = DB::Open(TestConfig(poolSize));
  EXPECT_TRUE(db.has_value());
  return *db;
}

// Dropping first clears what an earlier run left. The unique k is what refuses the second row in
// the duplicate test, and n falls back to 0 when an insert leaves it out.
void Reset(DB& db, const std::string& table) {
  ASSERT_TRUE(db.Exec("drop table if exists `" + table + "`"));
  ASSERT_TRUE(db.Exec("create table `" + table +
                      "` (id bigint auto_increment primary key, k varchar(64) not null unique, "
                      "n bigint not null default 0, b mediumblob)"));
}

TEST(Sql, BoundValuesRoundTripUnchanged) {
  auto db = OpenTest();
  Reset(*db, "psql_values");
  // Quotes, backslashes and NUL bytes go in as bound values and come back byte for byte.
  const std::string nasty = std::string("a'b\"c\\d; drop table x; --\0z", 28);
  // The integer is -(2^53 + 1), which a double cannot hold, so a detour through floating point
  // would change it.
  auto ins = db->Exec("insert into `psql_values` (k, n, b) values (?, ?, ?)",
                      {"k1", int64_t{-9007199254740993}, nasty});
  ASSERT_TRUE(ins) << ins.error().Text();
  EXPECT_EQ(ins->rowsAffected, 1);
  EXPECT_GT(ins->lastInsertId, 0);
  // A default Value holds std::monostate and binds NULL; the checks below read it back both as the
  // variant and through Str.
  ASSERT_TRUE(db->Exec("insert into `psql_values` (k, b) values (?, ?)", {"k2", Value{}}));

  auto rows = db->Query("select id, k, n, b from `psql_values` order by id");
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].Int(0), ins->lastInsertId);
  EXPECT_EQ((*rows)[0].Str(1), "k1");
  EXPECT_EQ((*rows)[0].Int(2), -9007199254740993);
  EXPECT_EQ((*rows)[0].Str(3), nasty);
  EXPECT_TRUE(std::holds_alternative<std::monostate>((*rows)[1][3]));
  EXPECT_EQ((*rows)[1].Str(3), "");

  // 70000 bytes are more than the 65535 a plain blob column holds, which is why b is a mediumblob.
  auto big = std::string(70000, 'x');
  ASSERT_TRUE(db->Exec("update `psql_values` set b = ? where k = ?", {big, "k2"}));
  auto row = db->QueryRow("select b from `psql_values` where k = ?", {"k2"});
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Str(0), big);
}

// A statement that runs but finds no row gives ErrNotFound; one the server refuses keeps the
// server's own error, so callers can tell an absent row from a failure.
TEST(Sql, NoRowIsErrNotFoundAndOtherErrorsAreNot) {
  auto db = OpenTest();
  Reset(*db, "psql_notfound");
  auto row = db->QueryRow("select k from `psql_notfound` where k = ?", {"missing"});
  ASSERT_FALSE(row);
  EXPECT_EQ(row.error(), ErrNotFound);

  auto bad = db->QueryRow("select nope from `psql_notfound`");
  ASSERT_FALSE(bad);
  EXPECT_FALSE(Is(bad.error(), ErrNotFound));
  EXPECT_TRUE(Contains(bad.error(), "Unknown column")) << bad.error().Text();

  // One placeholder and two arguments: the mismatch must come back as an error.
  auto argc = db->Exec("insert into `psql_notfound` (k) values (?)", {"a", "b"});
  ASSERT_FALSE(argc);
}

TEST(Sql, DuplicateEntryTextSurvivesWrapping) {
  auto db = OpenTest();
  Reset(*db, "psql_dup");
  ASSERT_TRUE(db->Exec("insert into `psql_dup` (k) values (?)", {"same"}));
  // The duplicate arises inside a transaction, so this also shows that Transact hands fn's error
  // back with its text intact.
  Error err = db->Transact([](Session& s) -> Error {
    auto r = s.Exec("insert into `psql_dup` (k) values (?)", {"same"});
    if (!r) return Wrap("failed to insert contact", r.error());
    return {};
  });
  err = Wrap("outer", err);
  ASSERT_TRUE(err);
  EXPECT_TRUE(Contains(err, "Duplicate entry")) << err.Text();
  // rfind from position 0 matches only at the start, so this fixes the order: outer wrap, inner
  // wrap, then the server's error.
  EXPECT_EQ(err.Text().rfind("outer: failed to insert contact: Error 1062", 0), 0u) << err.Text();
}

TEST(Sql, TransactCommitsOrRollsBack) {
  auto db = OpenTest();
  Reset(*db, "psql_tx");
  Error boom = Error::New("boom");
  // The insert succeeds before fn fails, so the row's absence afterwards shows a rollback and not
  // a failed insert.
  Error err = db->Transact([&](Session& s) -> Error {
    if (!s.Exec("insert into `psql_tx` (k) values (?)", {"gone"})) return Error::New("insert");
    return boom;
  });
  EXPECT_EQ(err, boom);
  EXPECT_EQ(db->QueryRow("select k from `psql_tx` where k = ?", {"gone"}).error(), ErrNotFound);

  err = db->Transact([](Session& s) -> Error {
    auto r = s.Exec("insert into `psql_tx` (k, n) values (?, ?)", {"kept", int64_t{5}});
    // A default Error means success to Transact, which then commits; the row is read back outside
    // the transaction.
    return r ? Error() : r.error();
  });
  ASSERT_FALSE(err) << err.Text();
  auto row = db->QueryRow("select n from `psql_tx` where k = ?", {"kept"});
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Int(0), 5);
}

TEST(Sql, SixtyFourThreadsShareEightConnections) {
  auto db = OpenTest(8);
  Reset(*db, "psql_load");
  ASSERT_TRUE(db->Exec("insert into `psql_load` (k, n) values (?, ?)", {"counter", int64_t{0}}));
  constexpr int kThreads = 64, kTotal = 10000;
  std::atomic<int> next{0}, failures{0};
  std::atomic<size_t> maxOpen{0};
  {
    // jthread joins when destroyed, so the end of this scope waits for the threads and the checks
    // below see final values.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        // The draws 0 to 9999 are each handed out once among the threads, so exactly kTotal
        // transactions run.
        while (next.fetch_add(1) < kTotal) {
          Error err = db->Transact([](Session& s) -> Error {
            // The row lock joins the read and the write: without it two transactions could both
            // read 7 and both write 8, and the final count would fall short of kTotal.
            auto r = s.QueryRow("select n from `psql_load` where k = ? for update", {"counter"});
            if (!r) return r.error();
            auto u = s.Exec("update `psql_load` set n = ? where k = ?", {r->Int(0) + 1, "counter"});
            return u ? Error() : u.error();
          });
          if (err) failures.fetch_add(1);
          size_t open = db->OpenConnections();
          size_t seen = maxOpen.load();
          // A failed exchange reloads seen, so the loop ends once this value is stored or another
          // thread has stored one at least as large.
          while (open > seen && !maxOpen.compare_exchange_weak(seen, open)) {
          }
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(maxOpen.load(), 8u);
  auto row = db->QueryRow("select n from `psql_load` where k = ?", {"counter"});
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Int(0), kTotal);
}

// The pool may open 8 connections, but the server grants this user 2. The pool must lower its
// limit and let 16 threads share those two without a single query failing.
TEST(Sql, PoolKeepsToWhatTheServerAllows) {
  auto admin = OpenTest();
  (void)admin->Exec("drop user if exists 'psql_lim'@'127.0.0.1'");
  ASSERT_TRUE(admin->Exec(
      "create user 'psql_lim'@'127.0.0.1' identified by 'lim-pass' with max_user_connections 2"));
  Config cfg = TestConfig(8);
  cfg.user = "psql_lim";
  cfg.password = "lim-pass";
  // The new user has been granted nothing, so naming a default database would get its login
  // refused.
  cfg.database.clear();
  auto db = DB::Open(cfg);
  ASSERT_TRUE(db);
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 16; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 20; ++i) {
          auto r = (*db)->QueryRow("select sleep(0.001)");
          // The first failure is reported with its text; the others are just counted.
          if (!r && failures.fetch_add(1) == 0) ADD_FAILURE() << r.error().Text();
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ((*db)->PoolLimit(), 2u);
  // Closes the pool's connections before their user is dropped.
  db->reset();
  ASSERT_TRUE(admin->Exec("drop user 'psql_lim'@'127.0.0.1'"));
}

TEST(Sql, WrongPasswordIsAnErrorWithoutThePassword) {
  Config cfg = TestConfig(2);
  cfg.password = "definitely-wrong-secret";
  auto db = DB::Open(cfg);
  // Open connects to nothing, so it succeeds even with a wrong password; the refusal first shows
  // at Ping.
  ASSERT_TRUE(db);
  Error err = (*db)->Ping();
  ASSERT_TRUE(err);
  EXPECT_TRUE(Contains(err, "Access denied")) << err.Text();
  EXPECT_FALSE(Contains(err, "definitely-wrong-secret"));
}

TEST(Sql, InitStatementsRunOnEveryNewConnection) {
  Config cfg = TestConfig(2);
  cfg.initStatements = {"SET SESSION TRANSACTION ISOLATION LEVEL READ COMMITTED",
                        "SET SESSION sql_mode = 'ANSI_QUOTES'"};
  auto db = *DB::Open(cfg);
  // A transaction holds one connection, so the query beside it opens the second.
  Error err = db->Transact([&](Session& tx) -> Error {
    for (Session* s : {static_cast<Session*>(&tx), static_cast<Session*>(db.get())}) {
      auto row = s->QueryRow("select @@session.tx_isolation, @@session.sql_mode");
      if (!row) return row.error();
      EXPECT_EQ(row->Str(0), "READ-COMMITTED");
      EXPECT_EQ(row->Str(1), "ANSI_QUOTES");
    }
    return Error();
  });
  EXPECT_FALSE(err) << err.Text();
  // The transaction is over, yet both connections still count, since idle ones stay open.
  EXPECT_EQ(db->OpenConnections(), 2u);

  cfg.initStatements = {"SET SESSION no_such_variable = 1"};
  auto bad = *DB::Open(cfg);
  err = bad->Ping();
  EXPECT_TRUE(Contains(err, "no_such_variable")) << err.Text();
  // The failed connection gave its slot back, so none counts as open.
  EXPECT_EQ(bad->OpenConnections(), 0u);
}

}  // namespace
}  // namespace platform::sql
