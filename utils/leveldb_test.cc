/*
 * Checks the stored key layout and the refusal of bad input on a real store in a temporary
 * directory. The first case writes through the class, lets it go out of scope, then reads the raw
 * contents with LevelDB itself, so the expected keys are compared byte for byte. The second uses a
 * path that cannot open, which shows whether an error came from the argument checks or from the
 * store.
 */
#include "utils/leveldb.h"

#include <gtest/gtest.h>
#include <leveldb/db.h>
#include <sys/mman.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

namespace utils {
namespace {

// Everything in the store at dir, read with LevelDB's own iterator.
std::map<std::string, std::string> ReadAll(const std::string& dir) {
  leveldb::DB* raw = nullptr;
  leveldb::Options options;
  EXPECT_TRUE(leveldb::DB::Open(options, dir, &raw).ok());
  std::unique_ptr<leveldb::DB> db(raw);
  std::map<std::string, std::string> all;
  // Declared after db so that it is destroyed first: LevelDB wants its iterators gone before the
  // database is deleted.
  std::unique_ptr<leveldb::Iterator> it(db->NewIterator(leveldb::ReadOptions()));
  for (it->SeekToFirst(); it->Valid(); it->Next())
    all[it->key().ToString()] = it->value().ToString();
  return all;
}

class SaveMapInMapTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's stores.
    dir_ = testing::TempDir() + "/utils_leveldb_" + std::to_string(getpid());
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(SaveMapInMapTest, ComposedKeysRefusalsAndEmptyValues) {
  {
    // The inner scope matters: LevelDB locks its directory, so this handle has to be released
    // before ReadAll opens the store again.
    LevelDB db(dir_);
    const std::string counter("\0\0\0\0\0\0\0\x07", 8);
    ASSERT_TRUE(db.SaveMapInMap("bcast", counter, "hash1", "v1").ok());
    ASSERT_TRUE(db.SaveMapInMap("bcast", counter, "hash1", "v2").ok());  // replaces
    ASSERT_TRUE(db.SaveMapInMap("bcast", counter, "h2", "").ok());
    EXPECT_EQ(db.SaveMapInMap("bcast", counter, "", "x"), errKeySize);
    EXPECT_EQ(db.SaveMapInMap("", counter, "h3", "x"), errKeySize);
    // 65536 is one byte more than the two-byte length can express.
    EXPECT_EQ(db.SaveMapInMap("bcast", std::string(65536, 'o'), "h3", "x"), errKeySize);

    // One byte past the limit, over reserved but untouched memory.
    const size_t big = MaxValueSize + 1;
    // The refusal depends on the size alone, so the pages are never read and take no real memory.
    void* mem = mmap(nullptr, big, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    EXPECT_EQ(db.SaveMapInMap("bcast", counter, "h4", {static_cast<const char*>(mem), big}),
              errValueSize);
    munmap(mem, big);
  }
  // The name and the counter, each behind its two-byte length; both stored keys begin with these
  // 17 bytes.
  const std::string prefix = std::string("\x00\x05", 2) + "bcast" + std::string("\x00\x08", 2) +
                             std::string("\0\0\0\0\0\0\0\x07", 8);
  const std::map<std::string, std::string> want = {
      {prefix + std::string("\x00\x05", 2) + "hash1", "v2"},
      {prefix + std::string("\x00\x02", 2) + "h2", ""},
  };
  EXPECT_EQ(ReadAll(dir_), want);
}

TEST_F(SaveMapInMapTest, RefusalsComeBeforeTheStore) {
  std::filesystem::create_directories(dir_);
  // A regular file stands where the store's path needs a directory.
  std::ofstream(dir_ + "/file") << "x";
  LevelDB db(dir_ + "/file/store");  // can never open
  // The key error proves the order: had the store been opened first, its own error would come
  // back.
  EXPECT_EQ(db.SaveMapInMap("n", "o", "", "v"), errKeySize);
  auto err = db.SaveMapInMap("n", "o", "i", "v");
  EXPECT_FALSE(err.ok());
  EXPECT_NE(err, errKeySize);
  EXPECT_EQ(db.Open(), err);  // the first opening's outcome stays
}

}  // namespace
}  // namespace utils
