/*
 * Checks how the sync code asks its neighbours for heights, heads and blocks, and which answer it
 * settles on. One fixture links node 0 to test nodes through a message center whose neighbour
 * waits run on a manual clock: a call is started as a clock task, the test replies or advances the
 * clock, then takes the result from a future. The other puts scripted answers in a fake overlay
 * beside a test node and calls the sync functions directly, so the choice among answers is tested
 * without sessions. Both pass their overlay and clock in a SyncContext, which must be filled
 * before the call.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>

#include "platform/clock/testing/manual_clock.h"
#include "quellnet/area.h"
#include "quellnet/engine/testing/test_log.h"
#include "quellnet/message_center/routing.h"
#include "quellnet/message_center/testing/test_host.h"
#include "utils/bytes.h"
#include "wuzo_chain/config/errors.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/mining/block/sync.h"
#include "wuzo_chain/mining/testing/test_node.h"
#include "wuzo_chain/protos/getblockheadvomorerequest.rec.h"

namespace wuzo_chain::mining {
namespace {

using namespace std::chrono_literals;
using platform::clock::testing::ManualClock;
namespace host = quellnet::message_center::testing;
namespace mc = quellnet::message_center;

// Eight zero bytes lead and the height's bytes follow; the reader has to skip the first eight.
std::string HeightAnswer(uint64_t h) { return std::string(8, '\0') + utils::Uint64ToBytes(h); }

// Answers a neighbour request on the session it came on.
void Reply(host::TestNode& self, const host::Delivery& d, const quellnet::engine::SessionPtr& s,
           std::optional<std::string> content) {
  mc::Message answer = self.NewMessage(d.m.Body->MessageId);
  answer.Head->RecvId = answer.Head->RecvSuperId = d.from;
  answer.Body->Content = std::move(content);
  // Built from the request's own create time, hash and SendRand, which ties this answer to the
  // request that is waiting for it.
  answer.BuildReplyHash(d.m.Body->CreateTime, d.m.Body->Hash, d.m.Body->SendRand);
  s->Send(mc::version_neighbor, answer.Head->Proto(), answer.Body->Proto().value_or(""),
          mc::Timeout(0));
}

// Node 0 asks, nodes 1 to n answer as scripted; its waits run on the manual clock.
class Peers : public ::testing::Test {
 protected:
  // One node more than there are peers, since node 0 is the asker; the links form a star around
  // it.
  explicit Peers(int peers = 5) : net_(peers + 1) {
    for (int i = 1; i <= peers; ++i) net_.Link(0, i);
    host::TestNode& asker = net_[0];
    mc::MessageCenter::Options o;
    o.clock = &asker.clock;
    // The wait for a neighbour's answer runs on the test's clock, apart from the asker's own, so a
    // time-out passes when the test advances clock_.
    o.neighborWaitClock = &clock_;
    // The node's own message center goes first, because the one built below takes over the same
    // engine, node manager and database.
    asker.mc.reset();
    area_.AreaName = host::kNetArea;
    area_.NodeManager = asker.nm;
    // The empty deleter makes this a borrowed pointer: the test node still owns the engine, which
    // must outlive area_.
    area_.SessionEngine =
        std::shared_ptr<quellnet::engine::Engine>(asker.engine.get(), [](auto*) {});
    area_.MessageCenter =
        std::make_shared<mc::MessageCenter>(asker.nm, *asker.engine, asker.db, host::kNetArea, o);
    net = std::make_unique<AreaPeerNet>(area_);
    ctx_.Net = net.get();
    ctx_.Clock = &clock_;
  }
  // Lets go of area_'s message center while the engine and the clock it was given still exist.
  ~Peers() override { area_.MessageCenter.reset(); }

  // Runs fn as a task of the manual clock and waits until it has returned.
  template <class F>
  auto RunOnClock(F fn) {
    using R = decltype(fn());
    // Shared because a std::promise cannot be copied, which would make the task's closure
    // move-only.
    auto done = std::make_shared<std::promise<R>>();
    auto f = done->get_future();
    clock_.Start([done, fn = std::move(fn)](std::stop_token) {
      try {
        done->set_value(fn());
      } catch (...) {
        // An exception thrown on the task comes out of the caller's get() instead of ending in the
        // clock's thread.
        done->set_exception(std::current_exception());
      }
    });
    // Handed back at once: the caller's get() does the waiting, so a test can reply or advance the
    // clock while fn still runs.
    return f;
  }

  const std::string& Id(int i) { return net_[i].id(); }

  // Members go in reverse order, so the clock is destroyed last, after the nets and the message
  // center that hold pointers to it.
  ManualClock clock_;
  host::TestNet net_;
  quellnet::Area area_;
  std::unique_ptr<AreaPeerNet> net;
  SyncContext ctx_;
};

TEST_F(Peers, HeightsOfThePeersThatAnswer) {
  // Heights 5, 3, 7, 7 and a 15-byte answer, which carries no height.
  const std::map<int, std::string> answers = {{1, HeightAnswer(5)},
                                              {2, HeightAnswer(3)},
                                              {3, HeightAnswer(7)},
                                              {4, HeightAnswer(7)},
                                              {5, std::string(15, '\x09')}};
  for (auto& [i, content] : answers) {
    // The content is captured by copy, since the handler stays on the node after the local map is
    // gone.
    net_[i].OnDelivery([content](host::TestNode& self, const host::Delivery& d,
                                 const quellnet::engine::SessionPtr& s) {
      if (d.m.Body && d.m.Body->MessageId == config::MSGID_heightBlock) Reply(self, d, s, content);
    });
  }
  std::vector<AddressNet> order;
  for (int i = 1; i <= 5; ++i) order.push_back(Id(i));
  auto got = RunOnClock([&] {
               // The test never advances the clock, so the call has to end through the five
               // answers and not through the 20 s.
               return FindRemoteCurrentHeightWithPeersAndTimeout(ctx_, order, 20s);
             }).get();
  EXPECT_EQ(got.max, 7u);
  ASSERT_EQ(got.peers.Peers.size(), 3u);  // 3 is "height low", the short answer none
  EXPECT_EQ(*got.peers.Peers[0]->Addr, Id(1));
  EXPECT_EQ(*got.peers.Peers[1]->Addr, Id(3));
  EXPECT_EQ(*got.peers.Peers[2]->Addr, Id(4));
  auto top = got.peers.Sort();
  ASSERT_EQ(top.size(), 2u);
  for (auto& p : top) EXPECT_EQ(p->CurrentHeight, 7u);
  // Sort also reorders the list itself, highest first: index 2 held node 4 with height 7 before
  // and holds node 1 with height 5 now.
  EXPECT_EQ(got.peers.Peers[2]->CurrentHeight, 5u);
}

TEST_F(Peers, AbsentBlockAnswerIsChargedElevenSecondsUnlessTheWaitWasLonger) {
  // With the logger on at a host's level, whose error line names the wait.
  quellnet::engine::testing::LogAtLeast(quellnet::engine::LevelInfo);
  // The clock moves by after before the empty answer comes, and charged is the time the speed
  // table must then show, the longer of the wait and 11 s: 2 s gives 11 s, 12 s stays 12 s.
  struct Case {
    std::chrono::seconds after, charged;
  };
  for (Case c : {Case{2s, 11s}, Case{12s, 12s}}) {
    SCOPED_TRACE(c.after.count());
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::pair<host::Delivery, quellnet::engine::SessionPtr>> pending;
    // The handler refers to this pass's locals and runs outside the test's thread, hence the lock;
    // it keeps the request so that the test can answer it later.
    net_[1].OnDelivery(
        [&](host::TestNode&, const host::Delivery& d, const quellnet::engine::SessionPtr& s) {
          std::lock_guard l(mu);
          pending.emplace(d, s);
          cv.notify_all();
        });
    auto result = RunOnClock([&] { return getBlockHeadVO(ctx_, Id(1), "hash"); });
    {
      std::unique_lock l(mu);
      // The clock may move only once the request has arrived: an advance made before the fetch
      // began would not count towards its wait.
      cv.wait(l, [&] { return pending.has_value(); });
    }
    clock_.Advance(c.after);
    Reply(net_[1], pending->first, pending->second, std::nullopt);
    auto got = result.get();
    ASSERT_FALSE(got);
    // A reply without content is reported with the same error as no reply in time.
    EXPECT_EQ(got.error(), config::ERROR_chain_sync_block_timeout);
    EXPECT_EQ(net->Speeds().Find(Id(1)), std::optional<std::chrono::nanoseconds>(c.charged));
  }
  // The scripted handler refers to locals of a finished pass, so it is replaced before the fixture
  // goes on to tear down the net.
  net_[1].OnDelivery(&host::TestNode::AnswerOrAcknowledge);
}

TEST_F(Peers, AnsweredFetchRecordsItsTime) {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::pair<host::Delivery, quellnet::engine::SessionPtr>> pending;
  net_[2].OnDelivery(
      [&](host::TestNode&, const host::Delivery& d, const quellnet::engine::SessionPtr& s) {
        std::lock_guard l(mu);
        pending.emplace(d, s);
        cv.notify_all();
      });
  auto result = RunOnClock([&] { return getBlockHeadVO(ctx_, Id(2), "hash"); });
  {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return pending.has_value(); });
  }
  EXPECT_EQ(pending->first.m.Body->Content, "hash");
  clock_.Advance(3s);
  Reply(net_[2], pending->first, pending->second, "block");
  auto got = result.get();
  ASSERT_TRUE(got);
  // Two dereferences: the first takes the value out of the result, the second the content out of
  // the optional.
  EXPECT_EQ(**got, "block");
  // A fetch that brings the block is charged its real 3 s, without the 11 s floor of an absent
  // answer.
  EXPECT_EQ(net->Speeds().Find(Id(2)), std::optional<std::chrono::nanoseconds>(3s));
  net_[2].OnDelivery(&host::TestNode::AnswerOrAcknowledge);
}

TEST_F(Peers, UnansweredRequestTimesOutOnTheClock) {
  net_[1].OnDelivery(
      [](host::TestNode&, const host::Delivery&, const quellnet::engine::SessionPtr&) {});
  auto result =
      RunOnClock([&] { return FindRemoteCurrentHeightWithPeersAndTimeout(ctx_, {Id(1)}, 5s); });
  // Nothing comes back; the wait ends only when the clock passes its time-out.
  clock_.Settle();
  // The wait must be registered before the clock moves; otherwise its 5 s would start after the
  // advance and get() would hang.
  EXPECT_EQ(clock_.Waiting(), 1u);
  clock_.Advance(5s);
  auto got = result.get();
  EXPECT_TRUE(got.peers.Peers.empty());
  EXPECT_EQ(got.max, 0u);
  net_[1].OnDelivery(&host::TestNode::AnswerOrAcknowledge);
}

// A scripted overlay for the operations that read names and lists.
class FakeNet final : public PeerNet {
 public:
  // An empty name stands for a peer without a session. The answer has to be set before the peer is
  // asked, as calling an empty std::function throws.
  struct Peer {
    std::string name;
    std::function<Result<std::optional<std::string>>(uint64_t msgid)> answer;
  };
  std::vector<AddressNet> logic, client;
  std::map<AddressNet, Peer> peers;
  // Requests in call order, noted before the answer is made, so failed ones are here too.
  std::vector<std::pair<uint64_t, AddressNet>> asked;
  quellnet::SpeedTable speeds;

  std::vector<AddressNet> GetLogicNodes() override { return logic; }
  std::vector<AddressNet> GetNodesClient() override { return client; }
  std::string SessionName(const AddressNet& p) override { return peers[p].name; }
  // Content and time-out are ignored: the script sees the message id alone and answers at once.
  Result<std::optional<std::string>> SendNeighborMsgWaitRequest(uint64_t msgid, const AddressNet& p,
                                                                const std::optional<std::string>&,
                                                                Duration) override {
    asked.emplace_back(msgid, p);
    return peers[p].answer(msgid);
  }
  quellnet::SpeedTable& Speeds() override { return speeds; }
};

// The start hash tells copies of one block apart; the next hash is no part of the block hash.
std::string Bundle(uint64_t height, const std::string& next, const std::string& start = "") {
  BlockHeadVO vo;
  vo.StaretBlockHash = start;
  vo.BH = std::make_shared<BlockHead>();
  vo.BH->Height = height;
  vo.BH->Nextblockhash = next;
  vo.BH->BuildBlockHash();
  return vo.Proto().value();
}

// The hash that a Bundle of the same height carries, whatever its next or start hash, since the
// height is the one hashed field the two set.
std::string HashOf(uint64_t height) {
  BlockHead h;
  h.Height = height;
  h.BuildBlockHash();
  return h.Hash;
}

class Scripted : public ::testing::Test {
 protected:
  // In SetUp and not in a constructor, because ASSERT_TRUE returns from the function it stands in.
  void SetUp() override {
    auto n = testing::TestNode::Make(clock_, clock_);
    ASSERT_TRUE(n);
    node_ = std::move(*n);
    ctx_.Net = &net_;
    ctx_.Clock = &clock_;
    ctx_.State = &node_->State();
    ctx_.LevelDB = &node_->LevelDB();
    ctx_.Settings = &node_->Context().Settings();
  }
  static std::function<Result<std::optional<std::string>>(uint64_t)> Says(std::string s) {
    return [s](uint64_t) -> Result<std::optional<std::string>> { return s; };
  }

  ManualClock clock_;
  std::unique_ptr<testing::TestNode> node_;
  FakeNet net_;
  SyncContext ctx_;
};

TEST_F(Scripted, FindBlockHeightTakesTheHeightMostNamesReport) {
  Chain& chain = node_->LongChain();
  chain.SetCurrentBlock(100, "h");
  // Two named sessions report 120, then one node without a session 130, and one below the
  // counted height, which takes no part.
  std::vector<uint64_t> seen;
  // Notes the chain's highest block at the moment of the request, before this peer's own answer
  // can change it.
  auto watch = [&](uint64_t h) {
    return [&, h](uint64_t) -> Result<std::optional<std::string>> {
      seen.push_back(chain.HighestBlock.load());
      return HeightAnswer(h);
    };
  };
  net_.logic = {"a", "b", "c", "d"};
  net_.peers["a"] = {"sa", watch(120)};
  net_.peers["b"] = {"sb", watch(120)};
  net_.peers["c"] = {"", watch(130)};
  net_.peers["d"] = {"", watch(90)};
  net_.client = {"e"};
  FindBlockHeight(ctx_);
  // The height rises while the peers are still being asked: a sees 0, b and c see the 120 reported
  // by then, and d sees c's 130.
  EXPECT_EQ(seen, (std::vector<uint64_t>{0, 120, 120, 130}));
  // The final choice takes the 130 back: two reports of 120 outweigh one of 130. The same height
  // is stored in the database below.
  EXPECT_EQ(chain.HighestBlock.load(), 120u);
  EXPECT_EQ(db::GetHighstBlock(node_->LevelDB()), 120u);
  for (auto& [_, p] : net_.asked) EXPECT_NE(p, "e");  // client nodes are not asked
}

TEST_F(Scripted, BlockFetchPrefersACopyThatKnowsItsSuccessor) {
  net_.logic = {"a"};
  net_.client = {"b", "c"};
  net_.peers["a"] = {"", Says(Bundle(7, ""))};
  net_.peers["b"] = {"", Says(Bundle(7, "next"))};
  net_.peers["c"] = {"", Says(Bundle(7, "other"))};
  PeerBlockInfoDESC none;
  const std::string seven = HashOf(7);
  // With an empty peer list the overlay's own lists are used, the logic nodes before the clients.
  auto got = FindBlockForNeighbor(ctx_, seven, none);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->BH->Nextblockhash, "next");
  // Node a's copy names no successor, so b is asked; b's does, so the search ends and c is left
  // out.
  EXPECT_EQ(net_.asked.size(), 2u);

  // Only copies without a successor: the last one; nobody: the last error.
  net_.peers["b"] = {"", Says(Bundle(7, "", "copy of b"))};
  net_.peers["c"] = {"", [](uint64_t) -> Result<std::optional<std::string>> {
                       return platform::error::Fail(config::ERROR_chain_sync_block_timeout);
                     }};
  got = FindBlockForNeighbor(ctx_, seven, none);
  ASSERT_TRUE(got && *got);
  // The failure of c, asked last, does not displace the copy already found at b.
  EXPECT_EQ((*got)->StaretBlockHash, "copy of b");
  net_.logic = {};
  net_.client = {"c"};
  got = FindBlockForNeighbor(ctx_, seven, none);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), config::ERROR_chain_sync_block_timeout);

  // A block under another hash than the one asked for is no answer.
  net_.client = {"b"};
  // This copy names a successor, which would end the search if its hash were not that of height 8.
  net_.peers["b"] = {"", Says(Bundle(8, "next"))};
  got = FindBlockForNeighbor(ctx_, seven, none);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), ErrSyncWrongBlock);
}

TEST_F(Scripted, RequestsToTheHighestPeers) {
  PeerBlockInfoDESC peers;
  for (auto [a, h] : {std::pair<std::string, uint64_t>{"a", 7}, {"b", 9}, {"c", 9}}) {
    peers.Peers.push_back(
        std::make_shared<PeerBlockInfo>(PeerBlockInfo{std::make_shared<AddressNet>(a), h}));
  }
  // The batch of the last peer whose batch ends at its tip.
  auto batch = [&](uint64_t h, const std::string& start) {
    // One entry: the lead byte, the length, then the bundle. The length goes out seven bits a
    // byte, low bits first, with 0x80 set while more follow; a length of 200 becomes c8 01.
    std::string one = Bundle(h, "", start), out = "\x0a";
    for (size_t n = one.size();; n >>= 7) {
      if (n < 0x80) {
        out.push_back(static_cast<char>(n));
        break;
      }
      out.push_back(static_cast<char>((n & 0x7f) | 0x80));
    }
    return out + one;
  };
  net_.peers["b"] = {"", Says(batch(9, "b"))};
  net_.peers["c"] = {"", Says(batch(9, "c"))};
  // The recorded times set the order among the peers at height 9: c with 1 s comes before b with 2
  // s.
  net_.speeds.Record("b", 2s);
  net_.speeds.Record("c", 1s);
  protos::GetBlockHeadVOMoreRequest req;
  req.Height = 9;
  req.Length = 100;
  req.BHash = HashOf(9);
  auto more = FindBlockForNeighborMore(ctx_, *req.Marshal(), peers);
  ASSERT_TRUE(more);
  ASSERT_EQ(more->size(), 1u);
  EXPECT_EQ((*more)[0]->StaretBlockHash, "b");  // c was asked first, being faster
  // A batch that does not begin with the block asked for is no answer.
  req.Height = 10;
  more = FindBlockForNeighborMore(ctx_, *req.Marshal(), peers);
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error(), ErrSyncWrongBlock);
  // At height 7, a is below the highest peers; it has no script either, so asking it would throw.
  for (auto& [_, p] : net_.asked) EXPECT_NE(p, "a");

  // The unconfirmed blocks are asked for but never read.
  net_.asked.clear();
  auto unconfirmed = GetUnconfirmedBlockForNeighbor(ctx_, 5, peers);
  ASSERT_TRUE(unconfirmed);
  EXPECT_TRUE(unconfirmed->empty());
  // One request is enough here, though two peers share the highest height.
  ASSERT_EQ(net_.asked.size(), 1u);
  EXPECT_EQ(net_.asked[0].first, config::MSGID_getUnconfirmedBlock);

  // The newest head: the first that decodes.
  BlockHead head;
  head.Height = 9;
  head.BuildBlockHash();
  // The faster c is asked first and its bytes do not decode, so the search must go on to b.
  net_.peers["c"] = {"", Says("not a head \xff\xff")};
  net_.peers["b"] = {"", Says(head.Proto().value())};
  auto last = FindLastBlockForNeighbor(ctx_, peers);
  ASSERT_TRUE(last && *last);
  EXPECT_EQ((*last)->Height, 9u);

  // Nobody answering: neither a head nor an error; no peer: no heights.
  net_.peers["b"] = {"", Says("")};
  net_.peers["c"] = {"", Says("")};
  last = FindLastBlockForNeighbor(ctx_, peers);
  ASSERT_TRUE(last);
  // An empty answer counts as none: the result is a success holding a null head, so a caller must
  // check both.
  EXPECT_EQ(*last, nullptr);
  // This test leaves the overlay's node lists empty, so there is nobody to ask and the highest
  // height stays 0.
  auto heights = FindRemoteCurrentHeightWithTimeout(ctx_, 1s);
  EXPECT_TRUE(heights.peers.Peers.empty());
  EXPECT_EQ(heights.max, 0u);
}

}  // namespace
}  // namespace wuzo_chain::mining
