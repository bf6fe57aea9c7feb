/*
 * Builds this node's block for its slot, collects co-signatures for it and hands it to the import,
 * and extends the witness schedule after its last slot. The schedule's hooks post jobs to one
 * queue, which a single worker task empties in order through BuildBlock and BuildGroupAfter. Both
 * change the chain under the work mode lock. While BuildBlock waits for co-signers it lends that
 * lock to readers, and on success it passes the locked mutex on to the import. Answers reach the
 * waiting builder through a SignAnswers queue shared with the request tasks.
 */
#include "wuzo_chain/mining/consensus/production.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <stop_token>

#include "record/runtime/record.h"
#include "utils/bytes.h"
#include "wuzo_chain/config/errors.h"
#include "wuzo_chain/config/keys.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/db/leveldb/leveldb.h"
#include "wuzo_chain/mining/accounting/reward.h"
#include "wuzo_chain/mining/block/block_store.h"
#include "wuzo_chain/mining/block/chain.h"
#include "wuzo_chain/mining/block/counting.h"
#include "wuzo_chain/mining/block/import.h"
#include "wuzo_chain/mining/block/node_state.h"
#include "wuzo_chain/mining/block/round_reward.h"
#include "wuzo_chain/mining/block/sync.h"
#include "wuzo_chain/mining/state/log.h"
#include "wuzo_chain/protos/blocksign.rec.h"

namespace wuzo_chain::mining {

// Also the answer when the producer has no chain, the keystore has no coinbase or the slot has no
// address.
const Error ErrNotOwnSlot = Error::New("slot of another witness or chain not synchronised");
const Error ErrBuildTooLate = Error::New("slot passed more than two block times ago");
const Error ErrNoPreviousBlock = Error::New("no previous block for the slot");
const Error ErrNoRewardTx = Error::New("no reward transaction for the round");
// Covers both signings of a head: the one before the co-signers are asked and the one over their
// signatures.
const Error ErrBuildSignFailed = Error::New("block head not signed");
const Error ErrHashCollisions = Error::New("Block out failed, all hash have collisions");
const Error ErrSelfSignRefused = Error::New("own block refused by the signing check");

namespace {

namespace cfg = wuzo_chain::config;
using platform::clock::Duration;

constexpr Duration kLockPoll = std::chrono::milliseconds(20);
constexpr int kRewardAttempts = 10000;

std::string HexProduction(std::string_view b) { return utils::Hex(b); }

// now - slot time > 2 block times.
bool TooLate(Duration now, int64_t slotTime, int64_t blockTime) {
  // The clock and blockTime are in nanoseconds, slotTime in seconds. With one-second blocks and a
  // slot at 100, a time of exactly 102 is still accepted and anything later is not.
  return now - std::chrono::seconds(slotTime) > Duration(2 * blockTime);
}

}  // namespace

// Answers of the co-signing requests; the collector waits for them on the node's clock.
class SignAnswers {
 public:
  // Runs on the request tasks' threads. An empty answer is queued too, so that the collector can
  // count a request that ended without a reply.
  void Put(std::optional<std::string> a) {
    std::lock_guard lock(mu_);
    q_.push_back(std::move(a));
    wake_.request_stop();
  }
  // Ends Take at once, now and from now on.
  void Stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    wake_.request_stop();
  }
  // The next answer; none when nothing came within d, or once stopped.
  std::optional<std::optional<std::string>> Take(platform::clock::Clock& clock, Duration d) {
    // The outer optional tells whether anything came, the inner one whether that request got a
    // reply. Once stopped, answers still queued are not handed out.
    for (;;) {
      std::stop_token st;
      {
        std::lock_guard lock(mu_);
        if (stopped_) return std::nullopt;
        if (!q_.empty()) {
          auto a = std::move(q_.front());
          q_.pop_front();
          return a;
        }
        // A stop source stays triggered once used, so a spent one is replaced before waiting;
        // otherwise the wait would end at once. This happens under the mutex with the queue seen
        // empty, so a Put after the unlock triggers the very token that is waited on.
        if (wake_.stop_requested()) wake_ = std::stop_source();
        st = wake_.get_token();
      }
      // True means the time ran out. The queue is checked once more, since an answer may have come
      // in at the last moment; if so the loop goes round and takes it.
      if (clock.WaitFor(d, st)) {
        std::lock_guard lock(mu_);
        if (q_.empty()) return std::nullopt;
      }
    }
  }

