// The overlay at the sizes of a block: thousands of keys that share long beginnings, most of
// them committed while the rest stay pending, and the batched presence read.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "platform/leveldb/store.h"
#include "wuzo_chain/db/leveldb/leveldb.h"

namespace wuzo_chain::db::leveldb {
namespace {

struct Store {
  std::shared_ptr<platform::leveldb::MemEnv> env = std::make_shared<platform::leveldb::MemEnv>();
  std::unique_ptr<LevelDB> db;
  Store() {
    platform::leveldb::Options o;
    o.memEnv = env;
    db = std::make_unique<LevelDB>("/db", LevelDBEngine(*platform::leveldb::Store::Open("/db", o)));
  }
};

// Keys alike in their first dozen bytes, so that ordering them needs more than their beginnings.
std::string Account(int i) { return "account-" + std::string(4, 'z') + std::to_string(10000 + i); }

// Every read form against a model of the merged content.
void ExpectReads(LevelDB& db, const std::map<std::string, std::string>& want, int keys) {
  std::vector<std::string> names;
  for (int i = 0; i < keys; i++) names.push_back(Account(i));
  auto has = db.MHas(names);
  ASSERT_TRUE(has);
  for (int i = 0; i < keys; i++) {
    auto w = want.find(names[i]);
    auto got = db.Get(names[i]);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->has_value(), w != want.end()) << names[i];
    if (w != want.end()) {
      ASSERT_EQ(**got, w->second) << names[i];
    }
    ASSERT_EQ((*has)[i], w != want.end()) << names[i];
  }
  // Ranges whose bounds fall inside and beyond the shared beginning.
  for (const std::string prefix :
       {"acc", "account-zzzz1", "account-zzzz100", "account-zzzz10042"}) {
    std::map<std::string, std::string> ranged, expect;
    for (const auto& [k, v] : db.WrapLevelDBPrekeyRange(prefix)) ranged[k.substr(2)] = v;
    for (const auto& [k, v] : want) {
      if (k.starts_with(prefix)) expect[k] = v;
    }
    ASSERT_EQ(ranged, expect) << prefix;
  }
}

TEST(Overlay, CommittedKeysLeaveItAndTheRestReadOn) {
  Store s;
  LevelDB& db = *s.db;
  constexpr int kKeys = 12000;
  std::map<std::string, std::string> want;
  for (int i = 0; i < kKeys; i++) {
    ASSERT_TRUE(db.Set(Account(i), "v" + std::to_string(i)).ok());
    want[Account(i)] = "v" + std::to_string(i);
  }
  // Nine in ten committed one by one: far more keys leave the overlay than stay in it.
  std::vector<std::string> committed;
  for (int i = 0; i < kKeys; i++) {
    if (i % 10) committed.push_back(Account(i));
  }
  ASSERT_TRUE(db.Commit(committed).ok());
  ExpectReads(db, want, kKeys);
  EXPECT_EQ(db.GetSnap().GetKeys().size(), size_t{kKeys / 10});

  // Under a journal the committed keys stay committed; dropping it takes back only the
  // pending changes, also of keys that left the overlay meanwhile.
  db.GetSnap().OpenJournal();
  for (int i = 0; i < kKeys; i += 2) ASSERT_TRUE(db.Set(Account(i), "j").ok());
  std::vector<std::string> some;
  for (int i = 0; i < kKeys; i += 4) some.push_back(Account(i));
  ASSERT_TRUE(db.Commit(some).ok());
  // A key pending before the journal reads as it was again; the others read what was committed.
  for (int i = 0; i < kKeys; i += 4) want[Account(i)] = i % 10 ? "j" : "v" + std::to_string(i);
  std::vector<std::string> gone = {Account(1), Account(3), Account(10)};
  ASSERT_TRUE(db.Del(gone).has_value());
  db.GetSnap().DropJournal();
  ExpectReads(db, want, kKeys);

  // Deleted, then committed and written again: every state a key can pass through.
  ASSERT_TRUE(db.Del(gone).has_value());
  for (const std::string& k : gone) want.erase(k);
  ASSERT_TRUE(db.Commit(gone).ok());
  ASSERT_TRUE(db.Set(Account(3), "again").ok());
  want[Account(3)] = "again";
  ExpectReads(db, want, kKeys);
  ASSERT_TRUE(db.StoreSnapAndReset({}));
  ExpectReads(db, want, kKeys);
}

// A batch of puts leaves what a put of each in turn would: the later of a repeated key wins, the
// index grows in the middle of a batch, and a journal takes back all of it.
TEST(Overlay, ABatchOfPutsIsAPutOfEachInTurn) {
  Store s;
  LevelDB& db = *s.db;
  constexpr int kKeys = 3000;
  std::map<std::string, std::string> want;
  for (int i = 0; i < kKeys; i += 3) {
    ASSERT_TRUE(db.Set(Account(i), "before").ok());
    want[Account(i)] = "before";
  }
  const auto before = want;
  std::vector<KVPair> pairs;
  for (int i = 0; i < kKeys; i++) pairs.push_back({Account(i), "first" + std::to_string(i)});
  for (int i = 0; i < kKeys; i += 7) pairs.push_back({Account(i), "later" + std::to_string(i)});
  for (const KVPair& p : pairs) want[p.Key] = p.Value;
  db.GetSnap().OpenJournal();
  ASSERT_TRUE(db.MSet(pairs).ok());
  ExpectReads(db, want, kKeys);
  db.GetSnap().DropJournal();
  ExpectReads(db, before, kKeys);

  // The fields of several hash keys, each readable as its own.
  std::vector<KFVPair> hashes = {{"h1", {{"a", "1"}, {"b", "2"}}}, {"h2", {{"a", "3"}}}};
  ASSERT_TRUE(db.HKMset(hashes).ok());
  for (const auto& [key, field, value] :
       {std::tuple{"h1", "a", "1"}, std::tuple{"h1", "b", "2"}, std::tuple{"h2", "a", "3"}}) {
    auto got = db.HGet(key, field);
    ASSERT_TRUE(got && *got) << key << field;
    EXPECT_EQ(**got, value);
  }
}

// MHas answers as Has does for each key, in any order and with repeats.
TEST(Overlay, MHasIsHasOfEachKey) {
  Store s;
  LevelDB& db = *s.db;
  ASSERT_TRUE(db.Set("stored", "v").ok());
  ASSERT_TRUE(db.Save("stored-empty", std::string()).ok());
  ASSERT_TRUE(db.Set("stored-deleted", "v").ok());
  ASSERT_TRUE(db.StoreSnapAndReset({}));
  std::vector<std::string> del = {"stored-deleted", "pending-deleted"};
  ASSERT_TRUE(db.Set("pending-deleted", "v").ok());
  ASSERT_TRUE(db.Del(del).has_value());
  ASSERT_TRUE(db.Set("pending", "v").ok());
  ASSERT_TRUE(db.Save("pending-none", std::nullopt).ok());
  std::vector<std::string> keys = {
      "stored",          "pending",      "absent", "stored-empty", "stored-deleted",
      "pending-deleted", "pending-none", "stored", "absent-too",   "a",
      "zzz-after-every"};
  auto got = db.MHas(keys);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), keys.size());
  for (size_t i = 0; i < keys.size(); i++) EXPECT_EQ((*got)[i], *db.Has(keys[i])) << keys[i];
  EXPECT_EQ(*got, (std::vector<bool>{true, true, false, true, false, false, true, true, false,
                                     false, false}));
  std::vector<std::string> bad = {"stored", ""};
  EXPECT_EQ(db.MHas(bad).error(), errKeySize);
  EXPECT_TRUE(db.MHas({})->empty());
}

}  // namespace
}  // namespace wuzo_chain::db::leveldb

