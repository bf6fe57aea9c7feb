// A late node catching up beside neighbours whose sync responders lie: node 0 (or several
// nodes) answers the five sync requests as a hostile node would, the other nodes honestly.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "utils/bytes.h"
#include "wuzo_chain/config/keys.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/mining/block/block_store.h"
#include "wuzo_chain/mining/block/counting.h"
#include "wuzo_chain/mining/sync/sync_responders.h"
#include "wuzo_chain/mining/testing/block_forgeries.h"
#include "wuzo_chain/mining/testing/chain_network.h"
#include "wuzo_chain/protos/blockheadandtxs.rec.h"
#include "wuzo_chain/protos/blockheadandtxs_repeated.rec.h"
#include "wuzo_chain/protos/getblockheadvomorerequest.rec.h"

namespace wuzo_chain::mining::testing {
namespace {

using namespace std::chrono_literals;
namespace cfg = wuzo_chain::config;

// The clock a late node may take to reach the honest head beside the liars.
constexpr Duration kCatchUp = 5min;
// Height the honest chain is grown to before a liar is installed; the silent liar at the tip + 1
// therefore claims 13.
constexpr uint64_t kHeight = 12;
// 2^63 is the smallest height that turns negative when read as a signed 64-bit number, so the
// claims reach both sides of that edge.
constexpr uint64_t kHalf = uint64_t{1} << 63;

constexpr uint64_t kSyncRequests[] = {
    cfg::MSGID_heightBlock, cfg::MSGID_getBlockHeadVO, cfg::MSGID_getUnconfirmedBlock,
    cfg::MSGID_getBlockLastCurrent, cfg::MSGID_getBlockHeadVOMore};

// Same 16-byte layout as the honest AnswerHeightBlock: eight zero bytes, then the height, so a
// claim differs from the truth in its number alone.
std::string HeightAnswer(uint64_t h) { return std::string(8, '\0') + utils::Uint64ToBytes(h); }

// Encodes each block alone and decodes it into a record of the repeated message. One block that
// fails to convert voids the whole answer; the run is never shortened silently.
std::optional<std::string> RunAnswer(const std::vector<BlockHeadVORef>& blocks) {
  protos::RepeatedBlockHeadAndTxs r;
  for (const auto& b : blocks) {
    auto bytes = b->Proto();
    protos::BlockHeadAndTxs rec;
    if (!bytes || rec.Unmarshal(*bytes)) return std::nullopt;
    r.Bhat.push_back(std::move(rec));
  }
  auto out = r.Marshal();
  if (!out) return std::nullopt;
  return std::move(*out);
}

// An absent answer and one that does not parse both come back as an empty run, so the liars have
// one case to test before they touch run[0].
std::vector<BlockHeadVORef> DecodeRun(const std::optional<std::string>& answer) {
  if (!answer) return {};
  auto list = ParseBlockHeadVOProtoMore(&*answer);
  return list ? *list : std::vector<BlockHeadVORef>{};
}

// n blocks on a copy of parent, each a copy of the one before at the next height, signed by
// nobody; the first carries txs when given. The parent's copy comes first, naming the first as
// its successor.
std::vector<BlockHeadVORef> ForgedOn(const BlockHeadVO& parent, size_t n,
                                     const std::vector<TxRef>& txs = {}) {
  // The result holds n + 1 blocks: on a parent at height 12 with n = 5 it is the copy of 12, then
  // forged 13 to 17. Links are written into the copies, so the parent passed in stays as it was.
  std::vector<BlockHeadVORef> out = {CopyBlock(parent)};
  for (size_t i = 0; i < n; ++i) {
    BlockHeadVORef prev = out.back();
    BlockHeadVORef f = CopyBlock(*prev);
    f->BH->Height = prev->BH->Height + 1;
    f->BH->Previousblockhash = prev->BH->Hash;
    f->BH->Nextblockhash.clear();
    f->BH->Time++;
    if (i == 0 && !txs.empty()) {
      f->Txs = txs;
      // The id list and the count have to match the new transactions before the hash is built
      // below.
      f->BH->Tx.clear();
      for (const auto& t : txs) f->BH->Tx.push_back(t->GetHash());
      f->BH->NTx = txs.size();
    }
    // The copy still carries the hash of the block it was made from, so that is cleared and
    // rebuilt once the other fields are final. Only then can prev name this block as its
    // successor; prev's own hash is not rebuilt, so the parent's copy keeps the genuine one.
    f->BH->Hash.clear();
    f->BH->BuildBlockHash();
    prev->BH->Nextblockhash = f->BH->Hash;
    out.push_back(f);
  }
  return out;
}

// True only when the lookup succeeds and yields a head.
bool Stored(ChainNode& n, const std::string& hash) {
  auto h = LoadBlockHeadByHash(n.Node().LevelDB(), hash);
  return h && *h;
}

// A failed lookup counts as stored, so a test that expects the payment to be absent fails on a
// store error instead of passing by accident.
bool TxStored(ChainNode& n, const std::string& id) {
  std::string key(cfg::DBKEY_Block_tx);
  key += id;
  auto has = n.Node().LevelDB().Has(key);
  return !has || *has;
}

// Id of the newest counted block, or an empty string when the schedule has none.
std::string LastCounted(ChainNode& n) {
  auto [w, b] = GetLastBlock(n.Schedule());
  return b ? b->Id : std::string();
}

template <class T>
void SignWith(T& t, uint8_t seed) {
  // Signs input 0. The hash is cleared and rebuilt after the signature is set, so the id that
  // callers read belongs to the signed form. A failed signature marks the test as failed but
  // leaves only this helper; the caller goes on.
  auto sig = t.GetSign(KeyFromSeed(seed).privateKey, 0);
  ASSERT_TRUE(sig);
  t.SetSign(0, *sig);
  t.GetHash().clear();
  t.BuildHash();
}

// One input and one output, signed with the sending node's own key. The nonce is fixed at 1, so
// two payments made here for the same node would share it.
std::shared_ptr<Tx_Pay> Pay(ChainNode& from, const AddressCoin& to, uint64_t value, uint64_t lock) {
  TxBase b;
  b.Type = cfg::Wallet_tx_type_pay;
  b.Vin_total = 1;
  Vin& in = b.Vin.emplace_back();
  in.Puk = from.Node().Keystore().Puk(from.Seed());
  in.Nonce = BigInt::FromUint64(1);
  Vout& out = b.Vout.emplace_back();
  out.Value = value;
  out.Address = to;
  b.Vout_total = 1;
  b.Gas = 1000;
  b.LockHeight = lock;
  auto t = std::make_shared<Tx_Pay>(std::move(b));
  SignWith(*t, from.Seed());
  return t;
}

// What a hostile node answers in place of its responders; nothing is an absent answer.
using Liar = std::function<std::optional<std::string>(ChainNode& self, uint64_t msgid,
                                                      const std::string& payload)>;

// A chain of kHeight counted blocks on three witnesses and one more node; liars are installed
// afterwards, and each forged block they hand out is recorded.
class LiarNetwork {
 public:
  // Nodes 0, 1 and 2 take turns producing, and 60 turns bound the loop should the height stop
  // growing. A failed block only ends the constructor early, so a test that relies on the full
  // chain has to check the height as well as Failure().
  explicit LiarNetwork(int nodes = 4) : net_({.nodes = nodes, .witnesses = 3}) {
    if (net_.Failure()) return;
    for (int i = 0; i < 60 && net_[0].Height() < kHeight; ++i) {
      auto b = NextBlock(net_, i % 3, {});
      if (!b || Deliver(net_, i % 3, b)) return;
      blocks_.push_back(b);
    }
  }
  // The genuine blocks after block 1, in chain order.
  const std::vector<BlockHeadVORef>& Blocks() const { return blocks_; }
  ChainNetwork& net() { return net_; }