 private:
  std::mutex mu_;
  std::deque<std::optional<std::string>> q_;
  std::stop_source wake_;
  bool stopped_ = false;
};

// Polls instead of blocking in the mutex, so the waiting passes on the node's clock. There is no
// time limit: it returns with the lock held, and the caller must adopt or unlock it.
void LockOnClock(std::shared_mutex& m, platform::clock::Clock& clock) {
  while (!m.try_lock()) clock.WaitFor(kLockPoll, std::stop_token());
}

// Gives back what HoldForRead took: the shared lock itself, or one place in the reader count of a
// lent lock. The last lent reader wakes Reclaim. An empty hold gives back nothing.
ReadHold::~ReadHold() {
  if (!l_) return;
  if (!lent_) {
    l_->lock.unlock_shared();
    return;
  }
  std::lock_guard g(l_->lentMu);
  if (--l_->readers == 0) l_->lentCv.notify_all();
}

// Tries the shared lock first, then a lent one, and returns an empty hold when neither is had in
// time. The time is counted in polls of 20 ms after a first try at 0, so a limit of 50 ms means
// tries at 0, 20, 40 and 60.
ReadHold HoldForRead(WorkModeLock& l, platform::clock::Clock& clock, Duration within) {
  for (Duration waited(0);; waited += kLockPoll) {
    if (l.lock.try_lock_shared()) return ReadHold(&l, false);
    {
      std::lock_guard g(l.lentMu);
      // The check and the count share one critical section, so Reclaim cannot slip in between and
      // miss this reader.
      if (l.lent) {
        ++l.readers;
        return ReadHold(&l, true);
      }
    }
    if (waited >= within) return ReadHold();
    clock.WaitFor(kLockPoll, std::stop_token());
  }
}

// For the holder of the exclusive lock, which stays locked: readers get in through the count,
// while try_lock and try_lock_shared go on failing.
void Lend(WorkModeLock& l) {
  std::lock_guard g(l.lentMu);
  l.lent = true;
}

// Clearing the flag first keeps new readers out, then the wait lets those inside leave. Afterwards
// the holder has the chain to itself again and may change it.
void Reclaim(WorkModeLock& l) {
  std::unique_lock g(l.lentMu);
  l.lent = false;
  // Readers only check and sign: they leave without waiting on anything.
  l.lentCv.wait(g, [&] { return l.readers == 0; });
}

// Decides whether a block may be signed for its slot. It changes nothing: the slot must exist and
// be unsigned, the height must be above the current block, and the block must follow directly on
// one that the schedule already holds.
bool CheckBlockSign(ChainCore& c, const BlockHeadVO& bhvo) {
  const BlockHead& h = *bhvo.BH;
  auto [slot, beyond] = FindWitnessForBlockOnly(c.wc, bhvo);
  if (!slot) {
    LogInfo("CheckSign 找不到这个见证人 %d %d", h.GroupHeight, h.Height);
    return false;
  }
  if (slot->SignExist) {
    LogInfo("CheckSign 已经签过名了 %d %d", h.GroupHeight, h.Height);
    return false;
  }
  if (h.Height <= c.chain.GetCurrentBlock()) {
    LogInfo("CheckSign 高度太小 %d %d", h.GroupHeight, h.Height);
    return false;
  }
  Witness* pre = FindPreWitnessForBlock(c.wc, h.Previousblockhash);
  if (!pre || !pre->Block) {
    LogInfo("CheckSign 查找前置区块失败 %d %d", h.GroupHeight, h.Height);
    return false;
  }
  // On a previous block of height 10, 11 is the one height accepted.
  if (h.Height != pre->Block->Height + 1) {
    LogInfo("CheckSign 高度不连续 %d %d", h.GroupHeight, h.Height);
    return false;
  }
  // A block after one of its own group: no other slot of the group may hold its height.
  if (pre->Group && pre->Group == slot->Group) {
    // Say slots one and two of a group hold heights 11 and 12. A block for slot three built on 11
    // would also have height 12 and is refused. When the previous block lies in another group this
    // check does not apply.
    for (auto& s : slot->Group->Witness) {
      if (s->Block && s->Block->Height == h.Height) {
        LogInfo("CheckSign 相同组内不能有相同高度的区块 %d %d", h.GroupHeight, h.Height);
        return false;
      }
    }
  }
  return true;
}

