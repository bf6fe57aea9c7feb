/*
 * Drives the row models through insert, read, update and delete, and checks after each step which
 * keys Redis holds. RoundTrip does this for any table: it builds records from the table's column
 * list, plants dummy values under the keys a write must delete, and looks for them afterwards. The
 * tests supply the model, the table and a finder for the unique key. All of them share one
 * environment, so rows and cache entries of one test remain visible to the next.
 */
#include <gtest/gtest.h>

#include "morvela/model/tables.h"
#include "morvela/model/testing.h"

namespace morvela::model {
namespace {

class DefaultModels : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { env_ = new testing::Env(testing::FreshEnv("mv_default", 3)); }
  static void TearDownTestSuite() { delete env_; }

  bool Cached(const std::string& key) { return env_->redis->Get(key)->has_value(); }
  // Puts a dummy value under a key so that its absence later proves a deletion; a key that was
  // never written would look just the same.
  void Plant(const std::string& key) { ASSERT_FALSE(env_->redis->Set(key, "planted")); }

  // A record whose every column holds a value derived from seed, so that two seeds differ in
  // every unique key column.
  template <class R>
  static R Sample(const Table<R>& t, int seed) {
    // Value-initialised, so `id`, which the loop skips, stays 0 until the database assigns one.
    R r{};
    int i = 0;
    for (const auto& c : t.columns()) {
      // Counted before `id` is skipped, so i is the column's place in the table: an integer in
      // third place holds 1003 for seed 1 and 2003 for seed 2.
      ++i;
      if (c.name == "id") continue;
      // A pointer to the record's member, null when the column is text.
      if (c.integer) {
        r.*c.integer = seed * 1000 + i;
      } else {
        r.*c.text = c.name + "-" + std::to_string(seed);
      }
    }
    return r;
  }

  // Insert, find by id and by unique key, update (changing the unique key) and delete, with the
  // cache keys each step must delete.
  template <class R, class M, class ByUnique>
  void RoundTrip(M& model, const Table<R>& t, ByUnique byUnique, bool cachedUnique = true) {
    // Names the table in each failure, as the same checks run for many of them.
    SCOPED_TRACE(t.name());
    R a = Sample(t, 1);
    // Empty means that the table has no unique key, which switches off the unique key checks
    // below.
    std::string uk1 = t.hasUnique() ? t.UniqueKey(t.UniqueValues(a)) : "";
    // The record still has Id 0, and Insert deletes the id key of the record it is given, so this
    // is the key to plant.
    Plant(t.IdKey(0));
    if (!uk1.empty()) Plant(uk1);
    sql::ExecResult res;
    ASSERT_FALSE(model.Insert(a, &res));
    EXPECT_FALSE(Cached(t.IdKey(0)));
    if (!uk1.empty()) {
      EXPECT_FALSE(Cached(uk1));
    }
    // Insert takes the record as const, so the new id has to be copied over before the record can
    // equal the row read back.
    a.Id = res.lastInsertId;
    ASSERT_GT(a.Id, 0);

    auto got = model.FindOne(a.Id);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, a);
    EXPECT_TRUE(Cached(t.IdKey(a.Id)));
    if (!uk1.empty()) {
      auto byKey = byUnique(model, a);
      ASSERT_TRUE(byKey) << byKey.error().Text();
      EXPECT_EQ(*byKey, a);
      if (cachedUnique) {
        // The unique key holds only the id, in decimal; the row itself is cached under the id key.
        EXPECT_EQ(*env_->redis->Get(uk1), std::optional<std::string>(std::to_string(a.Id)));
      } else {
        // Insert deleted the planted value, and a finder that goes past the cache puts nothing in
        // its place.
        EXPECT_FALSE(Cached(uk1));
      }
    }

    // The same row with every other column changed, unique ones included, so uk2 differs from uk1.
    R b = Sample(t, 2);
    b.Id = a.Id;
    std::string uk2 = t.hasUnique() ? t.UniqueKey(t.UniqueValues(b)) : "";
    if (!uk2.empty()) Plant(uk2);
    ASSERT_FALSE(model.Update(b));
    // With a unique key, Update first reads the old row through the cache, so the id key must be
    // deleted after that read, not before it.
    EXPECT_FALSE(Cached(t.IdKey(a.Id)));
    if (!uk1.empty()) {
      EXPECT_FALSE(Cached(uk1));
      EXPECT_TRUE(Cached(uk2)) << "an update deletes only the old unique key";
    }
    // A leftover cache entry would give back the old record here.
    got = model.FindOne(a.Id);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, b);

    ASSERT_FALSE(model.Delete(a.Id));
    EXPECT_EQ(model.FindOne(a.Id).error(), ErrNotFound);
    // With a unique key, Update and Delete read the old row first and return its no-row error.
    // Without one they go straight to the statement, and touching no row is not an error.
    if (t.hasUnique()) {
      EXPECT_EQ(model.Update(b), ErrNotFound);
      EXPECT_EQ(model.Delete(a.Id), ErrNotFound);
    } else {
      EXPECT_FALSE(model.Update(b));
      EXPECT_FALSE(model.Delete(a.Id));
    }
  }

  static testing::Env* env_;
};
testing::Env* DefaultModels::env_ = nullptr;