namespace wuzo_chain::db::leveldb {
namespace {

using namespace std::string_literals;

// A prefix commit takes exactly the keys that begin with the prefix: not a shorter key that
// would match it padded with zero bytes, nor a neighbour past it.
TEST(Overlay, PrefixCommitTakesOnlyKeysBeginningWithIt) {
  struct Case {
    std::string prefix;
    std::vector<std::string> taken, left;
  } cases[] = {
      {"ab\0"s, {"ab\0"s, "ab\0c"s}, {"ab", "a", "ab\1"s}},
      {"abcdef\0"s, {"abcdef\0\0"s}, {"abcdef", "abcdeg"}},
      {"abcdefgh\0"s, {"abcdefgh\0x"s}, {"abcdefgh", "abcdefg"}},
      {"abcdefghij", {"abcdefghij", "abcdefghijk"}, {"abcdefghi", "abcdefghik", "abcdefghiz"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    Store s;
    for (const auto* keys : {&c.taken, &c.left}) {
      for (const std::string& k : *keys) ASSERT_TRUE(s.db->Set(k, "v").ok());
    }
    std::string prefixes[] = {c.prefix};
    ASSERT_TRUE(s.db->CommitPrekSnap(prefixes).ok());
    std::set<std::string> left;
    for (const auto& [k, v] : s.db->GetSnap().GetKeys()) left.insert(k.substr(2));
    EXPECT_EQ(left, std::set<std::string>(c.left.begin(), c.left.end()));
  }
}

}  // namespace
}  // namespace wuzo_chain::db::leveldb
