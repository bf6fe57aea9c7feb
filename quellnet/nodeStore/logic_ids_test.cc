#include "quellnet/nodeStore/logic_ids.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>

#include "quellnet/nodeStore/expire_lru.h"
#include "quellnet/nodeStore/test_ids.h"

namespace quellnet::nodeStore {
namespace {

using platform::bigint::BigInt;
using testing::Num;
using testing::RandomId;

TEST(U256Test, AgreesWithGmp) {
  std::mt19937_64 rng(1);
  for (int i = 0; i < 200; i++) {
    std::string a = RandomId(rng, rng() % 33), b = RandomId(rng, rng() % 33);
    if (i % 7 == 0 && !a.empty()) a[0] = 0;  // leading zero bytes
    U256 x = U256::FromBytes(a), y = U256::FromBytes(b);
    BigInt gx = Num(a), gy = Num(b);
    auto bytes = gx.Bytes();
    EXPECT_EQ(x.Bytes(), std::string(bytes.begin(), bytes.end()));
    EXPECT_EQ((x ^ y).Bytes(), testing::Full(gx ^ gy, 0));
    EXPECT_EQ(x < y, gx < gy);
    EXPECT_EQ(x == y, gx == gy);
    EXPECT_EQ(U256::AbsDiff(x, y).FullBytes(32), testing::Full((gx - gy).Abs()));
    EXPECT_EQ(x.FullBytes(32), testing::Full(gx));
    unsigned bit = rng() % 256;
    EXPECT_EQ(x.FlipBit(bit).Bytes(), testing::Full(gx ^ BigInt::Pow2(bit), 0));
  }
  EXPECT_EQ(U256::FromBytes(std::string(40, '\x01') + std::string(32, '\x02')),
            U256::FromBytes(std::string(32, '\x02')));
}

// The brute-force answer: for each point the offered id nearest to it (the first offered among
// equal values).
std::vector<std::string> Nearest(const std::string& root, unsigned level,
                                 const std::vector<std::string>& offers) {
  std::vector<std::string> slots;
  for (unsigned i = 0; i < level; i++) {
    BigInt p = Num(root) ^ BigInt::Pow2(i);
    const std::string* best = nullptr;
    for (const std::string& o : offers) {
      if (!best || (Num(o) ^ p) < (Num(*best) ^ p)) best = &o;
    }
    slots.push_back(*best);
  }
  return slots;
}

TEST(IdsTest, SlotsHoldTheNearestWhateverTheOrder) {
  std::mt19937_64 rng(2);
  for (int round = 0; round < 20; round++) {
    std::string root = RandomId(rng);
    std::vector<std::string> offers;
    for (int i = 0; i < 12; i++) offers.push_back(RandomId(rng));
    // Ids close to the root win the low points; a short form competes as the number it is.
    std::string close = root;
    close[31] ^= 3;
    offers.push_back(close);
    std::string small(31, '\0');
    small[30] = static_cast<char>(rng() | 1);
    offers.push_back(small);
    offers.push_back(std::string(1, '\x05'));

    std::vector<std::string> want;
    for (int perm = 0; perm < 4; perm++) {
      std::shuffle(offers.begin(), offers.end(), rng);
      Ids t(root, 256);
      for (const std::string& o : offers) t.AddId(o);
      std::vector<std::string> got;
      for (unsigned i = 0; i < 256; i++) got.push_back(t.GetIndex(i));
      std::vector<std::string> nearest = Nearest(root, 256, offers);
      for (unsigned i = 0; i < 256; i++) {
        ASSERT_EQ(Num(got[i]), Num(nearest[i])) << "slot " << i;
      }
      if (perm == 0) want = got;
      EXPECT_EQ(got, want);
    }
  }
}

TEST(IdsTest, OffersAndTheirResults) {
  const std::string root(32, '\0');
  Ids t(root, 8);
  EXPECT_TRUE(t.GetIds().empty());
  // First offer: every slot.
  std::string far = std::string(31, '\0') + "\xFF";
  EXPECT_EQ(t.AddId(far), std::make_pair(true, std::vector<std::string>{}));
  EXPECT_EQ(t.GetIds(), std::vector<std::string>{far});
  // The same id again, or the same number in another byte form, changes nothing.
  EXPECT_EQ(t.AddId(far), std::make_pair(false, std::vector<std::string>{}));
  EXPECT_EQ(t.AddId(std::string("\xFF")), std::make_pair(false, std::vector<std::string>{}));
  EXPECT_EQ(t.Count(), 1);
  // 0x0F is nearer than 0xFF to the points 1 to 64; 0xFF keeps 128.
  std::string mid = std::string(31, '\0') + "\x0F";
  auto [changed, removed] = t.AddId(mid);
  EXPECT_TRUE(changed);
  EXPECT_TRUE(removed.empty());  // far keeps a slot
  for (unsigned i = 0; i < 7; i++) EXPECT_EQ(t.GetIndex(i), mid);
  EXPECT_EQ(t.GetIndex(7), far);
  EXPECT_EQ(t.Count(), 2);

  // An id that loses three slots and holds none afterwards is listed three times.
  Ids u(root, 3);
  u.AddId(std::string(1, '\x70'));
  auto [c2, lost] = u.AddId(std::string(1, '\x01'));
  EXPECT_TRUE(c2);
  EXPECT_EQ(lost, std::vector<std::string>(3, std::string(1, '\x70')));
}

TEST(IdsTest, ShortHeldIdKeepsTheSlotsItIsNearer) {
  // The held id is the 31-byte form of a number: a farther full-width offer takes nothing.
  const std::string root(32, '\0');
  Ids t(root, 256);
  const std::string held(31, '\x01');
  t.AddId(held);
  const std::string farther = std::string(1, '\x00') + std::string(30, '\x01') + "\x02";
  auto [changed, removed] = t.AddId(farther);
  // Only points whose bit makes "farther" nearer change hands: bit 0 and bit 1 regions.
  for (unsigned i = 0; i < 256; i++) {
    BigInt p = BigInt::Pow2(i);
    bool nearer = (Num(farther) ^ p) < (Num(held) ^ p);
    EXPECT_EQ(t.GetIndex(i), nearer ? farther : held) << i;
  }
  EXPECT_TRUE(changed);
  EXPECT_TRUE(removed.empty());
}

TEST(LogicNumBuiderTest, PointsAreMinimalAndFollowTheRoot) {
  auto root = std::make_shared<std::string>(std::string("\x80") + std::string(31, '\0'));
  LogicNumBuider b(root, 256);
  auto first = b.GetNodeNetworkNum();
  ASSERT_EQ(first->size(), 256u);
  EXPECT_EQ((*first)[0], std::string("\x80") + std::string(30, '\0') + "\x01");
  // Flipping the top bit leaves 0, whose minimal form is empty.
  EXPECT_EQ((*first)[255], "");
  EXPECT_EQ(b.GetNodeNetworkNum(), first);  // cached
  (*root)[0] = '\x01';
  auto second = b.GetNodeNetworkNum();
  EXPECT_NE(second, first);
  EXPECT_EQ((*second)[255], std::string("\x81") + std::string(31, '\0'));
  EXPECT_EQ((*second)[248], "");
  EXPECT_EQ((*first)[255], "");  // the list handed out stays
}

TEST(KademliaTest, OrdersByDistance) {
  Kademlia k(4);
  EXPECT_TRUE(k.Get(U256()).empty());
  for (int v : {8, 3, 5, 3}) k.Add(U256::FromUint64(v));
  EXPECT_EQ(k.Len(), 3u);
  auto got = k.Get(U256::FromUint64(4));  // distances 12, 7, 1
  EXPECT_EQ(got,
            (std::vector<U256>{U256::FromUint64(5), U256::FromUint64(3), U256::FromUint64(8)}));
  EXPECT_TRUE(k.Less(0, 1));

  IdDESC d{{U256::FromUint64(1), U256::FromUint64(9), U256::FromUint64(4)}};
  d.Sort();
  EXPECT_EQ(d.ids.front(), U256::FromUint64(9));
  AddressBytes a{{"ab", "b", "a", "abc"}};
  a.Sort();
  EXPECT_EQ(a.ids, (std::vector<std::string>{"b", "abc", "ab", "a"}));
}

std::string Python(const std::string& code) {
  std::string cmd = "/usr/bin/python3 -c '" + code + "'";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0);
  return out;
}

TEST(SplitsTest, EqualPythonIntegerArithmetic) {
  const std::pair<const std::vector<U256>*, int> cases[] = {
      {&Number_interval(), 16}, {&Number_interval06(), 6}, {&Number_quarter(), 4}};
  for (const auto& [list, n] : cases) {
    std::string want = Python("q=(2**256-1)//" + std::to_string(n) + "\nfor k in range(1," +
                              std::to_string(n) + "): print(\"%064x\" % (k*q))");
    std::string got;
    for (const U256& v : *list) {
      for (unsigned char c : v.FullBytes(32)) {
        char h[3];
        std::snprintf(h, sizeof h, "%02x", c);
        got += h;
      }
      got += "\n";
    }
    EXPECT_EQ(list->size(), static_cast<size_t>(n - 1));
    EXPECT_EQ(got, want) << n;
    EXPECT_TRUE(std::is_sorted(list->begin(), list->end()));
  }
}

TEST(CachesTest, ExpireWithTheInjectedClockOrNever) {
  ExpiringLru::Clock::time_point now{};
  auto clock = [&] { return now; };
  ExpiringLru tenSec(3, std::chrono::seconds(10), clock, false);
  ExpiringLru forever(2, ExpiringLru::kNever, clock, false);
  tenSec.Add("k", 1);
  forever.Add("k", 1);
  now += std::chrono::seconds(9);
  EXPECT_TRUE(tenSec.Get("k"));
  now += std::chrono::seconds(1);
  EXPECT_FALSE(tenSec.Get("k"));
  now += std::chrono::hours(24 * 365 * 100);
  EXPECT_TRUE(forever.Get("k"));
  forever.Add("a", 2);
  forever.Add("b", 3);  // a newer key pushes the least recently used out
  EXPECT_TRUE(forever.Get("a"));
  EXPECT_FALSE(forever.Get("k"));

  // The process caches are made on first use, hold values of any type and start empty.
  for (ExpiringLru* c : {&Expire_1_Hour_StrK_Lru(), &Expire_10_Min_StrK_Lru(),
                         &Expire_5_Min_StrK_Lru(), &Expire_1_Min_StrK_Lru(),
                         &Expire_30_Sec_StrK_Lru(), &Expire_10_Sec_StrK_Lru(), &Forever_Lru()}) {
    EXPECT_EQ(c->Len(), 0u);
    c->Add("x", std::string("y"));
    EXPECT_EQ(std::any_cast<std::string>(*c->Get("x")), "y");
  }
  EXPECT_EQ(&Forever_Lru(), &Forever_Lru());
}

}  // namespace
}  // namespace quellnet::nodeStore
