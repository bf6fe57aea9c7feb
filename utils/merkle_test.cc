/*
 * Checks the Merkle root's shape, its known collision and its agreement with a second
 * implementation. The worked cases fix the level number and the first hash bytes for zero to three
 * leaves, and rebuild the three-leaf root by hand. The last case writes random leaves to a file,
 * runs a Python script over it and compares both outputs as hex text.
 */
#include "utils/merkle.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

#include "utils/bytes.h"

namespace utils {
namespace merkle_test {

std::string Hex(std::string_view b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Unsigned, so that a byte of 0x80 or more does not turn into a negative index after the shift.
  for (unsigned char c : b) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

TEST(Merkle, WorkedShapes) {
  EXPECT_EQ(BuildMerkleRoot({}), "");

  // A lone leaf is hashed with itself and gets no level number in front, hence 32 bytes and not
  // 40.
  const std::string one = BuildMerkleRoot({"\x01"});
  EXPECT_EQ(one.size(), 32u);
  EXPECT_EQ(Hex(one).substr(0, 8), "cf7764b1");

  const std::string two = BuildMerkleRoot({"\x01", "\x02"});
  ASSERT_EQ(two.size(), 40u);
  // The first 16 digits are the level number 1 as 8 little-endian bytes; the other 8 begin the
  // node's hash.
  EXPECT_EQ(Hex(two).substr(0, 24), "0100000000000000ffba4dda");

  const std::string three = BuildMerkleRoot({"\x01", "\x02", "\x03"});
  ASSERT_EQ(three.size(), 40u);
  // Three leaves make two nodes at level 0 and one at level 1, so the number in front is 2.
  EXPECT_EQ(Hex(three).substr(0, 24), "0200000000000000451c9a5f");

  // The third leaf is paired with the first, not with itself.
  const std::string p0 = Uint64ToBytes(0), p1 = Uint64ToBytes(1);
  const std::string x = Hash_SHA3_256(p0 + "\x01\x02"), y = Hash_SHA3_256(p0 + "\x01\x03");
  EXPECT_EQ(three, Uint64ToBytes(2) + Hash_SHA3_256(p1 + x + y));

  // Order counts within a pair and between pairs: 1, 3, 2 pairs as (1,3) and (1,2), the reverse of
  // the nodes above.
  EXPECT_NE(BuildMerkleRoot({"\x02", "\x01"}), two);
  EXPECT_NE(BuildMerkleRoot({"\x01", "\x03", "\x02"}), three);
}

// Kept as it is because stored blocks depend on it: the odd level's pairing of first and last
// makes these two lists collide, so block import has to refuse repeated transaction hashes.
TEST(Merkle, RepeatedLeafCollision) {
  // Both lists give the level 0 pairs (a,b) and (a,c), and everything above follows from those.
  const std::string a(32, 'a'), b(32, 'b'), c(32, 'c');
  EXPECT_EQ(BuildMerkleRoot({a, b, c}), BuildMerkleRoot({a, b, a, c}));
}

TEST(Merkle, AgreesWithPython) {
  const std::string script = R"PY(
import hashlib, sys
def h(k, l, r): return hashlib.sha3_256(k.to_bytes(8, "little") + l + r).digest()
def root(leaves):
    if not leaves: return b""
    if len(leaves) == 1: return h(1, leaves[0], leaves[0])
    k, nodes = 0, leaves
    while len(nodes) > 1:
        nxt = [h(k, nodes[2*i], nodes[2*i+1]) for i in range(len(nodes) // 2)]
        if len(nodes) % 2: nxt.append(h(k, nodes[0], nodes[-1]))
        k, nodes = k + 1, nxt
    return k.to_bytes(8, "little") + nodes[0]
for line in open(sys.argv[1]):
    print(root([bytes.fromhex(x) for x in line.split()]).hex())
)PY";
  const std::string dir = testing::TempDir();
  std::ofstream(dir + "/merkle.py") << script;
  // A fixed seed gives the same leaves on each run, so a mismatch can be repeated.
  std::mt19937_64 rng(99);
  std::ostringstream lines, want;
  // 33 leaves shrink to 17, 9, 5, 3, 2 and 1 nodes, which exercises the odd pairing on five levels
  // in a row.
  for (size_t n = 1; n <= 33; n++) {
    std::vector<std::string> leaves;
    for (size_t i = 0; i < n; i++) {
      std::string leaf(n % 5 == 0 ? 1 + rng() % 40 : 32, '\0');  // hashes, and a few odd sizes
      for (auto& ch : leaf) ch = static_cast<char>(rng());
      lines << Hex(leaf) << " ";
      leaves.push_back(std::move(leaf));
    }
    lines << "\n";
    want << Hex(BuildMerkleRoot(leaves)) << "\n";
  }
  // The temporary stream closes at the end of the statement, so the leaves are on disk before
  // Python starts.
  std::ofstream(dir + "/merkle_leaves.txt") << lines.str();
  FILE* p =
      popen(("/usr/bin/python3 " + dir + "/merkle.py " + dir + "/merkle_leaves.txt").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string got;
  char buf[256];
  while (fgets(buf, sizeof buf, p) != nullptr) got += buf;
  pclose(p);
  // If the script cannot run, got stays empty and the comparison fails.
  EXPECT_EQ(got, want.str());
}

}  // namespace merkle_test
}  // namespace utils
