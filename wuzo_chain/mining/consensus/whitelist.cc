/*
 * Keeps two tables in the node state in step: chain addresses whose network address is wanted, and
 * those already resolved and put on the overlay's whitelist. An election hook refreshes the wanted
 * table, and a background ticker multicasts whatever is still unresolved. Another node's handler
 * replies to that request with a signed answer for each key it holds, and the asker's handler
 * checks the answer before storing it. Removal is delayed by group height, so it depends on the
 * chain having a current witness group. The election and ticker paths do nothing useful until the
 * chain has finished syncing.
 */
#include "wuzo_chain/mining/consensus/whitelist.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "platform/crypto/ed25519.h"
#include "quellnet/engine/log.h"
#include "utils/bytes.h"
#include "utils/spawn_task.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/mining/accounting/witness_backup.h"
#include "wuzo_chain/mining/block/chain.h"
#include "wuzo_chain/mining/block/node_state.h"
#include "wuzo_chain/mining/consensus/schedule.h"
#include "wuzo_chain/protos/repeated_bytes.rec.h"

namespace wuzo_chain::mining {

namespace {

using namespace std::chrono_literals;

std::string KeyWhitelist(const AddressCoin& a) {
  return std::string(a.Bytes().begin(), a.Bytes().end());
}

// Least significant byte first: 258 becomes 02 01 followed by six zero bytes.
std::string LittleEndian64(int64_t v) {
  std::string out(8, '\0');
  auto u = static_cast<uint64_t>(v);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((u >> (8 * i)) & 0xff);
  return out;
}

// Reads b[0] to b[7] unchecked, so the caller must have made sure of at least 8 bytes.
int64_t FromLittleEndian64(const std::string& b) {
  uint64_t u = 0;
  for (int i = 7; i >= 0; --i) u = (u << 8) | static_cast<uint8_t>(b[i]);
  return static_cast<int64_t>(u);
}

// What the signature of an answer covers: the four claimed fields in their record form, so that
// no field's bytes can be shifted into its neighbour.
std::string SignedPart(const std::vector<std::string>& fields) {
  // Takes the first four fields whatever follows them, so the four-field list of the signer and
  // the five-field answer at the receiver give the same bytes. Fewer than four fields would read
  // past the end.
  protos::RepeatedBytes rb;
  rb.Bss.assign(fields.begin(), fields.begin() + 4);
  auto bytes = rb.Marshal();
  return bytes ? std::move(*bytes) : std::string();
}

std::span<const uint8_t> SpanWhitelist(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

// Eleven entries, indexes 0 to 10. The last one is the step that repeats.
StepBackoff::StepBackoff(platform::clock::Clock& clock) : clock_(clock) {
  delays_.assign(10, 5s);
  delays_.push_back(30s);
}

// Calls one to ten read indexes 0 to 9 and wait 5 s each; the eleventh reads index 10 and waits 30
// s, and the step then stays at 10. The step advances before the wait, so a Reset during the wait
// takes effect on the next call.
bool StepBackoff::Wait(std::stop_token st, platform::clock::Duration* waited) {
  const size_t last = delays_.size() - 1;
  size_t i = step_.load();
  platform::clock::Duration d = delays_[std::min(i, last)];
  // Moves on only from the step it read, so a Reset made meanwhile is kept.
  step_.compare_exchange_strong(i, std::min(i + 1, last));
  if (waited) *waited = d;
  return clock_.WaitFor(d, st);
}

Whitelist::Whitelist(WhitelistContext ctx) : ctx_(std::move(ctx)), backoff_(*ctx_.Clock) {}

// The task captures this, so the members must stay alive until it has cleared running_.
Whitelist::~Whitelist() {
  stop_.request_stop();
  std::unique_lock lock(mu_);
  ended_.wait(lock, [this] { return !running_; });
}

void Whitelist::Start() {
  {
    // Set before the task is started; set afterwards, it could overwrite the false of a task that
    // had already ended, and the destructor would wait for ever.
    std::lock_guard lock(mu_);
    running_ = true;
  }
  auto run = [this](std::stop_token st) {
    {
      // Gone before the end is announced: the starter's stop may come at any time.
      std::stop_callback forward(st, [this] { stop_.request_stop(); });
      // An exception must not skip the code below that clears running_, since the destructor waits
      // for it.
      try {
        loopAddWitnessTicker(stop_.get_token());
      } catch (...) {
        utils::PrintPanicStack(std::current_exception());
      }
    }
    // The notification is sent with the mutex held, so the destructor cannot wake and destroy the
    // condition variable while notify_all is still using it.
    std::lock_guard lock(mu_);
    running_ = false;
    ended_.notify_all();
  };
  // With no starter, or one that refuses the task, nothing else would clear running_.
  if (!ctx_.Tasks || !ctx_.Tasks->Start(run)) {
    std::lock_guard lock(mu_);
    running_ = false;
  }
}

std::shared_ptr<Chain> Whitelist::LongChain() const {
  return ctx_.State ? ctx_.State->forks.GetLongChain() : nullptr;
}

void Whitelist::loopAddWitnessTicker(std::stop_token st) {
  while (backoff_.Wait(st)) {
    auto chain = LongChain();
    if (chain && chain->SyncBlockFinish.load()) {
      loopAddWitness();
    } else {
      // While there is no synced chain the ticker stays on the short delay, so the first lookup
      // follows soon after syncing ends.
      backoff_.Reset();
    }
  }
}

void Whitelist::loopAddWitness() {
  protos::RepeatedBytes rb;
  ctx_.State->newWitnessAddrNetMap.Range([&](const std::string& key, const AddressCoin&) {
    if (!ctx_.State->addrnetWhilelist.Load(key)) rb.Bss.push_back(key);
    return true;
  });
  LookupWitnessAddrNet(&rb);
}

std::optional<NetAddr> Whitelist::findWitnessAddrNet(const std::string& key) {
  return ctx_.State->addrnetWhilelist.Load(key);
}

std::optional<NetAddr> Whitelist::findWitnessAddrNet(const AddressCoin& addr) {
  return findWitnessAddrNet(KeyWhitelist(addr));
}

void Whitelist::LookupWitnessAddrNet(const protos::RepeatedBytes* record) {
  // With nothing unresolved no multicast is sent, which makes the ticker's rounds silent once all
  // wanted addresses are known.
  if (!record || record->Bss.empty()) return;
  auto* log = quellnet::engine::Log();
  auto bytes = record->Marshal();
  if (!bytes) {
    if (log) log->Error("LookupWitnessAddrNet error:%s", bytes.error().Text());
    return;
  }
  if (Error err = ctx_.Net->SendMulticastMsg(config::MSGID_multicast_find_witness, *bytes)) {
    if (log) log->Error("multicase find witness whilt address net error:%s", err.Text());
  }
}

void Whitelist::AddWitnessAddrNets(Chain& chain, const std::vector<AddressCoin>& addrs) {
  if (!chain.SyncBlockFinish.load()) return;
  NodeState& s = *ctx_.State;
  std::unordered_set<std::string> keep;
  for (const auto& a : addrs) keep.insert(KeyWhitelist(a));
  // Keys are collected first: a table is not changed while it is walked.
  auto leaving = [&](auto& table) {
    std::vector<std::string> out;
    table.Range([&](const std::string& k, const auto&) {
      if (!keep.contains(k)) out.push_back(k);
      return true;
    });
    return out;
  };
  for (const auto& k : leaving(s.addrnetWhilelist)) delayRemoveWhitelist(chain, k);
  // Taken before this election's addresses are stored. Only a table going from empty to filled
  // asks at once; otherwise the ticker picks up the new addresses.
  bool wasEmpty = true;
  s.newWitnessAddrNetMap.Range([&](const std::string&, const AddressCoin&) {
    wasEmpty = false;
    return false;
  });
  for (const auto& k : leaving(s.newWitnessAddrNetMap)) delayRemoveWhitelist(chain, k);

  std::optional<AddressCoin> own;
  if (ctx_.Keystore) {
    if (auto cb = ctx_.Keystore->GetCoinbase()) own = cb->Addr;
  }
  int stored = 0;
  for (const auto& a : addrs) {
    // This node needs no lookup for its own address.
    if (own && a == *own) continue;
    s.newWitnessAddrNetMap.Store(KeyWhitelist(a), a);
    ++stored;
  }
  if (wasEmpty && stored > 0) loopAddWitness();
}

void Whitelist::delayRemoveWhitelist(const std::string& key) {
  if (auto chain = LongChain()) delayRemoveWhitelist(*chain, key);
}

// Records a height for the key, then sweeps every recorded key that is due, not just this one.
// With the current group at 5 and the last at 9, the height is 8, so removal waits until the
// current group is 9 or later. When the current group is also the last, its own height is used. A
// height already recorded is kept, so repeated calls don't postpone removal.
void Whitelist::delayRemoveWhitelist(Chain& chain, const std::string& key) {
  std::shared_ptr<WitnessChain> wc = chain.WitnessChain;
  if (!wc) return;
  // The election that runs this may still be growing the schedule.
  WitnessChain::GroupRefs groups = wc->Groups();
  const SmallGroupRef& current = groups.current;
  if (!current) return;
  NodeState& s = *ctx_.State;
  if (!s.delayRemoveWhitelistNetMap.Load(key)) {
    WitnessSmallGroup* last = groups.last.get();
    uint64_t h = current->Height;
    if (last && last != current.get() && last->PreGroup) h = last->PreGroup->Height;
    s.delayRemoveWhitelistNetMap.Store(key, h);
  }
  std::vector<std::string> due;
  s.delayRemoveWhitelistNetMap.Range([&](const std::string& k, const uint64_t& h) {
    if (h < current->Height) due.push_back(k);
    return true;
  });
  for (const auto& k : due) {
    // The overlay is told only when an address was actually resolved; a key that was merely wanted
    // has no entry here.
    if (auto net = s.addrnetWhilelist.LoadAndDelete(k)) ctx_.Net->DelWhiteList(*net);
    s.newWitnessAddrNetMap.Delete(k);
  }
}

std::function<void(std::vector<AddressCoin>)> Whitelist::Hook(Chain& chain) {
  // The returned function holds this and chain by reference, so both must outlive it.
  return [this, &chain](std::vector<AddressCoin> addrs) { AddWitnessAddrNets(chain, addrs); };
}

std::string Whitelist::BuildAnswer(const AddressCoin& addr, const NetAddr& net,
                                   const std::string& startHash, int64_t unixSeconds,
                                   std::span<const uint8_t> prk) {
  std::vector<std::string> fields = {KeyWhitelist(addr), net, startHash,
                                     LittleEndian64(unixSeconds)};
  std::string signedPart = SignedPart(fields);
  std::string sig;
  // A key of another size leaves the signature empty, but the answer still has five fields.
  if (prk.size() == platform::crypto::kEd25519PrivateKeySize) {
    auto s = platform::crypto::Ed25519Sign(
        std::span<const uint8_t, platform::crypto::kEd25519PrivateKeySize>(prk.data(), prk.size()),
        SpanWhitelist(signedPart));
    sig.assign(s.begin(), s.end());
  }
  protos::RepeatedBytes rb;
  rb.Bss = std::move(fields);
  rb.Bss.push_back(std::move(sig));
  auto bytes = rb.Marshal();
  return bytes ? std::move(*bytes) : std::string();
}

Error Whitelist::ReceiveFindWitness(const NetAddr& from, const std::string& content) {
  // A node's own multicast, an unknown sender or a missing keystore is ignored without an error.
  if (from.empty() || from == ctx_.Self || !ctx_.Keystore) return {};
  protos::RepeatedBytes rb;
  if (Error err = rb.Unmarshal(content)) return err;
  for (const std::string& key : rb.Bss) {
    AddressCoin addr(std::vector<uint8_t>(key.begin(), key.end()));
    auto [info, found] = ctx_.Keystore->FindAddress(addr);
    if (!found) continue;
    auto [unused, prk, puk, err] = ctx_.Keystore->GetKeyByAddr(addr, ctx_.Password);
    // The first key or send error ends the loop, leaving the remaining addresses unanswered.
    if (err) return err;
    std::string answer =
        BuildAnswer(addr, ctx_.Self, ctx_.StartBlockHash, ctx_.Clock->UnixSeconds(), prk);
    if (Error e = ctx_.Net->SendP2pMsg(config::MSGID_multicast_find_witness_recv, from, answer)) {
      return e;
    }
  }
  return {};
}

Error Whitelist::ReceiveFindWitnessRecv(const std::string& content) {
  protos::RepeatedBytes rb;
  if (Error err = rb.Unmarshal(content)) return err;
  // The size checks come before any field is used; the time decoder relies on exactly 8 bytes.
  if (rb.Bss.size() != 5 || rb.Bss[1].empty() || rb.Bss[3].size() != 8) {
    return Error::New("malformed witness address answer");
  }
  const std::string& key = rb.Bss[0];
  NodeState& s = *ctx_.State;
  // Once a key is resolved further answers for it are refused, so the first accepted claim stands
  // until the entry is removed.
  if (!s.newWitnessAddrNetMap.Load(key) || s.addrnetWhilelist.Load(key)) {
    return Error::New("witness address not asked for");
  }
  if (rb.Bss[2] != ctx_.StartBlockHash) return Error::New("witness address of another chain");
  int64_t t = FromLittleEndian64(rb.Bss[3]);
  int64_t now = ctx_.Clock->UnixSeconds();
  int64_t skew = std::chrono::duration_cast<std::chrono::seconds>(ctx_.MaxSkew).count();
  // Both limits are inclusive: with a skew of 60 and a clock at 1000, times 940 to 1060 pass.
  if (t > now + skew || t < now - skew) return Error::New("witness address answer out of time");
  auto chain = LongChain();
  if (!chain || !chain->WitnessBackup) return Error::New("no chain");
  auto candidate = chain->WitnessBackup->witnessesMap.Load(key);
  if (!candidate || !*candidate) return Error::New("witness address of no candidate");
  // The public key comes from this node's own candidate table, never from the answer, which ties
  // the claim to the witness being looked for.
  const std::string& puk = (*candidate)->Puk;
  if (!platform::crypto::Ed25519Verify(SpanWhitelist(puk), SpanWhitelist(SignedPart(rb.Bss)),
                                       SpanWhitelist(rb.Bss[4]))) {
    return Error::New("witness address answer signature invalid");
  }
  s.addrnetWhilelist.Store(key, rb.Bss[1]);
  ctx_.Net->AddWhiteList(rb.Bss[1]);
  return {};
}

}  // namespace wuzo_chain::mining