// Ends a hold that no lock object owns any more, as after BuildBlock has released its unique_lock.
// It must be called once, by the thread that locked the mutex.
void BackLock(WorkModeLock& l) { l.lock.unlock(); }

// Builds the signed reward transaction for round g. The merged outputs go into the transaction,
// while the labelled ones are returned beside it for the caller to store. A null transaction means
// failure, whatever the second value holds.
std::pair<std::shared_ptr<Tx_reward>, std::vector<Vout>> CountRewardToWitnessGroup(
    ChainCore& c, keystore::adapter::KeystoreInterface& ks, std::string_view password,
    WitnessBigGroup& g, uint64_t height, const Block& prev) {
  auto total = CalculateBlockRewardAndWitnesses(c, g, prev);
  if (!total) return {};
  auto [outs, labelled] = BuildRewardVoutsV3(c, g, *total, prev.Id);
  auto merged = MergeVouts(outs);
  if (!merged) return {};
  auto cb = ks.GetCoinbase();
  if (!cb) return {};
  auto [unused, prk, err] = ks.GetKeyByPuk(cb->Puk, password);
  if (err) {
    LogError("build reward error:%s", err.Text());
    return {};
  }
  // The lock height is the part that varies: each attempt adds one to it, so a hash already in the
  // store is followed by a different one. The first attempt uses the block's own height.
  for (int i = 0; i < kRewardAttempts; ++i) {
    TxBase b;
    b.Type = cfg::Wallet_tx_type_mining;
    b.Vin_total = 1;
    b.Vin.emplace_back().Puk = std::string(cb->Puk.begin(), cb->Puk.end());
    b.Vout = *merged;
    b.Vout_total = b.Vout.size();
    b.LockHeight = height + static_cast<uint64_t>(i);
    auto tx = std::make_shared<Tx_reward>(std::move(b));
    tx->AllReward = total->total;
    auto sig = tx->GetSign(prk, 0);
    if (!sig) {
      LogError("build reward error:%s", "signature");
      return {};
    }
    tx->SetSign(0, *sig);
    // The hash is built after the signature is set, and it is this final hash that is looked up in
    // the store.
    tx->GetHash().clear();
    tx->BuildHash();
    std::string key(cfg::DBKEY_Block_tx);
    key += tx->GetHash();
    // A store error counts as not held.
    auto held = c.env.LevelDB ? c.env.LevelDB->CheckHashExist(key) : Result<bool>(false);
    if (!held || !*held) return {tx, std::move(labelled)};
  }
  return {nullptr, std::move(labelled)};
}

Producer::Producer(ProductionContext ctx) : ctx_(std::move(ctx)) {}

void Producer::Install(ScheduleContext& sc) {
  // The hooks capture this producer by pointer, so it must outlive their use by the schedule.
  sc.SyncBuildBlock = [this](const WitnessRef& w, Duration d) { SyncBuildBlock(w, d); };
  sc.SupplementBuildGroup = [this](const WitnessRef& w, Duration d) { SupplementBuildGroup(w, d); };
}

void Producer::SyncBuildBlock(const WitnessRef& w, Duration /*delay*/) { Post({true, w}); }

void Producer::SupplementBuildGroup(const WitnessRef& w, Duration /*delay*/) { Post({false, w}); }

// Queues a job and starts the worker if none is running. Without a task runner the job is dropped.
void Producer::Post(Job j) {
  std::lock_guard l(jobsMu_);
  if (!ctx_.Tasks) return;
  jobs_.push_back(std::move(j));
  if (working_) return;
  // The timer fires on the clock's thread; the work waits for answers on that clock.
  working_ = ctx_.Tasks->Start([this](std::stop_token) { Work(); });
  // With no worker to run them, the jobs are dropped and not left for a later Post to run long
  // after their slots.
  if (!working_) jobs_.clear();
}

void Producer::Work() {
  for (;;) {
    Job j;
    {
      std::lock_guard l(jobsMu_);
      // Finding the queue empty and clearing working_ happen under one lock. A Post therefore
      // either adds its job before this check or sees working_ false and starts a new worker.
      if (jobs_.empty()) {
        working_ = false;
        return;
      }
      j = std::move(jobs_.front());
      jobs_.pop_front();
    }
    if (!j.build) {
      (void)BuildGroupAfter(*j.w);
      continue;
    }
    Error err = BuildBlock(*j.w);
    if (ctx_.Built) ctx_.Built(*j.w, err);
  }
}

