/*
 * Tests SyncList's order, bounds and copies on one thread, then its locking with four threads that
 * add and read at once.
 */
#include "utils/sync_list.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace utils {
namespace {

TEST(SyncList, RemoveKeepsOrderAndBoundsAreChecked) {
  auto l = NewSyncList<std::string>();
  EXPECT_EQ(l->Get(0), std::nullopt);
  EXPECT_FALSE(l->Remove(0));
  l->Add("x");
  l->Add("y");
  l->Add("z");
  EXPECT_EQ(l->Get(2), "z");
  EXPECT_EQ(l->Get(3), std::nullopt);
  // The largest index shows that the bounds check does no arithmetic on pos that could wrap.
  EXPECT_EQ(l->Get(SIZE_MAX), std::nullopt);

  auto snapshot = l->GetAll();
  EXPECT_TRUE(l->Remove(1));
  // Removing "y" left two values, so position 2 is now past the end.
  EXPECT_FALSE(l->Remove(2));
  EXPECT_EQ(l->GetAll(), (std::vector<std::string>{"x", "z"}));
  EXPECT_EQ(snapshot, (std::vector<std::string>{"x", "y", "z"}));  // an earlier copy stays
  EXPECT_EQ(l->Get(1), "z");
}

TEST(SyncList, ConcurrentAddsAndReads) {
  SyncList<int> l;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&l, t] {
      for (int i = 0; i < 1000; i++) {
        // The values do not overlap between threads: thread 2 adds 2000 to 2999.
        l.Add(t * 1000 + i);
        (void)l.Get(static_cast<size_t>(i));
        (void)l.GetAll();
      }
    });
  }
  for (auto& th : threads) th.join();
  auto all = l.GetAll();
  ASSERT_EQ(all.size(), 4000u);
  // The threads interleave in an unknown order; once sorted, value i at place i proves that none
  // was lost or doubled.
  std::sort(all.begin(), all.end());
  for (int i = 0; i < 4000; i++) EXPECT_EQ(all[static_cast<size_t>(i)], i);
}

}  // namespace
}  // namespace utils
