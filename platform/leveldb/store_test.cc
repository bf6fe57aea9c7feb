/*
 * Checks against a real directory that values survive closing and reopening a store, including a
 * key with a zero byte and an empty value.
 */
#include "platform/leveldb/store.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace platform::leveldb {
namespace {

TEST(Store, PutGetAndReopen) {
  // The process id keeps parallel runs apart.
  const std::string dir = testing::TempDir() + "/leveldb_store_" + std::to_string(getpid());
  std::filesystem::remove_all(dir);
  {
    auto store = Store::Open(dir);
    ASSERT_TRUE(store) << store.error().Text();
    // The explicit length keeps the zero byte; a plain literal would end at "k".
    ASSERT_TRUE((*store)->Put(std::string_view("k\0ey", 4), "v1").ok());
    ASSERT_TRUE((*store)->Put("empty", "").ok());
    ASSERT_TRUE((*store)->Put(std::string_view("k\0ey", 4), "v2").ok());
    EXPECT_FALSE(Store::Open(dir));  // the directory is locked while open
  }
  auto store = Store::Open(dir);
  ASSERT_TRUE(store);
  EXPECT_EQ(*(*store)->Get(std::string_view("k\0ey", 4)), "v2");
  EXPECT_EQ(*(*store)->Get("empty"), "");
  EXPECT_EQ(*(*store)->Get("missing"), std::nullopt);
  // Drops the last owner, closing the engine before its directory is removed.
  store->reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace platform::leveldb
