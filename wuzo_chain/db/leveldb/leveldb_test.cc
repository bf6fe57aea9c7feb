#include "wuzo_chain/db/leveldb/leveldb.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "platform/leveldb/store.h"

namespace wuzo_chain::db::leveldb {
namespace {

using namespace std::string_literals;

// A store in memory behind the test engine.
struct Fixture {
  std::shared_ptr<platform::leveldb::MemEnv> env = std::make_shared<platform::leveldb::MemEnv>();
  std::shared_ptr<platform::leveldb::Store> raw;
  std::shared_ptr<TestEngine> engine;
  std::unique_ptr<LevelDB> db;

  Fixture() { Open(); }
  void Open() {
    platform::leveldb::Options o;
    o.memEnv = env;
    raw = *platform::leveldb::Store::Open("/db", o);
    engine = std::make_shared<TestEngine>(LevelDBEngine(raw));
    db = std::make_unique<LevelDB>("/db", engine);
  }
  // Every raw key and value, read with the engine itself after closing the wrapper.
  std::map<std::string, std::string> Raw() {
    db.reset();
    engine.reset();
    raw->Close();
    raw.reset();
    platform::leveldb::Options o;
    o.memEnv = env;
    auto s = *platform::leveldb::Store::Open("/db", o);
    std::map<std::string, std::string> out;
    auto it = s->NewIterator();
    for (it->SeekToFirst(); it->Valid(); it->Next()) out[std::string(it->key())] = it->value();
    it.reset();
    s->Close();
    Open();
    return out;
  }
};

TEST(LevelDB, KeyForms) {
  Fixture f;
  EXPECT_EQ(f.db->GetEncodeKVKey("k"), "\x00\x01k"s);
  EXPECT_EQ(f.db->HEncodeHashKey("k", "f"), "\x00\x02\x00\x01k:f"s);
  EXPECT_EQ(f.db->hEncodeStopKey("k"), "\x00\x02\x00\x01k;"s);
  struct Case {
    std::string in, err, key = {}, field = {};
  } cases[] = {
      {"\x00\x02\x00\x05"
       "abc"s,
       "invalid hash key"},
      {"\x00\x02\x00\x03"
       "abc"s,
       "invalid hash key"},
      {"\x00\x02\x00\x01k:"s, "", "k", ""},
      {"\x00\x01k"s, "invalid hash key"},
      {"\x01\x02"s, "invalid db index"},
      {"", "key is too small"},
  };
  for (const Case& c : cases) {
    auto got = f.db->HDecodeHashKey(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(got->first, c.key);
      EXPECT_EQ(got->second, c.field);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.err);
    }
  }
  EXPECT_EQ(f.db->DecodeKVKey("\x00\x02\x00\x01k:f"s).error().Text(), "errKVKey");
  EXPECT_EQ(f.db->DecodeKVKey("").error().Text(), "key is too small");
  EXPECT_EQ(f.db->DecodeKVKey("\x05\x01k"s).error().Text(), "invalid db index");
  EXPECT_EQ(*f.db->DecodeKVKey("\x00\x01k"s), "k");
  EXPECT_EQ(LevelDB::GetKeyType("\x00"s).error().Text(), "key is too small");
  EXPECT_EQ(*LevelDB::GetKeyType("\x00\x02"s), 2);
}

TEST(LevelDB, SizeLimits) {
  Fixture f;
  std::string k1024(1024, 'k'), k1025(1025, 'k');
  EXPECT_TRUE(f.db->Set(k1024, "v").ok());
  EXPECT_EQ(f.db->Set(k1025, "v"), errKeySize);
  EXPECT_EQ(f.db->Set("", "v"), errKeySize);
  EXPECT_EQ(f.db->HSet("k", "", "v").error(), errHashFieldSize);
  EXPECT_EQ(f.db->HSet("k", k1025, "v").error(), errHashFieldSize);
  EXPECT_EQ(f.db->HSet("", "", "v").error(), errKeySize);
  EXPECT_TRUE(f.db->HSet("k", k1024, "v").has_value());
  {
    // The bound is inclusive (MaxValueSize is exactly GB); one byte more is refused before
    // anything is copied.
    static_assert(MaxValueSize == 1'073'741'824);
    std::string over(GB + 1, 'v');
    EXPECT_EQ(f.db->Set("big", over), errValueSize);
    EXPECT_EQ(*f.db->Get("big"), std::nullopt);
  }
  std::vector<KVPair> pairs = {{"a", "1"}, {"b", "2"}, {"", "3"}};
  EXPECT_EQ(f.db->MSet(pairs), errKeySize);
  EXPECT_EQ(**f.db->Get("b"), "2");
  EXPECT_TRUE(f.db->HMget("", {})->empty());
  EXPECT_EQ(*f.db->HDel("", {}), 0);
  EXPECT_EQ(*f.db->Del({}), 0);
  // A key whose 16-bit length would wrap is refused rather than aliasing a short key.
  std::vector<KFVPair> kfv = {{std::string(65537, 'k'), {{"f", "v"}}}};
  EXPECT_EQ(f.db->HKMset(kfv), errKeySize);
  EXPECT_FALSE(f.db->HGet("k", "f").has_value());
}

TEST(LevelDB, ReadsExistsAndHas) {
  Fixture f;
  EXPECT_EQ(*f.db->Get("none"), std::nullopt);
  EXPECT_EQ(f.db->HGet("h", "none").error().Text(), "leveldb: not found");

  // Save without a value: never counted by Exists; Has sees it, pending and committed.
  ASSERT_TRUE(f.db->Save("marker", std::nullopt).ok());
  EXPECT_EQ(*f.db->Exists("marker"), 0);
  EXPECT_EQ(*f.db->Get("marker"), std::nullopt);
  EXPECT_TRUE(*f.db->Has("marker"));
  // An empty value counts while pending, not once committed.
  ASSERT_TRUE(f.db->Set("empty", "").ok());
  EXPECT_EQ(*f.db->Exists("empty"), 1);
  std::vector<std::string> names = {"marker", "empty"};
  ASSERT_TRUE(f.db->Commit(names).ok());
  EXPECT_EQ(*f.db->Exists("marker"), 0);
  EXPECT_EQ(*f.db->Exists("empty"), 0);
  EXPECT_EQ(*f.db->Get("marker"), std::nullopt);
  EXPECT_TRUE(*f.db->Has("marker"));
  EXPECT_FALSE(*f.db->Has("none"));
  std::vector<std::string> keys = {"marker", "none"};
  auto got = *f.db->MGet(keys);
  EXPECT_EQ(got, (std::vector<Value>{"", ""}));
  std::vector<std::string> del = {"marker"};
  (void)f.db->Del(del);
  EXPECT_FALSE(*f.db->Has("marker"));

  // Del, Put, Get gives the put; Put, Del, Get gives nothing.
  (void)f.db->Del(del);
  ASSERT_TRUE(f.db->Set("marker", "v").ok());
  EXPECT_EQ(**f.db->Get("marker"), "v");

  ASSERT_TRUE(f.db->HSet("h", "b", "2").has_value());
  ASSERT_TRUE(f.db->HSet("h", "a", "1").has_value());
  ASSERT_TRUE(f.db->HSet("h", "ab", "3").has_value());
  ASSERT_TRUE(f.db->HSet("h2", "a", "x").has_value());
  auto all = *f.db->HGetAll("h");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].Field, "a");
  EXPECT_EQ(all[1].Field, "ab");
  EXPECT_EQ(all[2].Field, "b");
  ASSERT_TRUE(
      f.db->CommitPrefix("", std::vector<std::string>{f.db->HEncodeHashKey("h", "a")}).ok());
  (void)f.db->HClear("h");
  EXPECT_EQ(*f.db->HGet("h", "a"), std::nullopt);
  EXPECT_TRUE(f.db->HGetAll("h")->empty());
  ASSERT_TRUE(f.db->HSet("h", "a", "again").has_value());
  EXPECT_EQ(f.db->HGetAll("h")->size(), 1u);
}