// The order matters: the slot checks come before the lock, and the contents, the head and the
// signatures before the import. Up to the hand-over, an early return releases the lock through the
// unique_lock.
Error Producer::BuildBlock(Witness& w) {
  if (!ctx_.Core) return ErrNotOwnSlot;
  ChainCore& c = *ctx_.Core;
  auto cb = ctx_.Keystore->GetCoinbase();
  if (!w.Addr || !cb || !(cb->Addr == *w.Addr) || !c.chain.SyncBlockFinish.load()) {
    return ErrNotOwnSlot;
  }
  const int64_t blockTime = c.wc.Context().BlockTime;
  const uint64_t groupHeight = w.Group ? w.Group->Height : 0;
  if (TooLate(c.clock.Now(), w.CreateBlockTime, blockTime)) {
    LogInfo("出块时间太晚了group:%d", groupHeight);
    return ErrBuildTooLate;
  }
  WorkModeLock& wml = c.state.workModeLockStatic;
  LockOnClock(wml.lock, c.clock);
  std::unique_lock lock(wml.lock, std::adopt_lock);
  // Taken after the lock is held, so the logged duration leaves out the wait for it.
  const Duration start = c.clock.Now();

  auto [prev, pending] = w.FindUnconfirmedBlock();
  if (!prev) return ErrNoPreviousBlock;
  const uint64_t height = prev->Height + 1;
  LogInfo("=== build block === group:%d height:%d", groupHeight, height);

  std::vector<TxRef> txs;
  std::vector<Vout> labelled;
  bool rewarded = false;
  WitnessBigGroup* prevRound = prev->Witness ? prev->Witness->WitnessBigGroup.get() : nullptr;
  // Rounds are compared by identity. The first block on top of another round pays that round's
  // reward; a block inside the same round carries none.
  if (prevRound != w.WitnessBigGroup.get()) {
    if (!prevRound) return ErrNoRewardTx;
    auto [reward, copy] =
        CountRewardToWitnessGroup(c, *ctx_.Keystore, ctx_.Password, *prevRound, height, *prev);
    if (!reward) return ErrNoRewardTx;
    txs.push_back(reward);
    labelled = std::move(copy);
    rewarded = true;
  }
  TxRef reward = rewarded ? txs.front() : nullptr;
  // The candidates go as the import will check them, after the uncounted blocks before; the
  // matches those blocks carry are left out, since a chain carries each match once.
  BlockTxFilter filter(c, height, pending);
  // Swap orders fit the caps every importer holds a block to.
  SwapRoom room{filter.CarriedSwapKeys(), height, cfg::Block_size_max, cfg::BLOCK_TOTAL_GAS};
  if (reward) {
    // The subtraction is capped because the room is unsigned: a reward larger than what is left
    // gives 0 and does not wrap to a huge value.
    room.bytes -= std::min<uint64_t>(room.bytes, reward->Serialize().size());
    room.gas -= std::min<uint64_t>(room.gas, reward->GetGasUsed());
  }
  SwapTxPack swaps = c.state.oBook->SwapTxPackage(room);
  if (!swaps.Txs.empty() && !swaps.TxIds.empty()) {
    txs.insert(txs.end(), swaps.Txs.begin(), swaps.Txs.end());
  } else {
    // Half a package is discarded whole, since swaps.Txs is also passed to Package below.
    swaps = {};
  }
  // The filter must know the reward and the swap orders before it judges the other candidates,
  // because those come earlier in the block.
  for (const TxRef& t : txs) filter.Ahead(t);
  if (c.chain.TransactionManager) {
    std::vector<UnconfirmedBlock> blocks;
    blocks.reserve(pending.size());
    for (const Block& b : pending) {
      // Loads a pending block's transactions on demand. The lambda refers to the block and the
      // chain, so it must not be used after this call to BuildBlock ends.
      blocks.push_back({b.isCount.load(), [&c, &b]() -> Result<std::vector<TxRef>> {
                          auto loaded = BlockLoadTxs(c.env, c.state, b);
                          if (!loaded) return platform::error::Fail(loaded.error());
                          return std::move(loaded->second);
                        }});
    }
    PackageResult packed = c.chain.TransactionManager->Package(reward, swaps.Txs, height, blocks,
                                                               w.CreateBlockTime, &filter);
    txs.insert(txs.end(), packed.txs.begin(), packed.txs.end());
  }

  auto head = std::make_shared<BlockHead>();
  head->Height = height;
  head->GroupHeight = groupHeight;
  head->Previousblockhash = prev->Id;
  head->NTx = txs.size();
  for (auto& t : txs) head->Tx.push_back(t->GetHash());
  head->Witness = cb->Addr;
  head->BuildMerkleRoot();
  const int64_t now = c.clock.UnixSeconds();
  // Rounded up to whole seconds: a block time of 1.5 s gives 2, hence 2 * 2 - 1 = 3 attempts with
  // times now, now + 1 and now + 2. That keeps the head's time less than two block times ahead.
  const int64_t seconds = (blockTime + cfg::kSecond - 1) / cfg::kSecond;
  const int64_t attempts = std::max<int64_t>(1, 2 * seconds - 1);
  bool free = false;
  // Each attempt moves the time on by a second, so the head has to be signed again and then hashed
  // again.
  for (int64_t i = 0; i < attempts && !free; ++i) {
    head->Time = now + i;
    head->Hash.clear();
    if (auto err = head->BuildSign(cb->Addr, *ctx_.Keystore, ctx_.Password)) {
      LogWarn("build block sign failed: %s", err.Text());
      return ErrBuildSignFailed;
    }
    head->BuildBlockHash();
    auto held = c.env.LevelDB ? head->CheckHashExist(*c.env.LevelDB) : Result<bool>(false);
    // A store error counts as taken here, unlike for the reward transaction: without a clear
    // answer the head is not used.
    free = held && !*held;
  }
  if (!free) {
    LogInfo("Block out failed, all hash have collisions");
    return ErrHashCollisions;
  }
  // Tests the head's own time, which includes the wait for the lock and the seconds added by
  // collisions.
  if (TooLate(std::chrono::seconds(head->Time), w.CreateBlockTime, blockTime)) {
    LogInfo("出块时间太晚了group:%d height:%d", groupHeight, height);
    return ErrBuildTooLate;
  }

  auto bhvo = std::make_shared<BlockHeadVO>();
  bhvo->FromBroadcast = true;
  bhvo->StaretBlockHash = ctx_.StartBlockHash;
  bhvo->BH = head;
  bhvo->Txs = std::move(txs);
  if (!CheckBlockSign(c, *bhvo)) {
    LogInfo("自己出块，自己签名失败");
    return ErrSelfSignRefused;
  }
  std::vector<WitnessRef> witnesses;
  // Without a round the list stays empty, and the signature count then asks for none but the
  // node's own.
  if (w.WitnessBigGroup) witnesses = w.WitnessBigGroup->Witnesses;
  // Waiting for answers changes nothing of the chain: the node's own co-signer may read it
  // meanwhile, so that two producers waiting for each other still answer each other.
  Lend(wml);
  // The result is kept until the lock is reclaimed. Returning straight away on an error would
  // leave readers admitted after this producer has let go.
  Error signErr = WitnessSignMulticastBlock(*bhvo, witnesses);
  Reclaim(wml);
  if (auto err = signErr) {
    LogWarn("先请求其他见证人签名 failed, block is illegal group:%d block:%d", groupHeight, height);
    return err;
  }
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(c.clock.Now() - start);
  LogInfo("+++ build block Success hash:%s group:%d height:%d preHash:%s %dms",
          HexProduction(head->Hash), groupHeight, height, HexProduction(head->Previousblockhash),
          took.count());
  // Stored under the final hash. The signing round rehashes the head, so doing this earlier would
  // file the outputs under a hash the block no longer has.
  if (rewarded && c.state.witAndRoleRewardSet) {
    c.state.witAndRoleRewardSet->Store(head->Hash, std::move(labelled));
  }
  lock.release();  // the import releases it
  return UniformityMulticastBlock(bhvo);
}

