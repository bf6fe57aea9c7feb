/*
 * Asks neighbours for chain heights and blocks and turns their raw answers into checked values.
 * The height queries build a list of peers with the height each one claims, and the block queries
 * use such a list to decide whom to ask and in what order. Block fetches by hash or by run go
 * through one helper that times the peer into the net's speed table, and later calls read that
 * table to put fast peers first. The peer list is working state: sorting reorders it in place, and
 * a peer whose run ends below its claim is lowered in it, so passing the same list to the next
 * call keeps what was learned. A peer that fails is skipped, and the search goes on with the next
 * one.
 */
#include "wuzo_chain/mining/block/sync.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include "quellnet/area.h"
#include "quellnet/engine/engine.h"
#include "quellnet/engine/log.h"
#include "quellnet/message_center/message_center.h"
#include "quellnet/nodeStore/node_manager.h"
#include "utils/bytes.h"
#include "wuzo_chain/config/errors.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/db/db.h"
#include "wuzo_chain/mining/block/chain.h"
#include "wuzo_chain/mining/block/node_state.h"
#include "wuzo_chain/mining/state/log.h"
#include "wuzo_chain/protos/getblockheadvomorerequest.rec.h"

namespace wuzo_chain::mining {

namespace cfg = wuzo_chain::config;

const Error ErrSyncWrongBlock = Error::New("downloaded block is not the one asked for");
const Error ErrSyncAnswerTooLarge =
    Error::New("sync answer larger than the blocks asked for can be");

namespace {

// The timeout of each request here except those of AskHeights, whose callers choose their own.
// Peers are asked one after the other, so a search over n silent peers can take n times this.
constexpr Duration kBlockWait = std::chrono::seconds(20);

const Error ErrNoMessageCenter = Error::New("area has no message centre");

// Entered as the time of a peer that came back without content. Without it, a peer that returns
// nothing after 1 s would be entered as a 1 s peer and rank ahead of slower ones that do serve
// blocks.
constexpr Duration kNoAnswerCharge = std::chrono::seconds(11);

std::string Text(const AddressNet& a) { return quellnet::nodeStore::B58String(a); }

quellnet::engine::LeveledLogger* Log() { return quellnet::engine::Log(); }

// A missing answer and an empty one mean the same to the callers: the peer gave nothing.
bool Absent(const std::optional<std::string>& answer) { return !answer || answer->empty(); }

std::optional<std::string> StartBlockHash(const SyncContext& ctx) {
  if (!ctx.Settings) return std::string();
  return ctx.Settings->StartBlockHash();
}

// Without a clock each reading is 0, so Fetch enters a zero time for an answer and still charges
// the fixed 11 s for none.
Duration Now(const SyncContext& ctx) { return ctx.Clock ? ctx.Clock->Now() : Duration(0); }

// A peer that is in both lists comes out twice. Callers that must count a peer once, such as
// FindNextForNeighbor, keep their own set of those already asked.
std::vector<AddressNet> LogicThenClient(PeerNet& net) {
  std::vector<AddressNet> all = net.GetLogicNodes();
  auto clients = net.GetNodesClient();
  all.insert(all.end(), clients.begin(), clients.end());
  return all;
}

// The highest peers, fastest first.
std::vector<AddressNet> HighestBySpeed(const SyncContext& ctx, PeerBlockInfoDESC& peers) {
  std::vector<AddressNet> addrs;
  // Sort also reorders the caller's list, not just the copy walked here.
  for (const auto& p : peers.Sort()) {
    if (p->Addr) addrs.push_back(*p->Addr);
  }
  std::vector<AddressNet> out;
  for (const auto& s : quellnet::SortNetAddrForSpeed(ctx.Net->Speeds(), addrs)) {
    out.push_back(s.AddrNet);
  }
  return out;
}

// Stores height without comparing it, so the value can go down as well as up; the caller decides.
// The result of the save is dropped, so a failed write leaves the new height in memory only.
void RaiseHighest(const SyncContext& ctx, Chain& chain, uint64_t height) {
  chain.HighestBlock.exchange(height);
  if (ctx.LevelDB) (void)db::SaveHighstBlock(*ctx.LevelDB, height);
}

// A block fetch: the elapsed time is the peer's speed; no answer charges it 11 s unless the
// wait really took more than 9 s.
Result<std::optional<std::string>> Fetch(const SyncContext& ctx, uint64_t msgid,
                                         const AddressNet& peer, const std::string& payload) {
  const Duration start = Now(ctx);
  auto answer = ctx.Net->SendNeighborMsgWaitRequest(msgid, peer, payload, kBlockWait);
  // A failed send returns before any speed is entered, so the peer's place in the speed table does
  // not change.
  if (!answer) {
    if (auto* l = Log()) l->Info("getBlockHeadVO error:%s", answer.error().Text());
    return answer;
  }
  const Duration end = Now(ctx);
  // From here on a successful result always holds a non-empty string, which is why callers
  // dereference the answer without testing it. The speed is entered before the content is decoded,
  // so an answer that later proves wrong still counts as a timed one.
  if (!Absent(*answer)) {
    quellnet::AddNodeAddrSpeed(ctx.Net->Speeds(), peer, end - start);
    return answer;
  }
  if (auto* l = Log()) {
    l->Error("Receive %s message timeout %s", Text(peer), DurationText(end - start));
  }
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  // Both readings are cut to whole seconds before they are subtracted. From 0.0 s to 9.9 s gives
  // 9, which is charged as 11 s; from 0.9 s to 10.0 s gives 10, and the real 9.1 s is entered.
  const int64_t secs = duration_cast<seconds>(end).count() - duration_cast<seconds>(start).count();
  quellnet::AddNodeAddrSpeed(ctx.Net->Speeds(), peer, secs > 9 ? end - start : kNoAnswerCharge);
  return platform::error::Fail(cfg::ERROR_chain_sync_block_timeout);
}

// The leading run of list that is the chain the request names, at most its length: its first
// block the one asked for at the height asked for, each further block on top of the one before.
std::vector<BlockHeadVORef> ChainFromRequest(const protos::GetBlockHeadVOMoreRequest& req,
                                             std::vector<BlockHeadVORef> list) {
  // n counts the accepted blocks, and the first mismatch ends the run. Asked for height 100 and
  // Length 3, an answer with linked blocks at 100 and 101 and then one at 103 keeps two blocks.
  // Block i of the result thus has height req.Height + i.
  size_t n = 0;
  for (; n < list.size() && n < req.Length; ++n) {
    const auto& b = list[n];
    if (!b || !b->BH) break;
    if (n == 0 && (b->BH->Hash != req.BHash.value_or(std::string()) || b->BH->Height != req.Height))
      break;
    if (n > 0) {
      // The block before passed the null check in the previous round, so it can be dereferenced
      // here.
      const BlockHead& prev = *list[n - 1]->BH;
      if (b->BH->Previousblockhash != prev.Hash || b->BH->Height != prev.Height + 1) break;
    }
  }
  list.resize(n);
  return list;
}

struct RunCandidate {
  PeerBlockInfoRef peer;
  bool top = false;  // of the greatest height claimed by a peer not lowered
};

// Whom a run starting at height is asked of: the highest peers not lowered, whatever their
// height, then the peers that claim height, highest first; fastest first among equal heights.
std::vector<RunCandidate> RunCandidates(const SyncContext& ctx, PeerBlockInfoDESC& peers,
                                        uint64_t height) {
  // Called for its reordering alone; the grouping below relies on Peers being highest first.
  peers.Sort();
  // Lowered peers do not set the top, since their height is what is left of a claim they failed to
  // serve. The optional tells "no such peer" apart from a top height of 0.
  std::optional<uint64_t> top;
  for (const auto& p : peers.Peers) {
    if (p->Addr && !p->Lowered && (!top || p->CurrentHeight > *top)) top = p->CurrentHeight;
  }
  std::vector<std::vector<RunCandidate>> groups;
  std::set<AddressNet> seen;
  for (const auto& p : peers.Peers) {
    if (!p->Addr || seen.contains(*p->Addr)) continue;
    // Asked for height 100 with A claiming 120, B lowered to 125, C claiming 110 and D claiming
    // 90, the top is 120. Only A is a top peer, B and C stay because they reach 100, and D is
    // dropped.
    const bool isTop = !p->Lowered && top && p->CurrentHeight == *top;
    if (!isTop && p->CurrentHeight < height) continue;
    seen.insert(*p->Addr);
    // A new group starts when the height or the top mark changes, so the speed sort below never
    // mixes peers of different heights.
    if (groups.empty() || groups.back().front().peer->CurrentHeight != p->CurrentHeight ||
        groups.back().front().top != isTop) {
      groups.emplace_back();
    }
    groups.back().push_back({p, isTop});
  }
  // Moves the top groups to the front; being stable, it keeps the others highest first. In the
  // example above B, A, C becomes A, B, C.
  std::stable_sort(groups.begin(), groups.end(),
                   [](const auto& a, const auto& b) { return a.front().top > b.front().top; });
  std::vector<RunCandidate> out;
  for (const auto& g : groups) {
    std::vector<AddressNet> addrs;
    // The speed sort hands back addresses only, so this map leads from each one to its candidate.
    // Erasing a used entry keeps a candidate from coming out twice.
    std::map<AddressNet, RunCandidate> byAddr;
    for (const auto& c : g) {
      addrs.push_back(*c.peer->Addr);
      byAddr.emplace(*c.peer->Addr, c);
    }
    for (const auto& sp : quellnet::SortNetAddrForSpeed(ctx.Net->Speeds(), addrs)) {
      if (auto it = byAddr.find(sp.AddrNet); it != byAddr.end()) {
        out.push_back(it->second);
        byAddr.erase(it);
      }
    }
  }
  return out;
}

// Asks peers for their heights; every peer that answers is kept, or only those not below the
// greatest height so far.
RemoteHeights AskHeights(const SyncContext& ctx, const std::vector<AddressNet>& peers,
                         Duration timeout, bool every) {
  RemoteHeights out;
  if (!ctx.Net) return out;
  auto* l = Log();
  const auto start = StartBlockHash(ctx);
  std::set<AddressNet> asked;
  for (const auto& peer : peers) {
    // Only the mode that keeps every answer asks each address once; the other asks a repeated
    // address again and can list it twice.
    if (every && !asked.insert(peer).second) continue;
    if (l) l->Info("FindRemoteCurrentHeight to:%s", Text(peer));
    auto answer = ctx.Net->SendNeighborMsgWaitRequest(cfg::MSGID_heightBlock, peer, start, timeout);
    if (!answer) {
      if (l) l->Info("FindRemoteCurrentHeight error:%s", answer.error().Text());
      continue;
    }
    auto height = ParseHeightAnswer(*answer);
    if (!height) {
      if (l) l->Info("FindRemoteCurrentHeight bs is nil");
      continue;
    }
    // The limit is the greatest height so far, not the final one, so the order of the answers
    // matters: 5, 8, 7, 8 keeps 5, 8 and 8. The list can therefore still hold low peers, and users
    // pick the highest with Sort.
    if (!every && *height < out.max) {
      if (l) l->Info("FindRemoteCurrentHeight height low");
      continue;
    }
    out.peers.Peers.push_back(std::make_shared<PeerBlockInfo>(
        PeerBlockInfo{std::make_shared<AddressNet>(peer), *height}));
    if (l) l->Info("FindRemoteCurrentHeight height:%d", *height);
    out.max = std::max(out.max, *height);
  }
  return out;
}

}  // namespace

std::vector<AddressNet> AreaPeerNet::GetLogicNodes() {
  return area_.NodeManager ? area_.NodeManager->GetLogicNodes() : std::vector<AddressNet>{};
}

std::vector<AddressNet> AreaPeerNet::GetNodesClient() {
  return area_.NodeManager ? area_.NodeManager->GetNodesClient() : std::vector<AddressNet>{};
}

// FindBlockHeight uses this name as the key of a vote, so peers for which it is the same share one
// vote.
std::string AreaPeerNet::SessionName(const AddressNet& peer) {
  if (!area_.SessionEngine) return std::string();
  auto [s, ok] = area_.SessionEngine->GetSession(area_.AreaName, peer);
  return ok && s ? s->GetName() : std::string();
}

Result<std::optional<std::string>> AreaPeerNet::SendNeighborMsgWaitRequest(
    uint64_t msgid, const AddressNet& peer, const std::optional<std::string>& content,
    Duration timeout) {
  // This is an error and not an absent answer, so Fetch does not charge the peer for a fault on
  // the node's own side.
  if (!area_.MessageCenter) return platform::error::Fail(ErrNoMessageCenter);
  return area_.MessageCenter->SendNeighborMsgWaitRequest(msgid, peer, content, timeout);
}

// The area must have its speed table set: unlike the other methods, this one has no fallback.
quellnet::SpeedTable& AreaPeerNet::Speeds() { return *area_.Speeds; }

// Heights 9, 7, 9 leave Peers as 9, 9, 7 and return the first two. The returned references point
// to the same entries as Peers, a lowered peer is ranked by its reduced height, and the order
// among equal heights is not fixed.
std::vector<PeerBlockInfoRef> PeerBlockInfoDESC::Sort() {
  if (Peers.empty()) return {};
  std::sort(Peers.begin(), Peers.end(), [](const PeerBlockInfoRef& a, const PeerBlockInfoRef& b) {
    return a->CurrentHeight > b->CurrentHeight;
  });
  std::vector<PeerBlockInfoRef> out;
  for (const auto& p : Peers) {
    if (p->CurrentHeight != Peers.front()->CurrentHeight) break;
    out.push_back(p);
  }
  return out;
}

void PeerBlockInfoDESC::Lower(const AddressNet& peer, uint64_t height) {
  for (auto& p : Peers) {
    if (!p->Addr || *p->Addr != peer) continue;
    // The minimum keeps a claim from ever rising here. The mark is set even when the height stays
    // the same, and from then on RunCandidates no longer counts the peer as a top one.
    p->CurrentHeight = std::min(p->CurrentHeight, height);
    p->Lowered = true;
  }
}

std::optional<uint64_t> ParseHeightAnswer(const std::optional<std::string>& answer) {
  // A shorter answer carries no height.
  if (!answer || answer->size() < 16) return std::nullopt;
  return utils::BytesToUint64(std::string_view(*answer).substr(8, 8));
}

RemoteHeights FindRemoteCurrentHeightWithTimeout(const SyncContext& ctx, Duration timeout) {
  if (!ctx.Net) return {};
  return FindRemoteCurrentHeightWithPeersAndTimeout(ctx, LogicThenClient(*ctx.Net), timeout);
}

RemoteHeights FindRemoteCurrentHeightWithPeersAndTimeout(const SyncContext& ctx,
                                                         const std::vector<AddressNet>& peers,
                                                         Duration timeout) {
  return AskHeights(ctx, peers, timeout, false);
}

RemoteHeights FindEveryRemoteHeight(const SyncContext& ctx, Duration timeout) {
  if (!ctx.Net) return {};
  return AskHeights(ctx, LogicThenClient(*ctx.Net), timeout, true);
}

uint64_t FindMajorityHeight(const PeerBlockInfoDESC& peers) {
  std::map<AddressNet, uint64_t> byPeer;
  for (const auto& p : peers.Peers) {
    // emplace keeps the first entry of an address, so a peer listed twice still has one vote.
    if (p->Addr) byPeer.emplace(*p->Addr, p->CurrentHeight);
  }
  std::map<uint64_t, int> votes;
  for (const auto& [_, h] : byPeer) {
    if (h != 0) votes[h]++;
  }
  uint64_t pick = 0;
  int most = 0;
  // The map runs from the lowest height up and only a strictly greater count replaces the pick.
  // Heights 0, 0, 0, 100, 100, 120, 120 give two votes each to 100 and 120, and 100 wins.
  for (const auto& [h, n] : votes) {
    if (n > most) {
      most = n;
      pick = h;
    }
  }
  return pick;
}

PeerBlockInfoDESC AtMajorityHeight(const PeerBlockInfoDESC& peers) {
  const uint64_t h = FindMajorityHeight(peers);
  PeerBlockInfoDESC out;
  // Without this return, a vote that found nothing would select the peers reporting height 0.
  if (h == 0) return out;
  for (const auto& p : peers.Peers) {
    // The entry is shared, not copied, so lowering a peer through the new list also lowers it in
    // the one passed in.
    if (p->CurrentHeight == h) out.Peers.push_back(p);
  }
  return out;
}

// Works in two steps: the highest height rises at once with each greater answer, then the vote
// settles it. With the long chain at 100 and its highest height not above that, answers of 90,
// 120, 105 and 105 raise it to 120 in the loop and set it to 105 at the end.
void FindBlockHeight(const SyncContext& ctx) {
  if (!ctx.Net) return;
  auto chain = ctx.State ? ctx.State->forks.GetLongChain() : nullptr;
  const auto start = StartBlockHash(ctx);
  std::map<std::string, uint64_t> byName;
  for (const auto& peer : ctx.Net->GetLogicNodes()) {
    std::string name = ctx.Net->SessionName(peer);
    auto answer =
        ctx.Net->SendNeighborMsgWaitRequest(cfg::MSGID_heightBlock, peer, start, kBlockWait);
    if (!answer) {
      if (auto* l = Log()) l->Info("get block height:%s", answer.error().Text());
      continue;
    }
    auto height = ParseHeightAnswer(*answer);
    if (!height) continue;
    // A peer behind the node's own long chain has no vote, so lagging neighbours cannot outvote
    // those ahead.
    if (chain && *height < chain->GetCurrentBlock()) continue;
    if (chain && chain->HighestBlock.load() < *height) RaiseHighest(ctx, *chain, *height);
    // One vote per session name; a later answer under the same name replaces the earlier one.
    byName[name] = *height;
  }
  // With no usable answer the stored highest height stays as it was.
  if (byName.empty()) return;
  std::map<uint64_t, int> names;
  for (const auto& [_, h] : byName) names[h]++;
  uint64_t pick = 0;
  int most = 0;
  for (const auto& [h, n] : names) {
    if (h == 0) continue;
    if (n > most) {
      most = n;
      pick = h;
    }
  }
  if (chain) RaiseHighest(ctx, *chain, pick);
}

Result<std::optional<std::string>> getBlockHeadVO(const SyncContext& ctx, const AddressNet& peer,
                                                  const std::string& hash) {
  return Fetch(ctx, cfg::MSGID_getBlockHeadVO, peer, hash);
}

Result<std::optional<std::string>> getBlockHeadVOMore(const SyncContext& ctx,
                                                      const AddressNet& peer,
                                                      const std::string& request) {
  return Fetch(ctx, cfg::MSGID_getBlockHeadVOMore, peer, request);
}

Result<BlockHeadVORef> FindBlockForNeighbor(const SyncContext& ctx, const std::string& hash,
                                            PeerBlockInfoDESC& /*peers*/) {
  if (!ctx.Net) return BlockHeadVORef();
  auto* l = Log();
  BlockHeadVORef fallback;
  Error last;
  for (const auto& peer : LogicThenClient(*ctx.Net)) {
    auto answer = getBlockHeadVO(ctx, peer, hash);
    if (!answer) {
      last = answer.error();
      if (l) l->Info("Send query message to node from:%s error:%s", Text(peer), last.Text());
      continue;
    }
    // Checked before parsing, so an oversized answer costs no decoding.
    if ((*answer)->size() > kMaxAnswerBytesPerBlock) {
      last = ErrSyncAnswerTooLarge;
      if (l) l->Info("Send query message to node from:%s error:%s", Text(peer), last.Text());
      continue;
    }
    auto bundle = ParseBlockHeadVOProto(&**answer, ctx.Registry);
    if (!bundle || !*bundle || !(*bundle)->BH) {
      last = bundle ? Error::New("block without a head") : bundle.error();
      if (l) l->Info("Send query message to node from:%s error:%s", Text(peer), last.Text());
      continue;
    }
    // A copy under another hash is no copy of the block asked for.
    if ((*bundle)->BH->Hash != hash) {
      last = ErrSyncWrongBlock;
      if (l) l->Info("Send query message to node from:%s error:%s", Text(peer), last.Text());
      continue;
    }
    last = Error();
    if (!(*bundle)->BH->Nextblockhash.empty()) return *bundle;
    if (l) l->Info("this block next block hash is nil");
    // Kept while the search goes on for a copy that names a successor; a later copy without one
    // replaces it.
    fallback = *bundle;
  }
  // The fallback comes before the error, so a peer that fails after a good copy was found does not
  // spoil the result. A null block without an error is left for the case that there was nobody to
  // ask.
  if (fallback) return fallback;
  if (last) return platform::error::Fail(last);
  return BlockHeadVORef();
}

Result<BlockHeadRef> FindLastBlockForNeighbor(const SyncContext& ctx, PeerBlockInfoDESC& peers) {
  if (!ctx.Net) return BlockHeadRef();
  for (const auto& peer : HighestBySpeed(ctx, peers)) {
    // Sent directly and not through Fetch, so these requests read the speed table for their order
    // but add nothing to it.
    auto answer = ctx.Net->SendNeighborMsgWaitRequest(cfg::MSGID_getBlockLastCurrent, peer,
                                                      std::nullopt, kBlockWait);
    if (!answer) {
      if (auto* l = Log()) l->Info("FindLastBlockForNeighbor error:%s", answer.error().Text());
      continue;
    }
    if (Absent(*answer)) continue;
    auto head = ParseBlockHeadProto(&**answer);
    if (!head || !*head) continue;
    // The first head that decodes is taken; it is not compared with the height the peer claimed.
    return *head;
  }
  return BlockHeadRef();
}

Result<std::vector<BlockHeadVORef>> GetUnconfirmedBlockForNeighbor(const SyncContext& ctx,
                                                                   uint64_t height,
                                                                   PeerBlockInfoDESC& peers) {
  auto* l = Log();
  if (l) l->Info("Synchronize unacknowledged chunks from neighbor nodes");
  const std::string payload = utils::Uint64ToBytes(height);
  if (ctx.Net) {
    for (const auto& p : peers.Sort()) {
      if (!p->Addr) continue;
      if (l) l->Info("Synchronize unacknowledged from:%s height:%d", Text(*p->Addr), height);
      auto answer = ctx.Net->SendNeighborMsgWaitRequest(cfg::MSGID_getUnconfirmedBlock, *p->Addr,
                                                        payload, kBlockWait);
      if (!answer) continue;
      if (!Absent(*answer)) {
        if (l) l->Info("Synchronize unacknowledged ok");
        break;
      }
      if (l) {
        l->Info(
            "Failed to get unconfirmed block from neighbor node, sending shared file message, "
            "maybe timeout");
      }
    }
  }
  if (l) l->Warn("Get unacknowledged block BS error");
  return std::vector<BlockHeadVORef>{};
}

std::vector<std::string> FindNextForNeighbor(const SyncContext& ctx, const std::string& hash) {
  std::vector<std::pair<std::string, int>> named;
  if (!ctx.Net) return {};
  // One vote per address, so a peer in both the logic and the client list does not count twice.
  std::set<AddressNet> asked;
  for (const auto& peer : LogicThenClient(*ctx.Net)) {
    if (!asked.insert(peer).second) continue;
    auto answer = getBlockHeadVO(ctx, peer, hash);
    if (!answer || (*answer)->size() > kMaxAnswerBytesPerBlock) continue;
    auto bundle = ParseBlockHeadVOProto(&**answer, ctx.Registry);
    // A peer that answers with another block has no say about the successor of this one.
    if (!bundle || !*bundle || !(*bundle)->BH || (*bundle)->BH->Hash != hash) continue;
    const std::string& next = (*bundle)->BH->Nextblockhash;
    if (next.empty()) continue;
    auto it =
        std::find_if(named.begin(), named.end(), [&](const auto& n) { return n.first == next; });
    if (it == named.end()) {
      named.emplace_back(next, 1);
    } else {
      ++it->second;
    }
  }
  // The sort is stable, so successors with equal counts stay in the order they were first named,
  // and logic peers were asked first. Names B, A, A, C come out as A, B, C.
  std::stable_sort(named.begin(), named.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::string> out;
  for (auto& [next, _] : named) out.push_back(std::move(next));
  return out;
}

Result<std::vector<BlockHeadVORef>> FindBlockForNeighborMore(const SyncContext& ctx,
                                                             const std::string& request,
                                                             PeerBlockInfoDESC& peers,
                                                             RunSource* source) {
  if (!ctx.Net) return std::vector<BlockHeadVORef>{};
  protos::GetBlockHeadVOMoreRequest req;
  if (Error err = req.Unmarshal(request)) return platform::error::Fail(err);
  auto* l = Log();
  // At least 1, so the byte limit is never 0. The product below stops at the largest uint64 value:
  // were it to wrap round, a huge Length could give a tiny limit that refuses good answers.
  const uint64_t most = std::max<uint64_t>(req.Length, 1);
  // Checked before decoding: no answer of that many blocks can be larger.
  const uint64_t bound = most > std::numeric_limits<uint64_t>::max() / kMaxAnswerBytesPerBlock
                             ? std::numeric_limits<uint64_t>::max()
                             : most * kMaxAnswerBytesPerBlock;
  std::optional<std::vector<BlockHeadVORef>> fallback;
  AddressNet fallbackPeer;
  Error last;
  // Given back, not lowered here: a hash only a liar has says nothing of those that lack it.
  std::vector<AddressNet> failedPeers;
  // Moves the list of failed peers away, so it may run only once, right before a return.
  auto served = [&](const AddressNet& by) {
    if (source) {
      source->servedBy = by;
      source->failed = std::move(failedPeers);
    }
  };
  for (const auto& c : RunCandidates(ctx, peers, req.Height)) {
    const AddressNet peer = *c.peer->Addr;
    // A lower peer cannot add to a run that already reaches its claim.
    if (fallback && !c.top && c.peer->CurrentHeight <= fallback->back()->BH->Height) continue;
    auto failed = [&](const Error& err) {
      last = err;
      if (l) l->Info("Send query message to node from:%s error:%s", Text(peer), last.Text());
      failedPeers.push_back(peer);
    };
    if (l) l->Info("Send query message to node %s %s", Text(peer), utils::Hex(request));
    auto answer = getBlockHeadVOMore(ctx, peer, request);
    if (!answer) {
      failed(answer.error());
      continue;
    }
    if ((*answer)->size() > bound) {
      failed(ErrSyncAnswerTooLarge);
      continue;
    }
    auto list = ParseBlockHeadVOProtoMore(&**answer, ctx.Registry, static_cast<size_t>(most));
    if (!list) {
      failed(list.error());
      continue;
    }
    *list = ChainFromRequest(req, std::move(*list));
    if (list->empty()) {
      failed(ErrSyncWrongBlock);
      continue;
    }
    last = Error();
    const BlockHead& tip = *list->back()->BH;
    // A run whose last block names a successor ends the search at once, even if it is shorter than
    // Length or than the fallback; the caller can go on from that successor.
    if (!tip.Nextblockhash.empty()) {
      served(peer);
      return std::move(*list);
    }
    if (l) l->Info("this block next block hash is nil");
    // The peer knows no block after this tip, so its claim is cut to it: claiming 150 with a run
    // ending at 120, it counts as 120 in later calls with the same list.
    if (tip.Height < c.peer->CurrentHeight) peers.Lower(peer, tip.Height);
    // Each accepted run starts at the same block, so the longer one also reaches higher. Of equal
    // runs the later one is kept.
    if (!fallback || list->size() >= fallback->size()) {
      fallback = std::move(*list);
      fallbackPeer = peer;
    }
  }
  if (fallback) {
    // The search has gone through the candidates by now, so the failed list can also name peers
    // asked after the one that served the fallback.
    served(fallbackPeer);
    return std::move(*fallback);
  }
  // Only the last failure is reported, and source is left as the caller passed it.
  if (last) return platform::error::Fail(last);
  return std::vector<BlockHeadVORef>{};
}

}  // namespace wuzo_chain::mining
