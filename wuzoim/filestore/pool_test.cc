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

}  // namespace
}  // namespace wuzoim::filestore
