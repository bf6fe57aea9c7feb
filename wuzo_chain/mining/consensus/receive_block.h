#pragma once

// The receiver of a block another node multicast (10201): the bundle is decoded with the node's
// registry, which rebuilds the head hash and every transaction id and matches them with the
// ones received, and is then imported as any other node's block. Nothing is answered.

#include <cstdint>
#include <string>

#include "wuzo_chain/mining/block/import.h"

namespace wuzo_chain::mining {

inline constexpr uint64_t MSGID_multicast_blockhead = 10201;

// The decoder's error, ErrBlockNoHead for a message without bytes, or the import's verdict.
Error RecvMulticastBlock(ChainCore& c, const std::string& content);

}  // namespace wuzo_chain::mining