// Returns true when the schedule was extended, false when w is not its last slot or the chain is
// not ready for it.
bool Producer::BuildGroupAfter(Witness& w) {
  if (!ctx_.Core) return false;
  ChainCore& c = *ctx_.Core;
  WorkModeLock& wml = c.state.workModeLockStatic;
  // Most slots are not the schedule's last: they leave without the lock.
  auto isLast = [&] {
    WitnessSmallGroup* last = c.wc.LastGroup();
    return last && w.Group == last && !last->Witness.empty() && last->Witness.back().get() == &w;
  };
  {
    ReadHold held = HoldForRead(wml, c.clock, Duration::max());
    if (!held || !isLast()) return false;
  }
  if (!c.chain.SyncBlockFinish.load()) {
    LogWarn("chain is not SyncBlockFinish");
    return false;
  }
  LockOnClock(wml.lock, c.clock);
  std::unique_lock lock(wml.lock, std::adopt_lock);
  // Checked again, because the schedule may have grown between dropping the read hold and getting
  // the exclusive lock.
  if (!isLast()) return false;
  uint64_t remote = 0;
  if (ctx_.Sync && ctx_.Sync->Net) {
    remote = FindRemoteCurrentHeightWithPeersAndTimeout(*ctx_.Sync, ctx_.Sync->Net->GetLogicNodes(),
                                                        std::chrono::seconds(1))
                 .max;
  }
  uint64_t current = c.chain.GetCurrentBlock();
  // The signed cast handles a remote height below the local one: 0 against 100 gives -100 and
  // building goes on. A lead of 3 blocks is tolerated, a lead of 4 stops it.
  if (static_cast<int64_t>(remote - current) >= 4) {
    LogWarn("节点导入区块滞后,停止构建新组/定时任务:%d,%d", remote, current);
    return false;
  }
  auto [prev, pending] = w.FindUnconfirmedBlock();
  if (prev && prev->Witness && prev->Witness->Group) {
    WitnessSmallGroup* g = prev->Witness->Group;
    // The group of the previous block is settled on that block and counted before new groups are
    // added behind it.
    g->BuildGroup(&prev->Id);
    CountBlock(c, *g);
  }
  c.wc.AdditionalWitnessBackup();
  c.wc.BuildWitnessGroupSupplemental();
  (void)c.wc.BuildMiningTime();
  return true;
}