// A read error of the engine reaches the caller instead of reading as a missing key.
TEST(LevelDB, GetPassesEngineErrors) {
  Fixture f;
  f.raw->Close();
  EXPECT_FALSE(f.db->Get("k").has_value());
  EXPECT_FALSE(f.db->Exists("k").has_value());
}

TEST(LevelDB, RangeLimitIterator) {
  Fixture f;
  platform::leveldb::Batch b;
  for (char c : {'\x10', '\x11', '\x12'}) b.Put(std::string(1, c), "v");
  ASSERT_TRUE(f.engine->Write(b).ok());
  struct Case {
    uint8_t type;
    int64_t offset, count;
    std::string want;
  } cases[] = {
      {RangeClose, 0, -1, "\x10\x11\x12"},
      {RangeLOpen, 0, -1, "\x11\x12"},
      {RangeROpen, 0, -1, "\x10\x11"},
      {RangeOpen, 0, -1, "\x11"},
      {RangeClose, 1, 1, "\x11"},
      {RangeClose, -1, -1, ""},
      {RangeClose, 0, 0, ""},
  };
  for (const Case& c : cases) {
    auto it = f.db->rangeLimitIterator("\x10", "\x12", c.type, c.offset, c.count);
    std::string got;
    for (; it.Valid(); it.Next()) got += it.GetIterator().Key();
    EXPECT_EQ(got, c.want) << int(c.type) << " " << c.offset << " " << c.count;
  }
  auto it = f.db->NewIterator();
  EXPECT_EQ(*it.Find("\x11"), "v");
  EXPECT_EQ(it.Find("\x13"), std::nullopt);
}

