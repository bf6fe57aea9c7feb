#include "wuzoim/filestore/pool.h"

#include <gtest/gtest.h>

namespace wuzoim::filestore {
namespace {

TEST(BufferPool, SizeClasses) {
  drainMsgBlockPools();
  struct {
    int64_t want;
    size_t cap;
  } fresh[] = {{1000, 1000}, {1048576, 1048576}, {1048577, 4194304}, {5000000, 8388608}};
  for (auto c : fresh) {
    auto b = getMsgBlockBuf(c.want);
    EXPECT_EQ(b.size(), 0u);
    EXPECT_EQ(b.capacity(), c.cap) << c.want;
  }
  // A 512 KiB buffer is not kept; a 4 MiB one comes back emptied from the medium class.
  Buffer small(512 * 1024, 0);
  recycleMsgBlockBuf(std::move(small));
  EXPECT_EQ(getMsgBlockBuf(1000).capacity(), 1000u);
  Buffer medium(4194304, 7);
  const char* p = medium.data();
  recycleMsgBlockBuf(std::move(medium));
  auto again = getMsgBlockBuf(2000000);
  EXPECT_EQ(again.data(), p);
  EXPECT_EQ(again.size(), 0u);
  drainMsgBlockPools();
}

TEST(BufferPool, BlockSizedBuffersStartOnHugePages) {
  drainMsgBlockPools();
  for (int64_t want : {int64_t{2222400}, int64_t{5000000}}) {
    auto b = getMsgBlockBuf(want);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b.data()) % platform::memory::kHugePageSize, 0u) << want;
    // A block read fills it to the end of the file without moving it.
    const char* p = b.data();
    b.resize_and_overwrite(static_cast<size_t>(want), [](char* d, size_t n) {
      d[0] = 'a';
      d[n - 1] = 'z';
      return n;
    });
    EXPECT_EQ(b.data(), p);
    EXPECT_EQ(b.back(), 'z');
  }
  drainMsgBlockPools();
}

}  // namespace
}  // namespace wuzoim::filestore
