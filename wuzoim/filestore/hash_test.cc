#include "wuzoim/filestore/hash.h"

#include <gtest/gtest.h>

namespace wuzoim::filestore {
namespace {

TEST(HighwayHash, KnownAnswersAndStreaming) {
  std::array<uint8_t, 32> key;
  for (int i = 0; i < 32; i++) key[i] = uint8_t(i);
  HighwayHash64 h(key);
  EXPECT_EQ(h.Sum64(), 0x907A56DE22C26E53ULL);
  const uint8_t zero[] = {0};
  h.Write(zero);
  EXPECT_EQ(h.Sum64(), 0x7EAB43AAC7CDDD78ULL);
  EXPECT_EQ(h.Sum()[0], 0x78);  // stored little-endian
  // Streaming in pieces equals hashing the whole.
  std::vector<uint8_t> data(100);
  for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 7);
  h.Reset();
  h.Write(std::span(data).first(33));
  h.Write(std::span(data).subspan(33));
  EXPECT_EQ(h.Sum64(), h.Hash(data));
  // More pieces than the hasher keeps apart, an empty one among them.
  h.Reset();
  for (size_t at = 0; at < 99; at += 9) h.Write(std::span(data).subspan(at, 9));
  h.Write({});
  h.Write(std::span(data).subspan(99));
  EXPECT_EQ(h.Sum64(), h.Hash(data));
  // Different stream names give different keys.
  EXPECT_NE(HashKeyedBy("db-global-1").Hash(data), HashKeyedBy("db-global-2").Hash(data));
}

}  // namespace
}  // namespace wuzoim::filestore