TEST(LevelDB, PrefixRangeAndDelete) {
  Fixture f;
  for (std::string k :
       {"\x01\x02"s, "\x01\x02\x05"s, "\x01\x03"s, "\x01\xff\x01"s, "\x02"s, "\xff\xff"s}) {
    ASSERT_TRUE(f.db->Set(k, "v").ok());
  }
  auto keysOf = [&](std::string_view prefix) {
    std::string s;
    for (auto& [k, v] : f.db->WrapLevelDBPrekeyRange(prefix)) s += k.substr(2) + "|";
    return s;
  };
  EXPECT_EQ(keysOf("\x01\x02"), "\x01\x02|\x01\x02\x05|");
  EXPECT_EQ(keysOf("\x01\xff"), "\x01\xff\x01|");  // not the key 02
  EXPECT_EQ(keysOf("\xff"), "\xff\xff|");
  EXPECT_EQ(keysOf(""), "\x01\x02|\x01\x02\x05|\x01\x03|\x01\xff\x01|\x02|\xff\xff|");

  // 25,000 committed keys under a prefix go in two engine writes; pending ones stay.
  platform::leveldb::Batch b;
  for (int i = 0; i < 25'000; i++) b.Put("\x07" + std::to_string(i), "v");
  b.Put("\x08", "other");
  ASSERT_TRUE(f.engine->Write(b).ok());
  ASSERT_TRUE(f.db->Set("pend", "v").ok());
  size_t before = f.engine->Writes().size();
  auto n = f.db->LevelDBDelInRange("\x07");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->Uint64(), 25'000u);
  auto w = f.engine->Writes();
  ASSERT_EQ(w.size(), before + 2);
  EXPECT_EQ(w[before], 20'000u);
  EXPECT_EQ(w[before + 1], 5'000u);
  EXPECT_EQ(f.db->LevelDBDelInRange("\x07")->Uint64(), 0u);
  EXPECT_EQ(f.engine->Writes().size(), before + 2);
  EXPECT_EQ(f.db->LevelDBDelInRange("\x00\x01pend"s)->Uint64(), 0u);
  EXPECT_EQ(**f.db->Get("pend"), "v");
  auto raw = f.Raw();
  EXPECT_TRUE(raw.contains("\x08"));
  EXPECT_FALSE(
      raw.contains("\x07"
                   "0"));
}

TEST(LevelDB, CommitFormsAndRawKeys) {
  Fixture f;
  ASSERT_TRUE(f.db->Set("\x00\x01h1"s, "head").ok());
  ASSERT_TRUE(f.db->Set("\x00\x02t1"s, "tx").ok());
  ASSERT_TRUE(f.db->Set("\x00\x03x"s, "other").ok());
  ASSERT_TRUE(f.db->HSet("\x00\x01"s, "f", "hash").has_value());

  // A failed commit keeps the change pending; the retry writes it.
  f.engine->failWrites = true;
  std::vector<std::string> keys = {"\x00\x01h1"s, "never"};
  EXPECT_FALSE(f.db->Commit(keys).ok());
  EXPECT_EQ(f.db->GetSnap().GetKeys().size(), 4u);
  f.engine->failWrites = false;
  ASSERT_TRUE(f.db->Commit(keys).ok());
  EXPECT_EQ(**f.db->Get("\x00\x01h1"s), "head");

  std::vector<std::string> prefixes = {"\x00\x01"s, "\x00\x02"s};
  ASSERT_TRUE(f.db->CommitPrekSnap(prefixes).ok());
  auto pending = f.db->GetSnap().GetKeys();
  ASSERT_EQ(pending.size(), 2u);  // the 00 03 key and the hash field
  EXPECT_TRUE(pending.contains("\x00\x01\x00\x03x"s));
  auto raw = f.Raw();
  EXPECT_EQ(raw.at("\x00\x01\x00\x01h1"s), "head");
  EXPECT_EQ(raw.at("\x00\x01\x00\x02t1"s), "tx");
  EXPECT_FALSE(raw.contains("\x00\x01\x00\x03x"s));
}

// A pending put of "put" and a pending delete of the committed key gone.
void PendingPutAndDelete(LevelDB& db, const std::string& gone) {
  ASSERT_TRUE(db.Set("put", "old").ok());
  ASSERT_TRUE(db.Set(gone, "stored").ok());
  std::vector<std::string> keys = {gone};
  ASSERT_TRUE(db.Commit(keys).ok());
  ASSERT_TRUE(db.Del(keys).has_value());
}

// SaveAndCommit leaves the store, the overlay and an open journal as a Save of each pair and a
// Commit of their keys do, over keys that were pending puts, pending deletes or absent; so does
// a dropped journal afterwards, and a failed write.
TEST(LevelDB, SaveAndCommitAsSavesAndCommit) {
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "failed write" : "written");
    Fixture one, both;
    std::vector<KVPair> pairs = {{"put", "p1"}, {"del", "d1"}, {"new", ""}};
    for (Fixture* f : {&one, &both}) {
      PendingPutAndDelete(*f->db, "del");
      ASSERT_TRUE(f->db->Set("other", "o").ok());
      f->db->GetSnap().OpenJournal();
      f->engine->failWrites = fail;
    }
    std::vector<std::string> keys;
    for (const KVPair& p : pairs) {
      ASSERT_TRUE(both.db->Save(p.Key, p.Value).ok());
      keys.push_back(p.Key);
    }
    EXPECT_EQ(both.db->Commit(keys).ok(), !fail);
    EXPECT_EQ(one.db->SaveAndCommit(pairs).ok(), !fail);
    EXPECT_EQ(one.db->GetSnap().GetKeys(), both.db->GetSnap().GetKeys());
    EXPECT_EQ(one.db->GetSnap().GetRem(), both.db->GetSnap().GetRem());
    for (Fixture* f : {&one, &both}) {
      f->engine->failWrites = false;
      f->db->GetSnap().DropJournal();
    }
    EXPECT_EQ(one.db->GetSnap().GetKeys(), both.db->GetSnap().GetKeys());
    EXPECT_EQ(one.db->GetSnap().GetRem(), both.db->GetSnap().GetRem());
    EXPECT_EQ(one.Raw(), both.Raw());
  }
}

// A dropped journal leaves the overlay as it was when the journal opened, however often and in
// whatever ways each key changed meanwhile; a closed one keeps every change.
TEST(LevelDB, JournalUndoesRepeatedChanges) {
  using Step = std::function<void(LevelDB&)>;
  auto set = [](std::string k, std::string v) -> Step {
    return [=](LevelDB& db) { ASSERT_TRUE(db.Set(k, v).ok()); };
  };
  auto del = [](std::string k) -> Step {
    return [=](LevelDB& db) {
      std::vector<std::string> keys = {k};
      ASSERT_TRUE(db.Del(keys).has_value());
    };
  };
  auto hset = [](std::string k, std::string f) -> Step {
    return [=](LevelDB& db) { ASSERT_TRUE(db.HSet(k, f, "v").has_value()); };
  };
  auto hclear = [](std::string k) -> Step {
    return [=](LevelDB& db) { ASSERT_TRUE(db.HClear(k).has_value()); };
  };
  auto saveAndCommit = [](std::string k, std::string v) -> Step {
    return [=](LevelDB& db) {
      std::vector<KVPair> pairs = {{k, v}};
      ASSERT_TRUE(db.SaveAndCommit(pairs).ok());
    };
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"put twice over a pending put", {set("put", "a"), set("put", "b")}},
      {"put twice over an absent key", {set("new", "a"), set("new", "b")}},
      {"put then delete", {set("put", "a"), del("put"), set("new", "x"), del("new")}},
      {"delete then put", {del("gone"), set("gone", "a"), del("put"), set("put", "c")}},
      {"put over a pending delete, twice", {set("gone", "a"), del("gone"), set("gone", "b")}},
      {"fields cleared and written again",
       {hset("h", "1"), hclear("h"), hset("h", "1"), hset("h", "2"), hclear("h")}},
      {"committed at once between changes",
       {set("put", "a"), saveAndCommit("put", "b"), set("put", "c"), saveAndCommit("new", "n"),
        del("new")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool drop : {true, false}) {
      Fixture f, kept;
      for (Fixture* x : {&f, &kept}) {
        PendingPutAndDelete(*x->db, "gone");
        ASSERT_TRUE(x->db->HSet("h", "0", "field").has_value());
      }
      auto keys = f.db->GetSnap().GetKeys();
      auto rem = f.db->GetSnap().GetRem();
      f.db->GetSnap().OpenJournal();
      for (const Step& s : c.steps) {
        s(*f.db);
        s(*kept.db);
      }
      if (drop) {
        f.db->GetSnap().DropJournal();
        EXPECT_EQ(f.db->GetSnap().GetKeys(), keys);
        EXPECT_EQ(f.db->GetSnap().GetRem(), rem);
      } else {
        f.db->GetSnap().CloseJournal();
        // Closed, a later drop takes nothing back.
        f.db->GetSnap().DropJournal();
        EXPECT_EQ(f.db->GetSnap().GetKeys(), kept.db->GetSnap().GetKeys());
        EXPECT_EQ(f.db->GetSnap().GetRem(), kept.db->GetSnap().GetRem());
      }
    }
  }
}

// Point reads, presence and range reads agree with a plain model of the engine and the pending
// changes through a long mixed run of writes, deletes, commits, journals and resets over a few
// keys, so that a read never sees a change the overlay no longer holds or misses one it does,
// also across the rebuilds of the overlay's key filter.
TEST(LevelDB, ReadsFollowEveryChange) {
  Fixture f;
  std::map<std::string, std::string> engine;
  // A pending put (a value) or a pending delete (none).
  std::map<std::string, std::optional<std::string>> pending, atOpen;
  bool journal = false;
  std::vector<std::string> names = {"ka", "kb", "kc", "kd", "ke"};
  uint32_t seed = 12345;
  auto next = [&](uint32_t n) {
    seed = seed * 1103515245 + 12345;
    return (seed >> 16) % n;
  };
  for (int step = 0; step < 10000; step++) {
    if (step % 1000 == 100) {
      // Enough new keys outside the range read for the filter to be built again over the
      // pending changes of the keys read.
      for (int i = 0; i < 5000; i++) ASSERT_TRUE(f.db->Set("x" + std::to_string(i), "x").ok());
    }
    const std::string& k = names[next(names.size())];
    std::string v = "v" + std::to_string(step);
    switch (next(journal ? 5 : 8)) {
      case 0:
      case 1:
        ASSERT_TRUE(f.db->Set(k, v).ok());
        pending[k] = v;
        break;
      case 2: {
        std::vector<std::string> keys = {k, names[next(names.size())]};
        ASSERT_TRUE(f.db->Del(keys).has_value());
        for (const auto& d : keys) pending[d] = std::nullopt;
        break;
      }
      case 3: {
        std::vector<KVPair> pairs = {{k, v}};
        ASSERT_TRUE(f.db->SaveAndCommit(pairs).ok());
        engine[k] = v;
        pending.erase(k);
        break;
      }
      case 4:
        if (journal) {
          f.db->GetSnap().DropJournal();
          pending = atOpen;
        } else {
          f.db->GetSnap().OpenJournal();
          atOpen = pending;
        }
        journal = !journal;
        break;
      case 5: {
        std::vector<std::string> keys = {k};
        ASSERT_TRUE(f.db->Commit(keys).ok());
        if (auto p = pending.find(k); p != pending.end()) {
          if (p->second) {
            engine[k] = *p->second;
          } else {
            engine.erase(k);
          }
          pending.erase(p);
        }
        break;
      }
      case 6: {
        std::vector<std::string> prefixes = {"k"};
        ASSERT_TRUE(f.db->CommitPrekSnap(prefixes).ok());
        for (const auto& [pk, pv] : pending) {
          if (pv) {
            engine[pk] = *pv;
          } else {
            engine.erase(pk);
          }
        }
        pending.clear();
        break;
      }
      default:
        f.db->ResetSnap();
        pending.clear();
        break;
    }
    std::map<std::string, std::string> merged = engine;
    for (const auto& [pk, pv] : pending) {
      if (pv) {
        merged[pk] = *pv;
      } else {
        merged.erase(pk);
      }
    }
    auto values = f.db->MGet(names);
    ASSERT_TRUE(values);
    std::map<std::string, std::string> ranged;
    for (const auto& [rk, rv] : f.db->WrapLevelDBPrekeyRange("k")) ranged[rk.substr(2)] = rv;
    ASSERT_EQ(ranged, merged) << "step " << step;
    for (size_t i = 0; i < names.size(); i++) {
      auto it = merged.find(names[i]);
      std::optional<std::string> want;
      if (it != merged.end()) want = it->second;
      auto got = f.db->Get(names[i]);
      ASSERT_TRUE(got);
      ASSERT_EQ(*got, want) << "step " << step << " key " << names[i];
      ASSERT_EQ(*f.db->Has(names[i]), want.has_value()) << "step " << step;
      // A missing key reads as an empty value here.
      ASSERT_EQ((*values)[i].value_or(""), want.value_or("")) << "step " << step;
    }
  }
}

TEST(LevelDB, StoreSnapAndGenerations) {
  Fixture f;
  EXPECT_EQ(f.db->GetSeq(), 0u);
  ASSERT_TRUE(f.db->Set("k", "pending").ok());
  std::vector<KVPair> pairs = {{"k", "pair"}};
  ASSERT_TRUE(f.db->StoreSnap(pairs).ok());
  EXPECT_EQ(**f.db->Get("k"), "pending");
  f.db->ResetSnap();
  EXPECT_EQ(**f.db->Get("k"), "pair");
  f.db->ResetSnap();
  EXPECT_EQ(f.db->GetSeq(), 2u);

  ASSERT_TRUE(f.db->Set("j", "v").ok());
  f.engine->failWrites = true;
  EXPECT_FALSE(f.db->StoreSnapAndReset({}).has_value());
  EXPECT_EQ(f.db->GetSeq(), 2u);
  f.engine->failWrites = false;
  EXPECT_EQ(*f.db->StoreSnapAndReset({}), 2u);
  EXPECT_EQ(f.db->GetSeq(), 3u);
  EXPECT_TRUE(f.db->GetSnap().GetKeys().empty());
  EXPECT_EQ(f.Raw().at("\x00\x01j"s), "v");
}

TEST(LevelDB, OverlayRanges) {
  Fixture f;
  LeveldbSnap& s = f.db->GetSnap();
  s.Put("b", "1");
  s.Put("d", "2");
  auto m = s.GetInRange("b", "d", RangeROpen);
  EXPECT_EQ(m.size(), 1u);
  EXPECT_TRUE(m.contains("b"));
  s.DelInRange("a", "z");
  EXPECT_EQ(s.GetRem().size(), 2u);
  s.Put("c", "3");
  EXPECT_EQ(s.GetKeys().size(), 1u);
  EXPECT_FALSE(s.GetRem().contains("c"));
  s.DelInKey("c");
  EXPECT_EQ(**s.Get("c"), "3");
  EXPECT_EQ(s.Get("zz").error(), ErrNotFound);
}

// Range reads merge committed and pending keys in one pass: a pending put overrides or adds, a
// pending delete hides, a put without a value reads as empty, and keys on either side of the
// range stay out, wherever they sit relative to the engine's keys; a range ending before its
// start is empty.
TEST(LevelDB, RangeReadsMergeOverlay) {
  Fixture f;
  for (const char* fld : {"a", "b", "c", "e", "g"}) (void)f.db->HSet("h", fld, "old"s + fld);
  (void)f.db->HSet("g", "z", "before");
  (void)f.db->HSet("i", "a", "after");
  ASSERT_TRUE(f.db->StoreSnapAndReset({}).has_value());
  (void)f.db->HSet("h", "0", "new0");
  (void)f.db->HSet("h", "b", "newb");
  std::vector<std::string> del = {"c", "g"};
  (void)f.db->HDel("h", del);
  (void)f.db->HSet("h", "d", "newd");
  ASSERT_TRUE(f.db->GetSnap().Put(f.db->HEncodeHashKey("h", "e"), std::nullopt).ok());
  (void)f.db->HSet("h", "f", "newf");
  (void)f.db->HSet("h", "h", "newh");
  std::string got;
  auto all = *f.db->HGetAll("h");
  for (const FVPair& p : all) got += p.Field + "=" + p.Value + " ";
  EXPECT_EQ(got, "0=new0 a=olda b=newb d=newd e= f=newf h=newh ");

  auto m = f.db->GetSnap().GetInRange(f.db->HEncodeHashKey("h", "b"),
                                      f.db->HEncodeHashKey("h", "f"), RangeROpen);
  got.clear();
  for (const auto& [k, v] : m) got += k.substr(6) + "=" + v + " ";
  EXPECT_EQ(got, "b=newb d=newd e= ");
  EXPECT_TRUE(
      f.db->GetSnap()
          .GetInRange(f.db->HEncodeHashKey("h", "f"), f.db->HEncodeHashKey("h", "b"), RangeROpen)
          .empty());
}

TEST(BatchLoad, EngineFormOnly) {
  auto rec = [](std::string_view body, uint32_t count) {
    std::string s(8, '\0');
    for (int i = 0; i < 4; i++) s.push_back(static_cast<char>(count >> (8 * i)));
    return s + std::string(body);
  };
  platform::leveldb::Batch b;
  EXPECT_TRUE(b.Load(rec("\x01\x01k\x01v\x00\x01j"s, 2)).ok());
  EXPECT_EQ(b.Count(), 2u);
  EXPECT_FALSE(b.Load(rec("\x01\x01k\x01v"s, 2)).ok());  // count disagrees
  EXPECT_FALSE(b.Load(rec("\x02\x01k"s, 1)).ok());       // unknown tag
  EXPECT_FALSE(b.Load(rec("\x01\x05k"s, 1)).ok());       // cut short
  EXPECT_FALSE(b.Load("short").ok());
  EXPECT_EQ(b.Count(), 2u);
}

// Writers keep writing while Save-style steps write and reset: every write ends up in the
// engine or still pending.
TEST(LevelDB, WritersDuringStoreSnapAndReset) {
  Fixture f;
  constexpr int kThreads = 4, kPerThread = 2'000;
  std::atomic<bool> done{false};
  std::thread saver([&] {
    while (!done) ASSERT_TRUE(f.db->StoreSnapAndReset({}).has_value());
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; t++) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; i++) {
        ASSERT_TRUE(f.db->Set(std::to_string(t) + ":" + std::to_string(i), "v").ok());
      }
    });
  }
  for (auto& w : writers) w.join();
  done = true;
  saver.join();
  for (int t = 0; t < kThreads; t++) {
    for (int i = 0; i < kPerThread; i++) {
      auto v = f.db->Get(std::to_string(t) + ":" + std::to_string(i));
      ASSERT_TRUE(v && *v == "v") << t << ":" << i;
    }
  }
}

}  // namespace
}  // namespace wuzo_chain::db::leveldb