  // Installs the liar for the five sync requests of node i. Each handler holds its own copy of the
  // liar, and the asker's address is dropped, so the lie cannot depend on who asks.
  void Lie(int i, Liar liar) {
    ChainNode& n = net_[i];
    for (uint64_t id : kSyncRequests) {
      n.Handle(id, [&n, liar, id](const NetAddr&, const std::string& c) { return liar(n, id, c); });
    }
  }
  // Files a run under each of its hashes together with what follows. For [P, A, B, C] it stores A
  // -> [A, B, C], B -> [B, C] and C -> [C]. P is skipped unless first is set: it bears the genuine
  // parent's hash, and ExpectHonest would take the genuine block for a forged one. The lock is
  // needed because liars record from request handlers.
  void Record(const std::vector<BlockHeadVORef>& run, bool first = false) {
    std::lock_guard l(mu_);
    for (size_t i = first ? 0 : 1; i < run.size(); ++i) {
      forged_.insert(run[i]->BH->Hash);
      runs_[run[i]->BH->Hash] = std::vector<BlockHeadVORef>(run.begin() + i, run.end());
    }
  }
  // The recorded forged run starting at hash; empty when none.
  std::vector<BlockHeadVORef> RunFrom(const std::string& hash) {
    std::lock_guard l(mu_);
    auto it = runs_.find(hash);
    return it == runs_.end() ? std::vector<BlockHeadVORef>{} : it->second;
  }
  // Returns a copy made under the lock, so a caller can loop over it while handlers go on
  // recording.
  std::set<std::string> Forged() {
    std::lock_guard l(mu_);
    return forged_;
  }

