// A peer that announces the largest frame and sends 1 KiB of it, again and again, costs the
// process no more than what it sent. Its own binary, so the peak resident size is this test's.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include "quellnet/engine/packet.h"
#include "quellnet/engine/testing.h"

namespace quellnet::engine {
namespace {

TEST(PacketRss, AnnouncedSizeReservesOnlyWhatArrives) {
  std::string head(8, '\0');
  for (int i = 0; i < 8; i++) head[i] = static_cast<char>(max_size >> (8 * i));
  for (int i = 0; i < 100; i++) {
    testing::StringStream s(head + std::string(1024, 'x'));
    auto p = RecvPackage(s);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error(), ErrUnexpectedEnd);
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  EXPECT_LT(usage.ru_maxrss, 100 * 1024);  // KiB
}

}  // namespace
}  // namespace quellnet::engine