Error Producer::WitnessSignMulticastBlock(BlockHeadVO& bhvo,
                                          const std::vector<WitnessRef>& witnesses) {
  // The request is encoded before any co-signature is added, so the peers receive the head as it
  // was first signed.
  auto bs = bhvo.Proto();
  if (!bs) return bs.error();
  BlockHead& h = *bhvo.BH;
  if (auto err = UniformityBroadcastsSign(bhvo, *bs, MSGID_multicast_blockhead_sign,
                                          kSignWaitSeconds, witnesses)) {
    LogInfo("签名失败，group：%d，height：%d,err:%s", h.GroupHeight, h.Height, err.Text());
    return err;
  }
  // Sign and Hash now cover the co-signatures.
  h.Hash.clear();
  if (auto err = h.BuildSign(h.Witness, *ctx_.Keystore, ctx_.Password)) {
    LogWarn("build block sign failed: %s", err.Text());
    return ErrBuildSignFailed;
  }
  h.BuildBlockHash();
  return Error();
}

Error Producer::UniformityBroadcastsSign(BlockHeadVO& bhvo, const std::string& request,
                                         uint64_t msgid, int64_t waitSeconds,
                                         const std::vector<WitnessRef>& witnesses) {
  BlockHead& h = *bhvo.BH;
  const uint64_t n = witnesses.size();
  // More than two thirds, with the node's own signature counted as one. For 21 witnesses need is
  // 15, so 14 others must sign; for 4 it is 3, and for 1 it is 1, which needs no answer.
  const uint64_t need = 2 * n / 3 + 1;
  platform::clock::Clock& clock = ctx_.Core->clock;
  const Duration wait = std::chrono::seconds(waitSeconds);

  // Shared with the request tasks, since a late one may still put its answer after this function
  // has returned.
  auto answers = std::make_shared<SignAnswers>();
  {
    std::lock_guard l(roundMu_);
    round_ = answers;
  }
  struct RoundEnd {
    Producer& p;
    // Clears the round on each way out, so a later AbandonRound finds nothing to stop.
    ~RoundEnd() {
      std::lock_guard l(p.roundMu_);
      p.round_.reset();
    }
  } roundEnd{*this};
  std::vector<std::string> asked;
  size_t sent = 0;
  for (const std::string& peer : ctx_.Net->GetWhiltListNodes()) {
    // Skips this node and peers listed twice, so a peer is asked once per round.
    if (peer == ctx_.Self || std::find(asked.begin(), asked.end(), peer) != asked.end()) continue;
    asked.push_back(peer);
    bool started =
        ctx_.Tasks->Start([net = ctx_.Net, answers, peer, request, msgid, wait](std::stop_token) {
          auto r = net->SendNeighborMsgWaitRequest(msgid, peer, request, wait);
          // A failed request is put as an empty answer, so each started task accounts for one step
          // of the loop below.
          answers->Put(r ? *r : std::nullopt);
        });
    if (started) ++sent;
  }

  // Witness index → its signature.
  std::map<size_t, std::string> signs;
  // Ends as soon as enough signatures are in, or when all started requests have answered.
  for (size_t got = 0; got < sent && signs.size() + 1 < need; ++got) {
    // Each request ends within its own wait; the margin covers a network that overruns it.
    auto a = answers->Take(clock, wait + std::chrono::seconds(1));
    if (!a) break;
    if (!*a || (*a)->empty()) continue;
    protos::BlockSign rec;
    if (Error err = record::runtime::Unmarshal(**a, rec)) {
      LogError("签名解析失败：%s", err.Text());
      continue;
    }
    const std::string& who = rec.Witness ? *rec.Witness : std::string();
    AddressCoin addr(std::vector<uint8_t>(who.begin(), who.end()));
    for (size_t i = 0; i < witnesses.size(); ++i) {
      const Witness& w = *witnesses[i];
      if (!w.Addr || !(*w.Addr == addr)) continue;
      const std::string sign = rec.Sign ? *rec.Sign : std::string();
      // Verified with the key from the witness list, so the address named in an answer merely
      // selects which key must fit.
      if (h.CheckExtSignOne(w.Puk, sign)) {
        // Stored by witness index, so a second answer for the same witness replaces the first and
        // does not count twice.
        signs[i] = sign;
      } else {
        LogInfo("签名验证不通过的验证人地址%s", addr.B58String());
      }
      break;
    }
  }

  // Signatures go into the head in the order of the witness list, however the answers arrived.
  for (size_t i = 0; i < witnesses.size(); ++i) {
    auto it = signs.find(i);
    if (it == signs.end()) {
      if (witnesses[i]->Addr) LogInfo("未签名见证人地址: %s", witnesses[i]->Addr->B58String());
      continue;
    }
    h.SetExtSign(it->second);
  }
  LogInfo("签名的总量%d，排序后的量%d,见证人总数%d,应该签名成功数量%d", signs.size(),
          h.ExtSign.size(), n, 2 * n / 3);
  // Counts what the head now carries. Too few valid answers, a timeout and an abandoned round all
  // end in the same error.
  if (h.ExtSign.size() + 1 >= need) return Error();
  return cfg::ERROR_wait_msg_timeout;
}

