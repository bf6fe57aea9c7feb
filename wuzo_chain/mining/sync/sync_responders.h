#pragma once

// The answers a node gives its neighbours' sync requests: its height, a block by hash, its
// newest head, a run of consecutive blocks, and the acknowledgement of the unconfirmed-block
// request. Each reads the node's store and schedule only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "wuzo_chain/mining/block/placement.h"

namespace wuzo_chain::mining {

// The most blocks one answer of a run carries: one download batch.
inline constexpr uint64_t kMaxBlocksPerAnswer = 100;

// 16 bytes: 8 unread bytes, then the counted height, little-endian.
std::string AnswerHeightBlock(ChainCore& c);
// The block of hash with its transactions in head order; none when it is not stored.
std::optional<std::string> AnswerBlockHeadVO(ChainCore& c, std::string_view hash);
// The head of the newest block placed in the schedule; none without one.
std::optional<std::string> AnswerBlockLastCurrent(ChainCore& c);
// Consecutive stored blocks in chain order from the block the request names at its height, at
// most its length and kMaxBlocksPerAnswer; the last block carries no next hash at the tip.
// None when the request does not decode or names no stored block at that height.
std::optional<std::string> AnswerBlockHeadVOMore(ChainCore& c, std::string_view request);
// Any non-empty answer: the counted height.
std::string AnswerUnconfirmedBlock(ChainCore& c);

// Whether msgid is one of the five sync requests.
bool IsSyncRequest(uint64_t msgid);
// The answer to a sync request; none for an absent answer.
std::optional<std::string> AnswerSyncRequest(ChainCore& c, uint64_t msgid,
                                             std::string_view payload);

}  // namespace wuzo_chain::mining
