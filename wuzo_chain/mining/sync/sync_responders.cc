/*
 * Answers the five sync requests of neighbours from the chain's state and the block store.
 * AnswerSyncRequest picks the responder by message id; an absent result means there is nothing to
 * send, while the two height answers always exist. Blocks are served through LoadLinked, which
 * takes a successor the store does not name yet from the witness groups in memory, so a run can go
 * on from counted into placed blocks. The groups are walked under the shared work-mode lock.
 */
#include "wuzo_chain/mining/sync/sync_responders.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "record/runtime/record.h"
#include "utils/bytes.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/mining/block/block_store.h"
#include "wuzo_chain/mining/block/chain.h"
#include "wuzo_chain/mining/block/counting.h"
#include "wuzo_chain/mining/block/node_state.h"
#include "wuzo_chain/protos/blockheadandtxs_repeated.rec.h"
#include "wuzo_chain/protos/getblockheadvomorerequest.rec.h"

namespace wuzo_chain::mining {

namespace cfg = wuzo_chain::config;

namespace {

// The newest counted block's group; the groups after it hold the blocks placed since.
WitnessSmallGroup* CountedGroup(WitnessChain& wc, Block*& last) {
  // The caller must hold the work-mode lock while it uses the group or last. last is null when no
  // block is counted; the group is also null when that block has no witness.
  auto [w, b] = GetLastBlock(wc);
  last = b;
  return b && b->Witness ? b->Witness->Group : nullptr;
}

// The stored next hash of head, or for a head not yet linked in the store, the placed block
// built on it: the store links a block to its successor only once it is counted.
std::string NextOf(ChainCore& c, const BlockHead& head) {
  if (!head.Nextblockhash.empty()) return head.Nextblockhash;
  std::shared_lock lock(c.state.workModeLockStatic.lock);
  Block* last = nullptr;
  // The walk starts at the counted block's own group, since its successor may sit there. With 12
  // counted and 13 and 14 placed on it, 12 yields 13, 13 yields 14, and 14 yields an empty string,
  // which ends a run.
  for (WitnessSmallGroup* g = CountedGroup(c.wc, last); g; g = g->NextGroup) {
    for (auto& s : g->Witness) {
      if (s->Block && s->Block->PreBlockID == head.Hash) return s->Block->Id;
    }
  }
  return std::string();
}

std::optional<BlockHeadVORef> LoadLinked(ChainCore& c, std::string_view hash) {
  auto b = loadBlockForDB(c.env, c.state, hash);
  if (!b) return std::nullopt;
  // The header is copied before the link is set, so other holders of the loaded header do not see
  // the change.
  auto head = std::make_shared<BlockHead>(*(*b)->BH);
  head->Nextblockhash = NextOf(c, *head);
  (*b)->BH = std::move(head);
  return *b;
}

}  // namespace

std::string AnswerHeightBlock(ChainCore& c) {
  return std::string(8, '\0') + utils::Uint64ToBytes(c.chain.GetCurrentBlock());
}

std::optional<std::string> AnswerBlockHeadVO(ChainCore& c, std::string_view hash) {
  auto b = LoadLinked(c, hash);
  if (!b) return std::nullopt;
  auto bytes = (*b)->Proto();
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::optional<std::string> AnswerBlockLastCurrent(ChainCore& c) {
  std::string id;
  {
    std::shared_lock lock(c.state.workModeLockStatic.lock);
    Block* last = nullptr;
    WitnessSmallGroup* g = CountedGroup(c.wc, last);
    if (!last) return std::nullopt;
    // Placed blocks above the newest counted one are newer still.
    for (; g; g = g->NextGroup) {
      for (auto& s : g->Witness) {
        if (s->Block && s->Block->Height > last->Height) last = s->Block.get();
      }
    }
    // last points into the groups, so the id is copied out before the lock is released and the
    // store is read.
    id = last->Id;
  }
  if (!c.env.LevelDB) return std::nullopt;
  auto head = LoadBlockHeadByHash(*c.env.LevelDB, id);
  if (!head || !*head) return std::nullopt;
  auto bytes = (*head)->Proto();
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::optional<std::string> AnswerBlockHeadVOMore(ChainCore& c, std::string_view request) {
  protos::GetBlockHeadVOMoreRequest req;
  if (req.Unmarshal(request)) return std::nullopt;
  const uint64_t most = std::min(req.Length, kMaxBlocksPerAnswer);
  protos::RepeatedBlockHeadAndTxs out;
  std::string hash = req.BHash.value_or(std::string());
  for (uint64_t n = 0; n < most && !hash.empty(); ++n) {
    auto b = LoadLinked(c, hash);
    // The requested height is checked against the first block only; a mismatch gives no answer. A
    // later block that cannot be loaded or encoded just ends the run, and the blocks gathered so
    // far are sent.
    if (!b || (n == 0 && (*b)->BH->Height != req.Height)) break;
    auto bytes = (*b)->Proto();
    if (!bytes) break;
    protos::BlockHeadAndTxs rec;
    if (rec.Unmarshal(*bytes)) break;
    out.Bhat.push_back(std::move(rec));
    hash = (*b)->BH->Nextblockhash;
  }
  if (out.Bhat.empty()) return std::nullopt;
  auto bytes = out.Marshal();
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::string AnswerUnconfirmedBlock(ChainCore& c) {
  // The bare eight bytes, without the zero prefix of AnswerHeightBlock.
  return utils::Uint64ToBytes(c.chain.GetCurrentBlock());
}

// Keep these ids in step with the branches of AnswerSyncRequest, whose absent result does not tell
// an unknown id from a request without an answer.
bool IsSyncRequest(uint64_t msgid) {
  return msgid == cfg::MSGID_heightBlock || msgid == cfg::MSGID_getBlockHeadVO ||
         msgid == cfg::MSGID_getUnconfirmedBlock || msgid == cfg::MSGID_getBlockLastCurrent ||
         msgid == cfg::MSGID_getBlockHeadVOMore;
}

std::optional<std::string> AnswerSyncRequest(ChainCore& c, uint64_t msgid,
                                             std::string_view payload) {
  if (msgid == cfg::MSGID_heightBlock) return AnswerHeightBlock(c);
  if (msgid == cfg::MSGID_getBlockHeadVO) return AnswerBlockHeadVO(c, payload);
  if (msgid == cfg::MSGID_getUnconfirmedBlock) return AnswerUnconfirmedBlock(c);
  if (msgid == cfg::MSGID_getBlockLastCurrent) return AnswerBlockLastCurrent(c);
  if (msgid == cfg::MSGID_getBlockHeadVOMore) return AnswerBlockHeadVOMore(c, payload);
  return std::nullopt;
}

}  // namespace wuzo_chain::mining