// Wakes a collector waiting in Take, which then leaves its loop short of signatures, and the round
// fails. If enough had already been collected, the round still succeeds.
void Producer::AbandonRound() {
  std::lock_guard l(roundMu_);
  if (!round_) return;
  LogInfo("co-signing round given up: a peer built on a block not yet placed here");
  round_->Stop();
}

Error Producer::UniformityMulticastBlock(const BlockHeadVORef& bhvo) {
  // Encoded here: the import rebuilds the ids of the same transactions while the task sends.
  auto bs = bhvo->Proto();
  if (bs) {
    ctx_.Tasks->Start([net = ctx_.Net, bytes = std::move(*bs)](std::stop_token) {
      (void)net->SendMulticastMsg(MSGID_multicast_blockhead, bytes);
    });
  }
  // The import runs even when encoding failed; the block is then just not sent from here. Its
  // error becomes the result of BuildBlock.
  Error err = AddBlockSelf(*ctx_.Core, bhvo);
  if (err) LogWarn("import own block failed: %s", err.Text());
  return err;
}

// Encodes and sends on the calling thread, without an import. A block that cannot be encoded is
// dropped silently.
void Producer::MulticastBlock(BlockHeadVO bhvo) {
  auto bs = bhvo.Proto();
  if (!bs) return;
  (void)ctx_.Net->SendMulticastMsg(MSGID_multicast_blockhead, *bs);
}

}  // namespace wuzo_chain::mining
