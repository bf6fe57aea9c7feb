/*
 * Checks the names' snapshot round trip, its stop at a bad entry, the expiry boundary and the
 * lookup in a store kept in memory. An Error converts to true when it is set, so ASSERT_FALSE and
 * EXPECT_FALSE on a call mean that it succeeded.
 */
#include "wuzo_chain/mining/name/name.h"

#include <gtest/gtest.h>

#include "platform/leveldb/store.h"
#include "wuzo_chain/config/keys.h"
#include "wuzo_chain/db/leveldb/engine.h"
#include "wuzo_chain/protos/repeated_bytes.rec.h"

namespace wuzo_chain::mining::name {
namespace {

AddressCoin Addr(uint8_t b) { return AddressCoin(std::vector<uint8_t>(25, b)); }

// The net ids and coin addresses are given out of sorted order, so a round trip that sorted them
// would fail; only the name "multi" sets IsMultName.
void AddSample(Names& names, const std::string& name, uint64_t height) {
  names.AddName(name, Addr(1), "tx-" + name, {"net-b", "net-a"}, {Addr(3), Addr(2)}, height,
                NameOfValidity, 100, name == "multi");
}

TEST(Names, SnapshotRoundTripKeepsValuesAndOrder) {
  Names a;
  NameSnapshot sa(a);
  auto empty = sa.SnapshotSerialize();
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");

  AddSample(a, "alpha", 1);
  AddSample(a, "multi", 2);
  // With every other field at its default, this entry covers the absent owner and txid.
  a.AddName("empty", AddressCoin(), "", {}, {}, 0, 0, 0, false);
  AddSample(a, "alpha", 7);  // replaces the first entry
  EXPECT_EQ(a.Size(), 3u);
  EXPECT_EQ(a.Get("alpha")->Height, 7u);

  auto bytes = sa.SnapshotSerialize();
  ASSERT_TRUE(bytes);
  Names b;
  NameSnapshot sb(b);
  EXPECT_EQ(sb.SnapshotName(), "name");
  ASSERT_FALSE(sb.SnapshotDeSerialize(*bytes));
  EXPECT_EQ(b.All(), a.All());
  EXPECT_EQ(b.Get("multi")->NetIds, (std::vector<AddressNet>{"net-b", "net-a"}));
  EXPECT_EQ(b.Get("multi")->AddrCoins, (std::vector<AddressCoin>{Addr(3), Addr(2)}));
  EXPECT_FALSE(sb.SnapshotDeSerialize(""));
}

TEST(Names, DeSerializeStopsAtBadEntry) {
  Names src;
  AddSample(src, "good", 1);
  protos::RepeatedBytes rb;
  rb.Bss.push_back(*Proto(*src.Get("good")));
  rb.Bss.push_back("\xff\xff");  // no valid record
  rb.Bss.push_back(*Proto(*src.Get("good")));
  Names dst;
  NameSnapshot s(dst);
  // The first entry is stored before the second one fails, which leaves one name in dst.
  EXPECT_TRUE(s.SnapshotDeSerialize(*rb.Marshal()));
  EXPECT_EQ(dst.Size(), 1u);
  // Here the list record itself does not decode, so the error comes before any entry is read.
  EXPECT_TRUE(s.SnapshotDeSerialize("\xff"));
}

TEST(Names, CheckIsOvertime) {
  EXPECT_EQ(NameOfValidity, 31'536'000u);
  Nameinfo n;
  n.Height = 100;
  n.NameOfValidity = 1;  // the record's own period plays no part
  // Registered at height 100, the name runs out at 100 + 31,536,000 = 31,536,100; one block
  // earlier it still holds.
  EXPECT_FALSE(CheckIsOvertime(n, 31'536'099));
  EXPECT_TRUE(CheckIsOvertime(n, 31'536'100));
}

TEST(Names, FindNameToNetReadsTheStore) {
  platform::leveldb::Options o;
  o.memEnv = std::make_shared<platform::leveldb::MemEnv>();
  auto raw = *platform::leveldb::Store::Open("/temp", o);
  db::leveldb::LevelDB db("/temp", db::leveldb::LevelDBEngine(raw));
  Names names;
  AddSample(names, "alpha", 5);
  const auto key = [](std::string_view n) { return std::string(config::Name) + std::string(n); };
  ASSERT_FALSE(db.Set(key("alpha"), *Proto(*names.Get("alpha"))));
  ASSERT_FALSE(db.Set(key("blank"), ""));
  ASSERT_FALSE(db.Set(key("bad"), "\xff"));

  auto found = FindNameToNet(db, "alpha");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(*found, *names.Get("alpha"));
  // In turn: an empty value, a value that does not decode, and a key that was never set.
  for (const char* none : {"blank", "bad", "missing"}) {
    SCOPED_TRACE(none);
    EXPECT_EQ(FindNameToNet(db, none), nullptr);
  }
  // The in-memory names are not consulted.
  AddSample(names, "memonly", 1);
  EXPECT_EQ(FindNameToNet(db, "memonly"), nullptr);
}

}  // namespace
}  // namespace wuzo_chain::mining::name