TEST_F(DefaultModels, EveryModelRoundTripsThroughTheCache) {
  auto& e = *env_;
  auto users = *NewUsersModel(e.db, e.cache);
  RoundTrip(
      *users, UsersTable(),
      [](UsersModel& m, const Users& r) {
        return m.FindOneByAddr(r.Addr);  // the overriding finder: uncached
      },
      false);
  auto uv = *NewUserVersionsModel(e.db, e.cache);
  RoundTrip(*uv, UserVersionsTable(), [](UserVersionsModel& m, const UserVersions& r) {
    return m.FindOneByUserAddr(r.UserAddr);
  });
  auto cr = *NewContactRequestsModel(e.db, e.cache);
  RoundTrip(*cr, ContactRequestsTable(), [](ContactRequestsModel& m, const ContactRequests& r) {
    return m.FindOneByToAddrFromAddr(r.ToAddr, r.FromAddr);
  });
  auto dev = *NewDevicesModel(e.db, e.cache);
  RoundTrip(*dev, DevicesTable(), [](DevicesModel& m, const Devices& r) {
    return m.FindOneByUserAddrMid(r.UserAddr, r.Mid);
  });
  auto dpr = *NewDevPushRecModel(e.db, e.cache);
  RoundTrip(*dpr, DevPushRecTable(), [](DevPushRecModel& m, const DevPushRec& r) {
    return m.FindOneByUserAddrMidPushKey(r.UserAddr, r.Mid, r.PushKey);
  });
  auto bl = *NewBlacklistModel(e.db, e.cache);
  RoundTrip(*bl, BlacklistTable(),
            [](BlacklistModel& m, const Blacklist& r) { return m.FindOneByAddr(r.Addr); });
  auto groups = *NewGroupsModel(e.db, e.cache);
  RoundTrip(*groups, GroupsTable(),
            [](GroupsModel& m, const Groups& r) { return m.FindOneByAddr(r.Addr); });
  auto gu = *NewGroupUsersModel(e.db, e.cache);
  RoundTrip(*gu, GroupUsersTable(), [](GroupUsersModel& m, const GroupUsers& r) {
    return m.FindOneByGroupAddrUserAddr(r.GroupAddr, r.UserAddr);
  });
  auto gv = *NewGroupVersionsModel(e.db, e.cache);
  RoundTrip(*gv, GroupVersionsTable(), [](GroupVersionsModel& m, const GroupVersions& r) {
    return m.FindOneByGroupAddr(r.GroupAddr);
  });
  auto gjr = *NewGroupJoinRequestsModel(e.db, e.cache);
  RoundTrip(*gjr, GroupJoinRequestsTable(),
            [](GroupJoinRequestsModel& m, const GroupJoinRequests& r) {
              return m.FindOneByGroupAddrFromAddr(r.GroupAddr, r.FromAddr);
            });
  auto mv = *NewMessageVersionsModel(e.db, e.cache);
  RoundTrip(*mv, MessageVersionsTable(), [](MessageVersionsModel& m, const MessageVersions& r) {
    return m.FindOneByMsgKey(r.MsgKey);
  });
  auto smo = *NewSingleMsgOpModel(e.db, e.cache);
  RoundTrip(*smo, SingleMsgOpTable(), [](SingleMsgOpModel& m, const SingleMsgOp& r) {
    return m.FindOneByMsgKeyVersion(r.MsgKey, r.Version);
  });
  auto gmo = *NewGroupMsgOpModel(e.db, e.cache);
  // This table has no unique key, so the finder only has to compile. If RoundTrip did call it, the
  // blank record would fail the comparison.
  RoundTrip(*gmo, GroupMsgOpTable(),
            [](GroupMsgOpModel&, const GroupMsgOp&) { return Result<GroupMsgOp>(GroupMsgOp{}); });
}

TEST_F(DefaultModels, ContactsUniqueKeyAndSingleMsgOpIntegerKey) {
  auto contacts = *NewContactsModel(env_->db, env_->cache);
  // The contacts finder queries MySQL itself, hence `false`: the unique key must stay absent after
  // a read.
  RoundTrip(
      *contacts, ContactsTable(),
      [](ContactsModel& m, const Contacts& r) {
        return m.FindOneByUserAddrContactAddr(r.UserAddr, r.ContactAddr);
      },
      false);
  // The integer column of a unique key is written in decimal in its cache key.
  EXPECT_EQ(SingleMsgOpTable().UniqueKey({std::string("a_b"), int64_t{-7}}),
            "cache:singleMsgOp:msgKey:version:a_b:-7");
}

TEST_F(DefaultModels, DuplicateUniqueKeyKeepsItsText) {
  auto bl = *NewBlacklistModel(env_->db, env_->cache);
  Blacklist row{0, "dup-addr", 1, 2};
  ASSERT_FALSE(bl->Insert(row));
  // The model makes no check of its own before inserting; the refusal comes from MySQL, and its
  // text must reach the caller.
  Error err = bl->Insert(row);
  EXPECT_TRUE(platform::error::Contains(err, "Duplicate entry")) << err.Text();
  auto found = bl->FindOneByAddr("dup-addr");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->CTime, 1);
}

// RoundTrip covers an address that is found; this covers a miss, which must leave no entry under
// the unique key either.
TEST_F(DefaultModels, UsersFindOneByAddrReadsMySqlOnly) {
  auto users = *NewUsersModel(env_->db, env_->cache);
  EXPECT_EQ(users->FindOneByAddr("").error(), ErrNotFound);
  EXPECT_FALSE(Cached("cache:users:addr:"));
}

}  // namespace
}  // namespace morvela::model
