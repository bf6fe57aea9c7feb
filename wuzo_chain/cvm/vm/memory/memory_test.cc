/*
 * Checks that sizing a range reports growth or the right error without touching memory, and that
 * afterwards Malloc alone makes it longer while the other accessors refuse ranges past the end.
 */
#include "wuzo_chain/cvm/vm/memory/memory.h"

#include <gtest/gtest.h>

#include "platform/bigint/bigint.h"

namespace wuzo_chain::cvm::vm::memory {
namespace {

using platform::bigint::BigInt;

Int Pow2(unsigned n) { return Int::New(1).SHL(n); }
Int Pow2m1(unsigned n) {
  Int v = Pow2(n);
  // 2^256 does not fit the word, so the largest value is made as the complement of zero.
  if (n == 256) return Int().Not();
  return v.Sub(Int::New(1));
}

TEST(Memory, WillIncreaseSizesWithoutGrowing) {
  struct Case {
    const char* name;
    Int offset, size;
    uint64_t growth;
    Error err;
  };
  const Case cases[] = {
      {"empty range still reaches the offset", Int::New(10), Int::New(0), 10, {}},
      {"word at 100", Int::New(100), Int::New(32), 132, {}},
      {"end wraps the word", Pow2m1(256), Int::New(1), 0, ErrGasUintOverFlow},
      {"end at 2^64", Pow2m1(64), Int::New(1), 0, ErrOutOfMemory},
      {"size of 2^64", Int::New(0), Pow2(64), 0, ErrGasUintOverFlow},
  };
  Memory m;
  for (const Case& c : cases) {
    auto g = m.WillIncrease(c.offset, c.size);
    if (c.err) {
      ASSERT_FALSE(g.has_value()) << c.name;
      EXPECT_EQ(g.error(), c.err) << c.name;
    } else {
      ASSERT_TRUE(g.has_value()) << c.name;
      EXPECT_EQ(g->growth, c.growth) << c.name;
    }
  }
  EXPECT_EQ(m.Size(), 0);
}

TEST(Memory, AccessStaysInsideAndOnlyMallocGrows) {
  Memory m;
  auto empty = m.Copy(0, 0);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(m.Set(0, 1), ErrOutOfMemory);
  EXPECT_FALSE(m.Map(0, 1).has_value());

  auto view = m.Malloc(4, 4);
  view[0] = 0xAA;
  EXPECT_EQ(m.Size(), 8);
  EXPECT_EQ(m.All()[4], 0xAA);
  EXPECT_TRUE(m.Set(7, 0x55).ok());
  // Bytes 6 to 8 would pass the end at 8. Nothing may be written in part, which the 0x55 still
  // found at 7 below confirms.
  EXPECT_EQ(m.Store(6, std::vector<uint8_t>{1, 2, 3}), ErrOutOfMemory);
  const uint8_t two[] = {9, 9};
  EXPECT_TRUE(m.StoreNBytes(5, 3, two).ok());  // only two bytes written
  // Byte 4 is from the view, 5 and 6 from the two nines, and 7 was in the range of three but had
  // no data.
  EXPECT_EQ(*m.Copy(4, 4), (std::vector<uint8_t>{0xAA, 9, 9, 0x55}));
  EXPECT_EQ(m.StoreNBytes(7, 2, two), ErrOutOfMemory);
  // Offset plus length would wrap to 1 here, so the bounds check must not rely on that sum.
  EXPECT_FALSE(m.Copy(UINT64_MAX, 2).has_value());
}

}  // namespace
}  // namespace wuzo_chain::cvm::vm::memory
