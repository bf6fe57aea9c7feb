/*
 * Exercises the sequence set from outside: exact node layouts and byte images for small cases, a
 * seeded random run compared with std::set, then damaged and version 1 encodings. Members and
 * CheckShape read a set's contents and structure, while PutU32 and PutU64 patch raw buffers at the
 * format's offsets. The fixture bytes assume a little-endian host.
 */
#include "wuzoim/filestore/avl/seqset.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>

namespace wuzoim::filestore::avl {
namespace {

std::vector<uint64_t> Members(const SequenceSet& ss) {
  std::vector<uint64_t> out;
  ss.Range([&](uint64_t s) {
    out.push_back(s);
    return true;
  });
  return out;
}

// The caller must size b to hold at + 4 bytes; nothing here grows it.
void PutU32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
void PutU64(std::vector<uint8_t>& b, size_t at, uint64_t v) { std::memcpy(b.data() + at, &v, 8); }

// Checks the AVL shape: heights consistent and balanced, as the operations promise.
int64_t CheckShape(const SequenceSet::node* n) {
  if (!n) return 0;
  int64_t l = CheckShape(n->l), r = CheckShape(n->r);
  EXPECT_LE(std::abs(l - r), 1);
  EXPECT_EQ(n->h, std::max(l, r) + 1);
  return n->h;
}

TEST(SequenceSet, NodesSizesAndShapes) {
  SequenceSet ss;
  // 2047 is the last number of the run starting at 0, so all three share one node, and 2048 opens
  // the second.
  for (uint64_t s : {0, 1, 2047}) ss.Insert(s);
  EXPECT_EQ(ss.Nodes(), 1);
  EXPECT_EQ(ss.root()->base, 0u);
  ss.Insert(2048);
  EXPECT_EQ(ss.Size(), 4);
  EXPECT_EQ(ss.Nodes(), 2);
  ss.Insert(2048);
  EXPECT_EQ(ss.Size(), 4);
  EXPECT_FALSE(ss.Delete(5));
  EXPECT_EQ(ss.Size(), 4);
  EXPECT_TRUE(ss.Delete(2048));
  EXPECT_EQ(ss.Nodes(), 1);
  for (uint64_t s : {0, 1, 2047}) EXPECT_TRUE(ss.Delete(s));
  EXPECT_EQ(ss.root(), nullptr);
  EXPECT_EQ(ss.Size(), 0);
  EXPECT_EQ(ss.Nodes(), 0);
  EXPECT_FALSE(ss.Delete(1));

  struct {
    int nodes;
    uint64_t rootBase;
    int64_t rootH;
  } shapes[] = {{7, 6144, 3}, {15, 14336, 4}};
  // Ascending inserts would form a chain without rotations. Seven nodes instead settle into a full
  // tree of height 3 rooted at the fourth base, 3 * 2048 = 6144; fifteen give height 4 and 7 *
  // 2048 = 14336.
  for (auto& c : shapes) {
    SequenceSet t;
    for (int i = 0; i < c.nodes; i++) t.Insert(uint64_t(i) * 2048);
    EXPECT_EQ(t.root()->base, c.rootBase);
    EXPECT_EQ(t.root()->h, c.rootH);
  }
}

TEST(SequenceSet, RangeOrderAndStop) {
  SequenceSet ss;
  for (uint64_t s : {5, 3000, 1}) ss.Insert(s);
  EXPECT_EQ(Members(ss), (std::vector<uint64_t>{1, 5, 3000}));
  int calls = 0;
  // ++calls < 1 is already false at the first member, so the walk must end after one call.
  ss.Range([&](uint64_t) { return ++calls < 1; });
  EXPECT_EQ(calls, 1);
}

TEST(SequenceSet, EncodeFixtures) {
  SequenceSet ss;
  EXPECT_EQ(ss.Encode({}), (std::vector<uint8_t>{22, 2, 0, 0, 0, 0, 0, 0, 0, 0}));
  ss.Insert(1);
  // 10 header bytes plus a 266-byte node: an 8-byte base, 256 bytes of bitmap, and a 2-byte height
  // at 10 + 8 + 256 = 274.
  std::vector<uint8_t> want(276, 0);
  want[0] = 22;
  want[1] = 2;
  PutU32(want, 2, 1);
  PutU32(want, 6, 1);
  PutU64(want, 18, 2);  // word 0 of the node after its 8-byte base
  want[274] = 1;        // height
  EXPECT_EQ(ss.Encode({}), want);
  // A scratch buffer large enough is reused in place.
  std::vector<uint8_t> scratch;
  scratch.reserve(8192);
  const uint8_t* storage = scratch.data();
  auto out = ss.Encode(std::move(scratch));
  EXPECT_EQ(out.data(), storage);
  EXPECT_EQ(out, want);
}

TEST(SequenceSet, RandomAgainstStdSet) {
  // The fixed seed makes a failure repeatable.
  std::mt19937_64 rng(7);
  for (int round = 0; round < 20; round++) {
    SequenceSet ss;
    std::set<uint64_t> ref;
    // Odd rounds crowd their numbers into three runs; even rounds spread them over up to 98, which
    // makes deeper trees.
    uint64_t span = round % 2 ? 5000 : 200000;
    for (int i = 0; i < 3000; i++) {
      uint64_t s = rng() % span;
      if (rng() % 3 == 0) {
        EXPECT_EQ(ss.Delete(s), ref.erase(s) == 1);
      } else {
        ss.Insert(s);
        ref.insert(s);
      }
      uint64_t probe = rng() % span;
      ASSERT_EQ(ss.Exists(probe), ref.count(probe) == 1);
    }
    CheckShape(ss.root());
    ASSERT_EQ(ss.Size(), int64_t(ref.size()));
    ASSERT_EQ(Members(ss), std::vector<uint64_t>(ref.begin(), ref.end()));
    auto enc = ss.Encode({});
    ASSERT_EQ(enc.size(), ss.EncodeLen());
    enc.push_back(0xAB);  // trailing bytes are not consumed
    auto dec = SequenceSet::Decode(enc);
    ASSERT_TRUE(dec.has_value());
    EXPECT_EQ(dec->consumed, enc.size() - 1);
    EXPECT_EQ(dec->set.Nodes(), ss.Nodes());
    EXPECT_EQ(dec->set.Encode({}), ss.Encode({}));  // same shape and heights
    EXPECT_EQ(Members(dec->set), Members(ss));
  }
}

TEST(SequenceSet, DecodeRefusesDamage) {
  SequenceSet ss;
  for (uint64_t s : {3, 5000, 9000}) ss.Insert(s);
  auto good = ss.Encode({});
  // Each call starts from a new copy of good, so a case carries only its own damage.
  auto withByte = [&](size_t at, uint8_t v) {
    auto b = good;
    b[at] = v;
    return b;
  };
  auto badCount = good;
  PutU32(badCount, 6, 4);
  auto unaligned = good;
  // Offset 10 is the base of the first node, and 2049 is no multiple of 2048.
  PutU64(unaligned, 10, 2048 + 1);
  // Two nodes whose ranges overlap: the root's base given to its left child as well.
  SequenceSet two;
  two.Insert(2048);
  two.Insert(1);
  auto overlap = two.Encode({});
  // The second node starts at 10 + 266 = 276. Its new base equals the root's, so the order check
  // sees a difference of 0.
  PutU64(overlap, 10 + 266, 2048);
  struct {
    const char* name;
    std::vector<uint8_t> buf;
    platform::error::Error want;
  } cases[] = {
      {"nine bytes", std::vector<uint8_t>(good.begin(), good.begin() + 9), ErrBadEncoding},
      {"magic", withByte(0, 21), ErrBadEncoding},
      {"version 0", withByte(1, 0), ErrBadVersion},
      {"version 3", withByte(1, 3), ErrBadVersion},
      {"short for nodes", std::vector<uint8_t>(good.begin(), good.end() - 1), ErrBadEncoding},
      {"member count", badCount, ErrBadEncoding},
      {"unaligned base", unaligned, ErrBadEncoding},
      {"overlapping nodes", overlap, ErrBadEncoding},
  };
  for (auto& c : cases) {
    auto r = SequenceSet::Decode(c.buf);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name;
  }
}

TEST(SequenceSet, DecodeVersion1) {
  // A version 1 node takes 8 + 64 * 8 + 2 = 522 bytes.
  std::vector<uint8_t> v1(10 + 522, 0);
  v1[0] = 22;
  v1[1] = 1;
  PutU32(v1, 2, 1);
  PutU32(v1, 6, 1);
  PutU64(v1, 10 + 8 + 8, 1);  // word 1, bit 0
  auto r = SequenceSet::Decode(v1);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(Members(r->set), std::vector<uint64_t>{64});
  EXPECT_EQ(r->consumed, v1.size());
  // Claims two members while the bitmap still holds one.
  PutU32(v1, 6, 2);
  EXPECT_EQ(SequenceSet::Decode(v1).error(), ErrBadEncoding);
}

TEST(SequenceSet, SortUnsigned) {
  std::vector<uint64_t> a{3, 1, 2};
  SortSequences(a);
  EXPECT_EQ(a, (std::vector<uint64_t>{1, 2, 3}));
  // With its top bit set, the first value would sort before 7 under a signed comparison.
  std::vector<uint64_t> b{uint64_t{1} << 63 | 5, 7};
  SortSequences(b);
  EXPECT_EQ(b, (std::vector<uint64_t>{7, uint64_t{1} << 63 | 5}));
}

}  // namespace
}  // namespace wuzoim::filestore::avl
