/*
 * Checks the super node table through NodeManager's public methods. The hash function is pinned
 * first, because later tests compute the expected table hashes with it. The others follow counts
 * through adds and removals, whole-list synchronization with its hashes, and the own-client map
 * together with admission through AddNode and AddNodesClient. Hashes are rebuilt by hand where a
 * test adds nodes directly and then compares them.
 */
#include <gtest/gtest.h>
#include <murmurhash.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "quellnet/nodeStore/node_manager.h"
#include "quellnet/nodeStore/test_ids.h"

namespace quellnet::nodeStore {
namespace {

// The address lets a test tell apart two records that share an id.
NodePtr Super(const AddressNet& id, std::string addr = "") {
  auto n = std::make_shared<Node>();
  n->IdInfo.Id = id;
  n->IsSuper = 1;
  n->Addr = std::move(addr);
  return n;
}

// The own id is 32 bytes of 07, which none of the fixed ids in these tests repeats.
std::unique_ptr<NodeManager> Make() {
  auto self = std::make_shared<Node>();
  self->IdInfo.Id = std::string(32, '\x07');
  return std::make_unique<NodeManager>(self, "area");
}

TEST(SuperNodesTest, MurmurHashVerificationValue) {
  // SMHasher's check: hash keys 0, 0 1, 0 1 2 ... with seeds 256 down to 1, then the hashes.
  uint8_t key[256];
  uint8_t hashes[256 * 16];
  for (int i = 0; i < 256; i++) {
    key[i] = static_cast<uint8_t>(i);
    uint64_t out[2];
    // Key i is i bytes long, so the first key is empty; each result fills its own 16 bytes of the
    // hashes array.
    lmmh_x64_128(key, i, 256 - i, out);
    std::memcpy(&hashes[i * 16], out, 16);
  }
  uint64_t final[2];
  lmmh_x64_128(hashes, sizeof hashes, 0, final);
  // The check compares only the low 32 bits of the final hash.
  EXPECT_EQ(static_cast<uint32_t>(final[0]), 0x6384BA69u);
  // Called without a seed, Murmur3First has to agree with the library at seed 0.
  EXPECT_EQ(Murmur3First(std::string_view(reinterpret_cast<const char*>(hashes), sizeof hashes)),
            final[0]);
}

TEST(SuperNodesTest, CountsAndRemovals) {
  auto m = Make();
  NodePtr n = Super(std::string(32, '\x01'));
  const std::string k = B58String(n->IdInfo.Id);
  EXPECT_EQ(m->AddSuperNode(n, "A", false, true), std::make_pair(true, true));
  EXPECT_EQ(m->AddSuperNode(n, "B", false, true), std::make_pair(false, true));
  // A repeat for the same synchronizer changes neither flag nor count, so the count below is 2 and
  // not 3.
  EXPECT_EQ(m->AddSuperNode(n, "B", false, true), std::make_pair(false, false));
  EXPECT_EQ(m->SuperNodesClientKeeperCount(k), 2);
  // B still holds the key, so the node leaves A's set but stays in the whole table until B's
  // removal.
  EXPECT_EQ(m->RemoveSuperNode(k, "A", false, true), std::make_pair(false, true));
  EXPECT_EQ(m->GetSuperNode().size(), 1u);
  EXPECT_EQ(m->RemoveSuperNode(k, "B", false, true), std::make_pair(true, true));
  EXPECT_TRUE(m->GetSuperNode().empty());
  EXPECT_EQ(m->SuperNodesClientKeeperCount(k), 0);
  // A synchronizer's set stays once made, even empty.
  EXPECT_EQ(m->SuperNodesClientKeeperInfo("A"), std::set<std::string>{});

  // A removal for a synchronizer that has no set makes none.
  EXPECT_EQ(m->RemoveSuperNode(k, "C", false, true), std::make_pair(false, false));
  EXPECT_FALSE(m->SuperNodesClientKeeperInfo("C"));
  m->RemoveSuperNodesByID("D", true);
  EXPECT_FALSE(m->SuperNodesClientKeeperInfo("D"));
  m->SyncNodesInfo({}, "E");
  EXPECT_FALSE(m->SuperNodesClientKeeperInfo("E"));
  // An empty list for a synchronizer without a set changes nothing, so SyncNodesInfo skips both
  // hash rebuilds.
  EXPECT_FALSE(m->SuperNodesClientKeeperHash("E"));
  // No hash has been rebuilt up to here, since the adds and removals above leave hashes alone.
  EXPECT_EQ(m->SuperNodesSyncHash(), 0u);

  // Slices: with the flag off, each add takes the lock itself.
  std::vector<NodePtr> two = {Super(std::string(32, '\x02')), Super(std::string(32, '\x03'))};
  EXPECT_EQ(m->AddSuperNodeSlice(two, "A", false, false), std::make_pair(true, true));
  // The second pass finds both keys in the table and in A's set, so both combined flags are false.
  EXPECT_EQ(m->AddSuperNodeSlice(two, "A", false, true), std::make_pair(false, false));
  EXPECT_EQ(m->GetSuperNode().size(), 2u);
}

TEST(SuperNodesTest, SyncAndHashes) {
  auto m = Make();
  std::mt19937_64 rng(3);
  std::vector<NodePtr> list;
  for (int i = 0; i < 6; i++) list.push_back(Super(testing::RandomId(rng)));
  // A 43-character text that sorts after the 44-character text of a greater number.
  // 58^43 - 1: "zzz...z".
  list.push_back(
      Super(testing::FromHex("0edbafda67ca37188cf28263571f03b9716879e4acc9c514ab6727ffffffffff")));
  // This is the greater number, yet its 44-character text sorts before the run of z above.
  list.push_back(Super(std::string(32, '\xFF')));
  m->SyncNodesInfo(list, "peer");
  std::set<std::string> keys;
  for (const NodePtr& n : list) keys.insert(B58String(n->IdInfo.Id));
  EXPECT_EQ(m->SuperNodesClientKeeperInfo("peer"), keys);
  std::string joined;
  for (const std::string& k : keys) joined += k;
  uint64_t want[2];
  lmmh_x64_128(joined.data(), static_cast<unsigned>(joined.size()), 0, want);
  EXPECT_EQ(m->SuperNodesClientKeeperHash("peer"), want[0]);
  // With a single synchronizer its set and the whole table hold the same keys, so the two hashes
  // are equal.
  EXPECT_EQ(m->SuperNodesSyncHash(), want[0]);

  // Again with the same list: nothing changes.
  m->SyncNodesInfo(list, "peer");
  EXPECT_EQ(m->SuperNodesClientKeeperHash("peer"), want[0]);
  EXPECT_EQ(m->SuperNodesSyncHash(), want[0]);

  // Text order, which is not the order of the numbers.
  std::vector<std::string> got;
  for (const NodePtr& n : m->GetSuperNode()) got.push_back(B58String(n->IdInfo.Id));
  EXPECT_EQ(got, std::vector<std::string>(keys.begin(), keys.end()));
  std::vector<AddressNet> byNumber;
  for (const NodePtr& n : m->GetSuperNode()) byNumber.push_back(n->IdInfo.Id);
  // The 43-character text starts with z and comes after the text of the all-FF id, although its
  // number is smaller.
  EXPECT_FALSE(std::is_sorted(byNumber.begin(), byNumber.end()));

  // Same keys, other order, other table: same hashes.
  auto other = Make();
  std::vector<NodePtr> shuffled = list;
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  for (const NodePtr& n : shuffled) other->AddSuperNode(n, "peer", false, true);
  // AddSuperNode does not touch the hashes, so both are built here before they are compared.
  other->BuildSynchronizerSuperNodesHash("peer", true);
  other->BuildAllNodesHash(true);
  EXPECT_EQ(other->SuperNodesClientKeeperHash("peer"), want[0]);
  EXPECT_EQ(other->SuperNodesSyncHash(), want[0]);

  // A shorter list drops the rest; an empty one empties the set.
  m->SyncNodesInfo({list[0]}, "peer");
  EXPECT_EQ(m->SuperNodesClientKeeperInfo("peer")->size(), 1u);
  // With one key left the joined text is that key alone, so its plain hash is the expected value.
  EXPECT_EQ(m->SuperNodesClientKeeperHash("peer"), Murmur3First(B58String(list[0]->IdInfo.Id)));
  m->SyncNodesInfo({}, "peer");
  // The set still exists but is empty, which hashes to 0.
  EXPECT_EQ(m->SuperNodesClientKeeperHash("peer"), 0u);
  EXPECT_EQ(m->SuperNodesSyncHash(), 0u);
  EXPECT_TRUE(m->GetSuperNode().empty());
}

TEST(SuperNodesTest, MineFlagAndAdmission) {
  auto m = Make();
  const std::string self = B58String(m->NodeSelf->IdInfo.Id);
  const AddressNet id(32, '\x09');
  NodePtr first = Super(id, "first"), second = Super(id, "second");
  m->AddSuperNode(first, self, true, true);
  m->AddSuperNode(second, self, true, true);
  // The second add replaced the own-client record, while the whole table kept the first one.
  EXPECT_EQ(m->SuperNodesMyClient(B58String(id)), second);
  EXPECT_EQ(m->GetSuperNode().at(0), first);
  // Another synchronizer's removal leaves the own entries alone, whatever the add said.
  m->AddSuperNode(first, "other", true, true);
  // RemoveSuperNodesByID works out the mine flag by comparing the name with the own one, so for
  // this name it leaves the own-client map alone. The key's count falls from 2 to 1 and the node
  // stays.
  m->RemoveSuperNodesByID("other", true);
  EXPECT_EQ(m->GetMyClientSuperNode().size(), 1u);
  m->RemoveSuperNodesByID(self, true);
  EXPECT_TRUE(m->GetMyClientSuperNode().empty());
  EXPECT_EQ(m->SuperNodesClientKeeperHash(self), 0u);

  // Admission adds super nodes for the own name when the switch is on; application nodes never.
  auto t = Make();
  Node app = *Super(std::string(32, '\x0A'));
  app.IsApp = true;
  Node plain = *Super(std::string(32, '\x0B'));
  t->AddNode(plain);
  EXPECT_TRUE(t->GetSuperNode().empty());
  // The switch is global, so it is turned off again right after the two calls to keep it from
  // reaching other tests.
  config::IsSuperWhiteAddress = true;
  t->AddNode(app);
  t->AddNodesClient(plain);
  config::IsSuperWhiteAddress = false;
  ASSERT_EQ(t->GetSuperNode().size(), 1u);
  EXPECT_EQ(t->GetSuperNode()[0]->IdInfo.Id, plain.IdInfo.Id);
  // The super node table and the node table share one object, not two equal copies.
  EXPECT_EQ(t->GetSuperNode()[0], t->FindNode(plain.IdInfo.Id));
  // The test calls no rebuild here, so admission itself must have refreshed both hashes.
  EXPECT_EQ(t->SuperNodesClientKeeperHash(B58String(t->NodeSelf->IdInfo.Id)),
            Murmur3First(B58String(plain.IdInfo.Id)));
  EXPECT_EQ(t->SuperNodesSyncHash(), Murmur3First(B58String(plain.IdInfo.Id)));
}

}  // namespace
}  // namespace quellnet::nodeStore
