// The peer speed table and the fastest-first order.

#include "quellnet/speed.h"

#include <gtest/gtest.h>

#include <thread>

namespace quellnet {
namespace {

using namespace std::chrono_literals;

// Gives a 32-byte id filled with one character, so different characters give different peers.
std::string Id(char c) { return std::string(32, c); }

// The steps share one table, so the times recorded early on still count in later checks.
TEST(SpeedTable, SortCases) {
  SpeedTable t;
  const std::string a = Id('a'), b = Id('b'), c = Id('c'), d = Id('d');
  AddNodeAddrSpeed(t, a, 2s);
  AddNodeAddrSpeed(t, b, 1s);
  EXPECT_EQ(SortNetAddrForSpeed(t, {a, b, a}),
            (std::vector<AddrNetSpeedInfo>{{b, 1'000'000'000}, {a, 2'000'000'000}}));

  EXPECT_EQ(SortNetAddrForSpeed(t, {a, c}),
            (std::vector<AddrNetSpeedInfo>{{c, 0}, {a, 2'000'000'000}}));  // never recorded

  AddNodeAddrSpeed(t, d, 5s);
  AddNodeAddrSpeed(t, d, 3ms);  // the second time replaces the first
  EXPECT_EQ(SortNetAddrForSpeed(t, {a, d}),
            (std::vector<AddrNetSpeedInfo>{{d, 3'000'000}, {a, 2'000'000'000}}));

  EXPECT_TRUE(SortNetAddrForSpeed(t, {}).empty());

  AddrNetSpeedASC asc = NewAddrNetSpeedASC(t, {a, b, b});
  ASSERT_EQ(asc.Len(), 2u);
  // Building the object does not sort it: a with 2s stands before b with 1s until the swap.
  EXPECT_FALSE(asc.Less(0, 1));
  asc.Swap(0, 1);
  EXPECT_TRUE(asc.Less(0, 1));
  EXPECT_TRUE(asc.Less(0, 0));  // at most

  // Another node's table knows none of this.
  SpeedTable other;
  EXPECT_EQ(SortNetAddrForSpeed(other, {b}), (std::vector<AddrNetSpeedInfo>{{b, 0}}));
}

TEST(SpeedTable, KeepsTheMostRecentlyRecorded) {
  SpeedTable t(3);
  t.Record(Id(1), 1s);
  t.Record(Id(2), 2s);
  t.Record(Id(3), 3s);
  t.Record(Id(1), 4s);  // recorded again: now the most recent
  t.Record(Id(4), 5s);  // one too many: Id(2) leaves
  EXPECT_EQ(t.Size(), 3u);
  EXPECT_FALSE(t.Find(Id(2)));
  EXPECT_EQ(t.Find(Id(1)), 4s);
  // The dropped peer still appears in the result, with time 0, and therefore comes first.
  EXPECT_EQ(
      AddrNetSpeedASC({Id(4), Id(2), Id(1)}, t).Sort(),
      (std::vector<AddrNetSpeedInfo>{{Id(2), 0}, {Id(1), 4'000'000'000}, {Id(4), 5'000'000'000}}));
  EXPECT_EQ(SpeedTable::kDefaultCapacity, 100000u);
}

// One thread records 100 peers into a table for 50, so entries are dropped while the other thread
// reads. Each sorted list must still hold all 100 ids, since dropped peers count as 0. Both
// threads only read ids, which therefore needs no lock.
TEST(SpeedTable, RecordsWhileOthersSort) {
  SpeedTable t(50);
  std::vector<AddressNet> ids;
  for (int i = 0; i < 100; i++) ids.push_back(Id(static_cast<char>(i)));
  std::thread writer([&] {
    for (int round = 0; round < 20; round++) {
      for (int i = 0; i < 100; i++) t.Record(ids[i], std::chrono::nanoseconds(round * 100 + i));
    }
  });
  for (int i = 0; i < 200; i++) {
    auto sorted = AddrNetSpeedASC(ids, t).Sort();
    ASSERT_EQ(sorted.size(), 100u);
    for (size_t k = 1; k < sorted.size(); k++) ASSERT_LE(sorted[k - 1].Speed, sorted[k].Speed);
  }
  // After the join no more recordings can come, so the final size is exactly the capacity.
  writer.join();
  EXPECT_EQ(t.Size(), 50u);
}

}  // namespace
}  // namespace quellnet
