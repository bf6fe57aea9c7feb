/*
 * Exercises the registry against a store held in memory: a taken name, the rules that skip or
 * allow a height, and saves that fail. A fake manager returns a fixed state or a chosen error, and
 * the engine wrapper records the size of each write and can be told to fail. Steps within a test
 * build on the heights stored by the steps before them, so their order matters.
 */
#include "wuzo_chain/mining/snapshot/snapshot.h"

#include <gtest/gtest.h>

#include "platform/leveldb/store.h"
#include "utils/bytes.h"
#include "wuzo_chain/config/keys.h"
#include "wuzo_chain/db/leveldb/engine.h"

namespace wuzo_chain::mining::snapshot {
namespace {

using platform::error::Error;
using platform::error::Result;

class FakeMgr : public SnapshotMgr {
 public:
  FakeMgr(std::string name, std::string state) : name(std::move(name)), state(std::move(state)) {}
  Error SnapshotDeSerialize(std::string_view) override { return {}; }
  std::string SnapshotName() const override { return name; }
  Result<std::string> SnapshotSerialize() override {
    if (fail) return platform::error::Fail(fail);
    return state;
  }
  std::string name, state;
  // An empty Error means success, so setting it makes the next serialisation fail and clearing it
  // lets a retry pass.
  Error fail;
};

struct Fixture {
  Fixture() {
    platform::leveldb::Options o;
    // Each fixture has a MemEnv of its own, so the tests share no data although they open the same
    // path.
    o.memEnv = std::make_shared<platform::leveldb::MemEnv>();
    raw = *platform::leveldb::Store::Open("/temp", o);
    engine = std::make_shared<db::leveldb::TestEngine>(db::leveldb::LevelDBEngine(raw));
    db = std::make_shared<db::leveldb::LevelDB>("/temp", engine);
  }
  std::shared_ptr<platform::leveldb::Store> raw;
  std::shared_ptr<db::leveldb::TestEngine> engine;
  std::shared_ptr<db::leveldb::LevelDB> db;
};

TEST(Registry, AddRefusesTakenName) {
  Fixture f;
  Registry r(f.db);
  auto first = std::make_shared<FakeMgr>("name", "a");
  ASSERT_FALSE(r.Add(first));
  EXPECT_EQ(r.Add(std::make_shared<FakeMgr>("name", "b")), errSnapshoterExist);
  ASSERT_FALSE(r.Save(1));
  // The stored state is that of the first manager, so the refused one left no trace.
  EXPECT_EQ(*f.db->Get(std::string(config::DBKEY_snapshot) + "name"), "a");
}

TEST(Registry, SaveRules) {
  Fixture f;
  Registry r(f.db);
  ASSERT_FALSE(r.Add(std::make_shared<FakeMgr>("m", "state")));
  EXPECT_EQ(r.Height(), 0u);
  ASSERT_FALSE(f.db->Set("pending", "v"));
  const uint64_t seq = f.db->GetSeq();
  ASSERT_FALSE(r.Save(1));
  EXPECT_EQ(r.Height(), 1u);
  // The pending write went out with the snapshot and the overlay moved on.
  EXPECT_EQ(f.db->GetSeq(), seq + 1);
  // Three entries: the height, the one manager's state and the pending write.
  EXPECT_EQ(f.engine->Writes().back(), 3u);
  EXPECT_EQ(*f.db->Get("pending"), "v");

  struct Step {
    uint64_t height;
    uint64_t after;
  } steps[] = {
      {600, 600},   {601, 601},    // not above the minimum interval: every height writes
      {1000, 1000}, {1612, 1000},  // within 613 of 1,000: skipped
      {1613, 1613}, {1613, 1613},  // the stored height again: skipped
      {5, 1613},                   // lower: skipped (the unsigned difference is huge)
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.height);
    ASSERT_FALSE(r.Save(s.height));
    EXPECT_EQ(r.Height(), s.after);
  }

  r.SnapshotStartHeight = 10000;
  // The two saves pin the start-height margin at 180: 10,179 is one short of 10,000 + 180.
  ASSERT_FALSE(r.Save(10179));
  EXPECT_EQ(r.Height(), 1613u);
  ASSERT_FALSE(r.Save(10180));
  EXPECT_EQ(r.Height(), 10180u);

  // A lowered interval applies the same rule with its own figure.
  r.SnapshotStartHeight = 0;
  r.MinInterval = 50;
  // 10,229 is 49 above 10,180 and skipped, 10,230 is 50 above and written, and 10,279 is again 49
  // above the last.
  for (const auto& s : {Step{10229, 10180}, Step{10230, 10230}, Step{10279, 10230}}) {
    SCOPED_TRACE(s.height);
    ASSERT_FALSE(r.Save(s.height));
    EXPECT_EQ(r.Height(), s.after);
  }
}

TEST(Registry, FailedSaveWritesNothing) {
  Fixture f;
  Registry r(f.db);
  auto m = std::make_shared<FakeMgr>("m", "state");
  ASSERT_FALSE(r.Add(m));
  ASSERT_FALSE(f.db->Set("pending", "v"));

  m->fail = Error::New("serialise");
  EXPECT_EQ(r.Save(5), m->fail);
  // Serialisation fails before the store is called, so the engine has seen no write at all.
  EXPECT_TRUE(f.engine->Writes().empty());

  m->fail = {};
  f.engine->failWrites = true;
  EXPECT_TRUE(r.Save(5));
  f.engine->failWrites = false;
  EXPECT_EQ(r.Height(), 0u);
  // The overlay kept the pending write, and a retry writes it.
  const uint64_t seq = f.db->GetSeq();
  ASSERT_FALSE(r.Save(5));
  EXPECT_EQ(f.db->GetSeq(), seq + 1);
  EXPECT_EQ(f.engine->Writes().back(), 3u);
  EXPECT_EQ(r.Height(), 5u);
}

}  // namespace
}  // namespace wuzo_chain::mining::snapshot