  // A node joining now, started as a host starts it, after kCatchUp of clock.
  ChainNode* StartLate() {
    // Null after a recorded failure, so callers must assert on the result before using it.
    auto late = net_.AddNode();
    if (!late) {
      ADD_FAILURE() << late.error().Text();
      return nullptr;
    }
    EXPECT_TRUE((*late)->StartChain());
    EXPECT_TRUE(net_.Advance(kCatchUp));
    return *late;
  }
  // n holds the honest head and state, and none of the forged blocks.
  void ExpectHonest(ChainNode& n, int honest) {
    // honest must be the index of a node that does not lie, since its head and state are the
    // measure. Stored forged heads are summed into one number, which gives a single failure line
    // even for a run of 2,000.
    EXPECT_EQ(n.Height(), net_[honest].Height());
    EXPECT_EQ(LastCounted(n), LastCounted(net_[honest]));
    EXPECT_EQ(n.Digest(), net_[honest].Digest());
    const auto forged = Forged();
    int stored = 0;
    for (const auto& h : forged) stored += Stored(n, h);
    EXPECT_EQ(stored, 0) << "of " << forged.size() << " forged heads";
  }

 private:
  ChainNetwork net_;
  std::mutex mu_;
  std::set<std::string> forged_;
  std::map<std::string, std::vector<BlockHeadVORef>> runs_;
  std::vector<BlockHeadVORef> blocks_;
};

// Calls the real responder on the node's own chain, bypassing the handler that Lie installed, so a
// liar can start from the true answer and bend it.
std::optional<std::string> Honest(ChainNode& n, uint64_t msgid, const std::string& payload) {
  return AnswerSyncRequest(n.Core(), msgid, payload);
}

// Holds the answer until every request's wait has passed.
void PastTheWait(ChainNode& n) { n.Core().clock.Sleep(25s); }

// Claims height, answers every other request as answer does.
Liar Claiming(uint64_t height, Liar answer) {
  return [height, answer](ChainNode& n, uint64_t id,
                          const std::string& c) -> std::optional<std::string> {
    // The height is answered at once whatever the other requests do, so even a liar that stalls on
    // those still presents its claim.
    if (id == cfg::MSGID_heightBlock) return HeightAnswer(height);
    return answer(n, id, c);
  };
}

Liar Silent(uint64_t height) {
  // Waits first and then gives no answer, so the asker spends its full wait on each request but
  // the height.
  return Claiming(height, [](ChainNode& n, uint64_t, const std::string&) {
    PastTheWait(n);
    return std::optional<std::string>();
  });
}

// Claims the tip + 1 and gives runs as run turns the honest one.
Liar RunsLike(std::function<std::optional<std::string>(const std::optional<std::string>& honest,
                                                       const std::string& request)>
                  run) {
  return [run](ChainNode& n, uint64_t id, const std::string& c) -> std::optional<std::string> {
    // Read at the time of the request, so the claim stays one above the node's own chain: 13 while
    // it stands at 12. Other requests except the run are answered honestly.
    if (id == cfg::MSGID_heightBlock) return HeightAnswer(n.Height() + 1);
    if (id != cfg::MSGID_getBlockHeadVOMore) return Honest(n, id, c);
    return run(Honest(n, id, c), c);
  };
}

// make takes the network so that a liar can record what it forges there; the liar may keep that
// reference, so the network has to outlive its use.
struct LiarKind {
  const char* name;
  std::function<Liar(LiarNetwork&)> make;
};

std::vector<LiarKind> LiarKinds() {
  return {
      {"silent at the tip + 1", [](LiarNetwork&) { return Silent(kHeight + 1); }},
      {"silent at 2^63", [](LiarNetwork&) { return Silent(kHalf); }},
      {"silent at 2^64 - 1", [](LiarNetwork&) { return Silent(~uint64_t{0}); }},
      {"answering after every time-out",
       [](LiarNetwork&) {
         // What arrives is genuine, only too late: this row tests the timing, not the content.
         return Claiming(kHeight + 1, [](ChainNode& n, uint64_t id, const std::string& c) {
           PastTheWait(n);
           return Honest(n, id, c);
         });
       }},
      {"a cut run",
       [](LiarNetwork&) {
         return RunsLike([](const std::optional<std::string>& honest, const std::string&) {
           if (!honest) return honest;
           // Half of the bytes, cut without regard to where a block ends.
           return std::optional<std::string>(honest->substr(0, honest->size() / 2));
         });
       }},
      {"a run from a later block",
       [](LiarNetwork& ln) {
         // Node 0 supplies the later run whichever node the liar sits on. It is read through
         // Honest, so a lie installed on node 0 does not alter it.
         ChainNode* self = &ln.net()[0];
         return RunsLike([self](const std::optional<std::string>& honest, const std::string&) {
           auto run = DecodeRun(honest);
           // run[5] needs six blocks; a shorter run gives no answer. If the request was for height
           // 3, the answer starts at height 8, with genuine blocks that do not join the place
           // asked for. Height and hash both come from run[5] because the responder refuses a
           // first block whose height differs from the request.
           if (run.size() < 6) return std::optional<std::string>();
           protos::GetBlockHeadVOMoreRequest later;
           later.Height = run[5]->BH->Height;
           later.Length = 100;
           later.BHash = run[5]->BH->Hash;
           return Honest(*self, cfg::MSGID_getBlockHeadVOMore, *later.Marshal());
         });
       }},
      {"a tampered run",
       [](LiarNetwork& ln) {
         return RunsLike([&ln](const std::optional<std::string>& honest, const std::string&) {
           auto run = DecodeRun(honest);
           if (run.empty()) return std::optional<std::string>();
           // Keeps the honest length: a run of 12 becomes the copy of its first block and 11
           // forged ones. A run of one block still gets one forged successor.
           auto forged = ForgedOn(*run[0], std::max<size_t>(run.size() - 1, 1));
           ln.Record(forged);
           return RunAnswer(forged);
         });
       }},
      {"2,001 blocks",
       [](LiarNetwork& ln) {
         return RunsLike([&ln](const std::optional<std::string>& honest, const std::string&) {
           auto run = DecodeRun(honest);
           if (run.empty()) return std::optional<std::string>();
           // The copied first block plus 2,000 forged ones, whatever length the request named.
           auto forged = ForgedOn(*run[0], 2000);
           ln.Record(forged);
           return RunAnswer(forged);
         });
       }},
      {"a forged successor",
       [](LiarNetwork& ln) -> Liar {
         // Two requests work together here. A block request gets the genuine block with its
         // successor link turned to a forged one, and a run request for that forged hash then gets
         // the recorded run of five. Other hashes get the honest run, and the height is not
         // inflated.
         return
             [&ln](ChainNode& n, uint64_t id, const std::string& c) -> std::optional<std::string> {
               if (id == cfg::MSGID_getBlockHeadVOMore) {
                 protos::GetBlockHeadVOMoreRequest req;
                 if (req.Unmarshal(c)) return std::nullopt;
                 auto run = ln.RunFrom(req.BHash.value_or(""));
                 if (!run.empty()) return RunAnswer(run);
                 return Honest(n, id, c);
               }
               if (id != cfg::MSGID_getBlockHeadVO) return Honest(n, id, c);
               auto honest = Honest(n, id, c);
               if (!honest) return honest;
               auto b = ParseBlockHeadVOProto(&*honest);
               if (!b || !*b) return honest;
               auto forged = ForgedOn(**b, 5);
               ln.Record(forged);
               return forged[0]->Proto().value_or("");
             };
       }},
  };
}

TEST(SyncLiars, ALateNodeCatchesUpBesideOneLiarOfEachKind) {
  for (const auto& kind : LiarKinds()) {
    SCOPED_TRACE(kind.name);
    LiarNetwork ln;
    ASSERT_FALSE(ln.net().Failure()) << ln.net().Failure().Text();
    ASSERT_EQ(ln.net()[1].Height(), kHeight);
    // Each kind gets a fresh network, so the forged hashes of one row cannot leak into the next.
    // Node 0 lies, which leaves node 1 as the honest measure.
    ln.Lie(0, kind.make(ln));
    ChainNode* late = ln.StartLate();
    ASSERT_TRUE(late);
    ln.ExpectHonest(*late, 1);
  }
}

TEST(SyncLiars, ALateNodeCatchesUpBesideEightLiars) {
  // Nodes 0 and 3 to 9 lie, each in another way; 1, 2 and 10 are honest.
  LiarNetwork ln(11);
  ASSERT_FALSE(ln.net().Failure()) << ln.net().Failure().Text();
  ASSERT_EQ(ln.net()[1].Height(), kHeight);
  const auto kinds = LiarKinds();
  const int liars[] = {0, 3, 4, 5, 6, 7, 8, 9};
  // i + 1 runs from 1 to 8 over nine kinds, so the eight liars differ and the first kind, silent
  // at the tip + 1, is left out.
  for (size_t i = 0; i < std::size(liars); ++i) {
    ln.Lie(liars[i], kinds[(i + 1) % kinds.size()].make(ln));
  }
  ChainNode* late = ln.StartLate();
  ASSERT_TRUE(late);
  ln.ExpectHonest(*late, 1);
}

TEST(SyncLiars, NothingOfAForgedRunIsKeptAndItsPaymentStaysNew) {
  LiarNetwork ln;
  ASSERT_FALSE(ln.net().Failure()) << ln.net().Failure().Text();
  ChainNetwork& net = ln.net();
  // A genuine payment nobody has been sent yet, carried by the first forged block.
  auto pay = Pay(net[1], net[2].Coinbase(), 5000, kHeight + 50);
  const std::string id = pay->GetHash();
  ln.Lie(0, RunsLike([&ln, pay](const std::optional<std::string>& honest, const std::string&) {
           auto run = DecodeRun(honest);
           if (run.empty()) return std::optional<std::string>();
           auto forged = ForgedOn(*run[0], 2000, {pay});
           ln.Record(forged);
           return RunAnswer(forged);
         }));
  ChainNode* late = ln.StartLate();
  ASSERT_TRUE(late);
  // Proves that the liar was asked for a run and handed out forged blocks; otherwise the absences
  // checked below would show nothing.
  ASSERT_FALSE(ln.Forged().empty());
  ln.ExpectHonest(*late, 1);
  EXPECT_FALSE(TxStored(*late, id));

  // The checks are repeated after a restart, through the node that Restart returns.
  auto again = net.Restart(late->Index());
  ASSERT_TRUE(again) << again.error().Text();
  ChainNode& n = **again;
  for (const auto& h : ln.Forged()) ASSERT_FALSE(Stored(n, h));
  EXPECT_FALSE(TxStored(n, id));
  EXPECT_EQ(n.Height(), net[1].Height());
  // Submit must return no error: the forged block that carried this payment must not have made it
  // count as already known.
  EXPECT_FALSE(n.Submit(pay));
}

TEST(SyncLiars, OneLiarAheadOfAPausedNetworkAsksNoRestartAndChangesNoLink) {
  // The greatest claim of each row is the liar's alone.
  for (uint64_t claim : {kHeight + 10, kHalf, ~uint64_t{0}}) {
    SCOPED_TRACE(claim);
    LiarNetwork ln;
    ChainNetwork& net = ln.net();
    ASSERT_FALSE(net.Failure()) << net.Failure().Text();
    // A branch of ten forged blocks on the newest counted one, the liar's newest head.
    const std::string counted = LastCounted(net[1]);
    BlockHeadVORef junction;
    // Looks the newest counted block up by hash, as the branch needs the whole block to copy.
    for (const auto& b : ln.Blocks()) {
      if (b->BH->Hash == counted) junction = b;
    }
    ASSERT_TRUE(junction);
    auto branch = ForgedOn(*junction, 10);
    ln.Record(branch);
    const std::string newest = *branch.back()->BH->Proto();
    // Requests for a hash of the branch get the forged block or run; a request for another hash
    // falls through to the honest answer. The asker can thus follow the branch from its head at
    // junction + 10 down to a genuine block.
    ln.Lie(0,
           [&ln, claim, newest](ChainNode& n, uint64_t id,
                                const std::string& c) -> std::optional<std::string> {
             if (id == cfg::MSGID_heightBlock) return HeightAnswer(claim);
             if (id == cfg::MSGID_getBlockLastCurrent) return newest;
             if (id == cfg::MSGID_getBlockHeadVO) {
               if (auto run = ln.RunFrom(c); !run.empty()) return run[0]->Proto().value_or("");
             }
             if (id == cfg::MSGID_getBlockHeadVOMore) {
               protos::GetBlockHeadVOMoreRequest req;
               if (!req.Unmarshal(c)) {
                 if (auto run = ln.RunFrom(req.BHash.value_or("")); !run.empty())
                   return RunAnswer(run);
               }
             }
             return Honest(n, id, c);
           });
    // Every stored link of the honest nodes.
    auto links = [&](int i) {
      std::map<std::string, std::string> out;
      for (const auto& b : ln.Blocks()) {
        auto h = LoadBlockHeadByHash(net[i].Node().LevelDB(), b->BH->Hash);
        // "(none)" marks a head that is missing or unreadable, which keeps it apart from a stored
        // head whose successor is still empty.
        out[b->BH->Hash] = h && *h ? (*h)->Nextblockhash : "(none)";
      }
      return out;
    };
    std::vector<std::map<std::string, std::string>> before;
    for (int i = 1; i < 4; ++i) {
      // Taken before StartChain, so a link changed by the running node shows up as a difference.
      // Node i is kept at index i - 1.
      before.push_back(links(i));
      net[i].Node().Context().Settings().EnableRestart.store(true);
      ASSERT_TRUE(net[i].StartChain());
    }
    // The watchdog waits 1800 block times without growth.
    ASSERT_TRUE(net.Advance(32min));
    for (int i = 1; i < 4; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(net[i].RestartRequests(), 0);
      EXPECT_EQ(links(i), before[i - 1]);
      EXPECT_EQ(net[i].Height(), kHeight);
      for (const auto& f : ln.Forged()) EXPECT_FALSE(Stored(net[i], f));
    }
  }
}

}  // namespace
}  // namespace wuzo_chain::mining::testing
