/*
 * Grows a chain's witness schedule and arms the timers that work it off. Elected witnesses queue
 * in witnessNotGroup; AdditionalWitnessBackup takes up to three, gives them times one block time
 * apart and links them behind last_, and the methods that extend the schedule call it under
 * BuildWitnessGroupLock for as many groups as they need. BuildMiningTime then arms one-shot timers
 * for the slots without a block, from the current group on, and StopAllMining withdraws this
 * node's own through the slot's StopMiningQueue. Since a group owns the one before it, old history
 * is released in a loop.
 */
#include "wuzo_chain/mining/consensus/schedule.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>

#include "quellnet/engine/log.h"
#include "wuzo_chain/mining/block/chain.h"
#include "wuzo_chain/mining/block/node_state.h"
#include "wuzo_chain/mining/consensus/election.h"

namespace wuzo_chain::mining {

namespace {

using platform::clock::Duration;

std::string LocalTime(int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

std::string LocalTimeNs(Duration d) {
  return LocalTime(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace

// ---- StopMiningQueue

bool StopMiningQueue::Offer() {
  std::lock_guard lock(mu_);
  // A timer whose Stop fails can no longer be cancelled, so it is dropped and the next oldest is
  // tried; one offer cancels at most one task.
  while (!waiting_.empty()) {
    auto t = std::move(waiting_.front());
    waiting_.pop_front();
    if (t->Stop()) return true;
  }
  if (kept_) return false;
  kept_ = true;
  return true;
}

bool StopMiningQueue::Arm(const std::shared_ptr<platform::clock::Timer>& t) {
  std::lock_guard lock(mu_);
  // The kept offer is used up by this one timer; a timer armed after it waits normally.
  if (kept_) {
    kept_ = false;
    t->Stop();
    return false;
  }
  waiting_.push_back(t);
  return true;
}

void StopMiningQueue::Fired(const platform::clock::Timer* t) {
  std::lock_guard lock(mu_);
  std::erase_if(waiting_, [&](const auto& w) { return w.get() == t; });
}

size_t StopMiningQueue::Waiting() {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

void StopMiningQueue::StopAll() {
  std::lock_guard lock(mu_);
  for (auto& t : waiting_) t->Stop();
  waiting_.clear();
  kept_ = false;
}

// ---- WitnessSmallGroup

WitnessSmallGroup::~WitnessSmallGroup() {
  // Witness and election hold each other by shared pointers, so without this neither would ever be
  // freed.
  for (auto& w : Witness) w->WitnessBigGroup.reset();
}

bool WitnessSmallGroup::FirstWitness() const {
  return std::none_of(Witness.begin(), Witness.end(), [](const WitnessRef& w) { return w->Block; });
}

// ---- WitnessChain

WitnessChain::WitnessChain(Chain* owner, WitnessBackup* backup, ScheduleContext ctx)
    : chain(owner), witnessBackup(backup), ctx_(std::move(ctx)) {
  // Slot times must advance: BuildWitnessGroupSupplemental loops until they pass the present.
  if (ctx_.BlockTime <= 0) ctx_.BlockTime = config::Mining_block_time;
}

std::shared_ptr<WitnessChain> WitnessChain::Make(Chain& chain, ScheduleContext ctx) {
  auto wc = std::make_shared<WitnessChain>(&chain, chain.WitnessBackup.get(), std::move(ctx));
  chain.WitnessChain = wc;
  return wc;
}

WitnessChain::~WitnessChain() {
  // Stops the pending slot timers; the witnesses still to be placed let go of their elections.
  for (auto& w : witnessNotGroup) w->WitnessBigGroup.reset();
  // Must go before Release, which stops at a group that someone else still holds; the current
  // group's reference would end the walk there and leave the rest to recursive destruction.
  WitnessGroup.reset();
  for (auto* g = last_.get(); g; g = g->PreGroup.get()) {
    for (auto& w : g->Witness) w->StopMining->StopAll();
  }
  Release(std::move(last_));
}

void WitnessChain::Release(SmallGroupRef g) {
  // Goes on only while this is the sole reference. A group held elsewhere stays whole, with all
  // the past it owns.
  while (g && g.use_count() == 1) {
    std::shared_ptr<Group> c = std::move(g->BlockGroup);
    while (c && c.use_count() == 1) c = std::move(c->PreGroup);
    // PreGroup is moved out first, so the assignment below destroys a group that no longer owns a
    // predecessor, and the destructor cannot recurse.
    SmallGroupRef pre = std::move(g->PreGroup);
    g = std::move(pre);
  }
}

void WitnessChain::InstallLastGroup(SmallGroupRef last) {
  SmallGroupRef old;
  {
    std::lock_guard refs(refsMu_);
    old = std::exchange(last_, std::move(last));
  }
  // Runs after refsMu_ is free, so a long history does not hold up Groups(). WitnessGroup is not
  // touched here.
  Release(std::move(old));
}

void WitnessChain::SetWitnessGroup(SmallGroupRef g) {
  // Declared before the lock, hence destroyed after it: the old group may be freed here, and that
  // happens with refsMu_ already released.
  SmallGroupRef old;
  std::lock_guard refs(refsMu_);
  old = std::exchange(WitnessGroup, std::move(g));
}

WitnessChain::GroupRefs WitnessChain::Groups() const {
  std::lock_guard refs(refsMu_);
  return {WitnessGroup, last_};
}

std::mutex& WitnessChain::BuildWitnessGroupLock() {
  return ctx_.State ? ctx_.State->BuildWitnessGroupLock : ownLock_;
}

int64_t WitnessChain::NowSeconds() {
  // Without a clock the present is 0, so any positive slot time counts as future and
  // BuildWitnessGroupSupplemental adds nothing behind it.
  if (!ctx_.Clock) return 0;
  return ctx_.Clock->UnixSeconds();
}

// Finds the shared pointer that owns g: last_ for the last group, otherwise the PreGroup of its
// successor. Null when neither refers to g.
SmallGroupRef WitnessChain::Ref(WitnessSmallGroup* g) const {
  if (!g) return nullptr;
  if (g == last_.get()) return last_;
  if (g->NextGroup && g->NextGroup->PreGroup.get() == g) return g->NextGroup->PreGroup;
  return nullptr;
}

bool WitnessChain::IsOwnAddr(const AddressCoin& addr) {
  if (!ctx_.Keystore) return false;
  auto cb = ctx_.Keystore->GetCoinbase();
  return cb && cb->Addr == addr;
}

bool WitnessChain::OwnAddrScheduled() {
  if (!WitnessGroup || WitnessGroup->Witness.empty()) return false;
  // NextWitness runs on across group borders, so this covers every later slot of the schedule, not
  // just the current group.
  for (Witness* w = WitnessGroup->Witness.front()->NextWitness; w && w->Group; w = w->NextWitness) {
    if (w->Addr && IsOwnAddr(*w->Addr)) return true;
  }
  return false;
}

std::vector<WitnessRef> WitnessChain::GetOneGroupWitness() {
  uint64_t n = witnessBackup ? std::min<uint64_t>(witnessBackup->GetBackupWitnessTotal(), 3) : 0;
  if (n == 0) n = 1;
  if (witnessNotGroup.size() < n) {
    std::vector<WitnessRef> elected =
        witnessBackup ? CreateWitnessGroup(*witnessBackup, *this) : std::vector<WitnessRef>{};
    // A failed election leaves the queued witnesses where they are for a later call.
    if (elected.empty()) return {};
    witnessNotGroup.insert(witnessNotGroup.end(), elected.begin(), elected.end());
  }
  std::vector<WitnessRef> taken, setAside;
  size_t i = 0;
  for (; i < witnessNotGroup.size() && taken.size() < n; ++i) {
    const WitnessRef& w = witnessNotGroup[i];
    // A group never holds one address twice. With n = 3 and the queue A, A, B, C, it takes A, B,
    // C, and the second A stays at the front of the queue for the next group.
    bool dup = std::any_of(taken.begin(), taken.end(), [&](const WitnessRef& t) {
      return t->Addr && w->Addr && *t->Addr == *w->Addr;
    });
    (dup ? setAside : taken).push_back(w);
  }
  setAside.insert(setAside.end(), witnessNotGroup.begin() + static_cast<ptrdiff_t>(i),
                  witnessNotGroup.end());
  witnessNotGroup = std::move(setAside);
  // Links only within the group; AdditionalWitnessBackup joins the ends to the neighbouring group.
  for (size_t k = 0; k < taken.size(); ++k) {
    taken[k]->PreWitness = k > 0 ? taken[k - 1].get() : nullptr;
    taken[k]->NextWitness = k + 1 < taken.size() ? taken[k + 1].get() : nullptr;
  }
  return taken;
}

// Takes no lock itself: the callers here hold BuildWitnessGroupLock, a plain mutex that must not
// be locked twice. The returned pointer is valid because last_ owns the group.
WitnessSmallGroup* WitnessChain::AdditionalWitnessBackup() {
  WitnessSmallGroup* last = last_.get();
  std::vector<WitnessRef> ws = GetOneGroupWitness();
  auto* log = quellnet::engine::Log();
  if (ws.empty()) {
    if (log) log->Info("Too few witnesses current:%d min:%d", 0, config::Witness_backup_min);
    return nullptr;
  }
  // Times continue from the last slot, whatever the present time is: after a slot at 1000 with 10
  // s blocks come 1010, 1020 and 1030. An empty schedule counts from 0.
  int64_t t = last && !last->Witness.empty() ? last->Witness.back()->CreateBlockTime : 0;
  for (auto& w : ws) {
    t += BlockTimeSeconds();
    w->CreateBlockTime = t;
  }
  auto g = std::make_shared<WitnessSmallGroup>();
  g->PreGroup = last_;
  g->Height = last ? last->Height + 1 : 1;
  g->Witness = std::move(ws);
  g->tag = last ? !last->tag : false;
  for (auto& w : g->Witness) w->Group = g.get();
  if (last) {
    if (!last->Witness.empty()) {
      last->Witness.back()->NextWitness = g->Witness.front().get();
      g->Witness.front()->PreWitness = last->Witness.back().get();
    }
    last->NextGroup = g.get();
  }
  {
    std::lock_guard refs(refsMu_);
    last_ = g;
  }
  if (log) {
    std::string text = "----\n";
    for (auto& w : g->Witness) {
      text += fmt::format("wg:{} {} {} {}\n", g->Height, w->Addr ? w->Addr->B58String() : "",
                          LocalTime(w->CreateBlockTime), w->VoteNum);
    }
    text += "----";
    log->Info("%s", text);
  }
  return g.get();
}

void WitnessChain::BuildWitnessGroup(bool first, bool /*isPrint*/) {
  std::lock_guard lock(BuildWitnessGroupLock());
  uint64_t k = 1;
  if (!first) {
    uint64_t total = witnessBackup ? witnessBackup->GetBackupWitnessTotal() : 0;
    uint64_t target = std::max<uint64_t>(ctx_.WitnessBackupGroup, total / 3);
    uint64_t ahead = 0;
    for (auto* g = WitnessGroup ? WitnessGroup->NextGroup : nullptr; g; g = g->NextGroup) ++ahead;
    // Fills the groups after the current one up to target: with target 5 and 3 ahead it adds 2,
    // with 5 ahead none, with more than 5 ahead one.
    k = ahead < target ? target - ahead : (ahead > target ? 1 : 0);
  }
  for (uint64_t i = 0; i < k; ++i) {
    WitnessSmallGroup* g = AdditionalWitnessBackup();
    if (!WitnessGroup && g) SetWitnessGroup(last_);
  }
}

void WitnessChain::BuildWitnessGroupSupplemental() {
  std::lock_guard lock(BuildWitnessGroupLock());
  if (!last_) return;
  for (;;) {
    WitnessSmallGroup* last = last_.get();
    // Adds groups until the last slot lies in the future. With 10 s blocks, three slots a group,
    // the last slot at 100 and the present at 165, the ends become 130, 160 and 190: three groups.
    if (!last->Witness.empty() && last->Witness.back()->CreateBlockTime > NowSeconds()) break;
    if (!AdditionalWitnessBackup()) break;
  }
  if (auto* log = quellnet::engine::Log()) log->Info("未超时");
}

void WitnessChain::BuildBlockGroupForGroupHeight(uint64_t h, const std::string& /*blockHash*/) {
  std::lock_guard lock(BuildWitnessGroupLock());
  WitnessSmallGroup* g = WitnessGroup.get();
  if (!g) return;
  // Heights rise by one per group, so this ends at height h, at the last group if h lies beyond
  // it, or returns when the kept history starts after h.
  for (;;) {
    if (g->Height < h && g->NextGroup) {
      g = g->NextGroup;
    } else if (g->Height > h) {
      if (!g->PreGroup) return;
      g = g->PreGroup.get();
    } else {
      break;
    }
  }
  if (g->Height >= h) return;
  while (WitnessSmallGroup* added = AdditionalWitnessBackup()) {
    if (added->Height >= h) break;
  }
}

void WitnessChain::CompensateWitnessGroupByGroupHeight(uint64_t h) {
  std::lock_guard lock(BuildWitnessGroupLock());
  auto* log = quellnet::engine::Log();
  if (log) log->Info("CompensateWitnessGroupByGroupHeight build group height:%d", h);
  uint64_t c = last_ ? last_->Height : 1;
  while (c < h) {
    if (log) log->Info("start build group height:%d", c);
    ++c;
    if (!AdditionalWitnessBackup()) break;
  }
}

void WitnessChain::CompensateWitnessGroup() {
  BuildWitnessGroupSupplemental();
  if (OwnAddrScheduled() && ctx_.Settings) ctx_.Settings->AlreadyMining = true;
  // Must come before BuildMiningTime, which skips groups whose Task is set; clearing it here lets
  // this node's groups be armed afresh.
  StopAllMining();
  BuildMiningTime();
  if (chain) chain->SyncBlockFinish = true;
  if (auto* log = quellnet::engine::Log()) log->Info("加载链端，补组完成");
}

void WitnessChain::StopAllMining() {
  if (!WitnessGroup || WitnessGroup->Witness.empty()) return;
  for (Witness* w = WitnessGroup->Witness.front()->NextWitness; w && w->Group; w = w->NextWitness) {
    if (!w->Group->Task || !w->Addr || !IsOwnAddr(*w->Addr)) continue;
    // Stops the oldest waiting timer, which is block production when both are pending because
    // ArmSlot arms that first. If none waits, the offer is kept and cancels the next one armed.
    w->StopMining->Offer();
    w->Group->Task = false;
  }
}

void WitnessChain::ArmSlot(const SmallGroupRef& g, const WitnessRef& w, Duration delay, bool own) {
  if (!ctx_.Clock) return;
  auto arm = [&](std::function<void(const WitnessRef&, Duration)> job) {
    // The timer reaches itself through the cell once armed, to leave the waiting list.
    auto cell = std::make_shared<std::weak_ptr<platform::clock::Timer>>();
    // The callback holds g and w, so the slot and its plain Group pointer stay valid until the
    // task has run, even if the schedule drops the group.
    auto timer = ctx_.Clock->AfterFunc(delay, [g, w, delay, job = std::move(job), cell] {
      if (auto self = cell->lock()) w->StopMining->Fired(self.get());
      if (job) job(w, delay);
    });
    *cell = timer;
    w->StopMining->Arm(timer);
  };
  w->createTime = ctx_.Clock->Now();
  w->sleepTime = delay.count();
  // Production is armed before group building, so a kept offer cancels the former and leaves the
  // latter.
  if (own) arm(ctx_.SyncBuildBlock);
  arm(ctx_.SupplementBuildGroup);
}

Error WitnessChain::BuildMiningTime() {
  for (WitnessSmallGroup* g = WitnessGroup.get(); g; g = g->NextGroup) {
    if (g->Task) continue;
    SmallGroupRef gref = Ref(g);
    for (const WitnessRef& w : g->Witness) {
      if (w->Block) continue;
      if (chain) chain->StopSyncBlock = 0;
      Duration now = ctx_.Clock ? ctx_.Clock->Now() : Duration(0);
      Duration t = std::chrono::seconds(w->CreateBlockTime);
      Duration delay(0);
      if (t > now) {
        delay = t - now;
      } else if (now - t >= Duration(ctx_.BlockTime)) {
        g->Task = true;
        ArmSlot(gref, w, Duration(0), false);
        continue;
      }
      bool initNode = ctx_.Settings && ctx_.Settings->InitNode;
      // The 20 is in units of Duration, as BlockTime is, not seconds. An InitNode produces even
      // with no time left; other nodes then run only the group building.
      if (initNode || delay > Duration(20)) {
        g->Task = true;
        ArmSlot(gref, w, delay, w->Addr && IsOwnAddr(*w->Addr));
      } else {
        ArmSlot(gref, w, delay, false);
        if (auto* log = quellnet::engine::Log()) {
          log->Warn("There's too little time for a block %s %s", LocalTimeNs(t), LocalTimeNs(now));
        }
      }
    }
  }
  return Error();
}

void WitnessChain::CutHistoryBefore(WitnessSmallGroup* g) {
  if (!g) return;
  // Kept alive to the end of the method, because the checks below still read the earlier blocks
  // through plain pointers.
  SmallGroupRef past = std::move(g->PreGroup);
  if (g->BlockGroup) g->BlockGroup->PreGroup.reset();
  for (auto& w : g->Witness) {
    // Only links that leave the group are cut; a previous block within g stays linked.
    if (w->Block && w->Block->PreBlock && w->Block->PreBlock->Witness &&
        w->Block->PreBlock->Witness->Group != g) {
      w->Block->PreBlock = nullptr;
    }
    if (w->Block && w->Block->Group) w->Block->Group->PreGroup.reset();
  }
  if (!g->Witness.empty()) g->Witness.front()->PreWitness = nullptr;
  // Last, once the links from g into the past have been cleared.
  Release(std::move(past));
}

}  // namespace wuzo_chain::mining
