#pragma once

// Forged copies of a genuine block, each wrong in one way that every node must notice: what a
// node that is no witness can multicast to pass for a producer.

#include <functional>
#include <vector>

#include "wuzo_chain/mining/testing/chain_network.h"

namespace wuzo_chain::mining::testing {

struct BlockForgery {
  const char* name;
  // Turns a copy of the genuine block into the forgery.
  std::function<Error(BlockHeadVO&)> forge;
};

// The forgeries: signed by forger as if the slot were its own, the head changed under the
// witness's signature, the co-signatures dropped, and foreign in place of the head's
// transactions.
std::vector<BlockForgery> BlockForgeries(ChainNode& forger, TxRef foreign);

// A copy of b whose head can change without changing b's.
BlockHeadVORef CopyBlock(const BlockHeadVO& b);

// Makes f's forgery of genuine, multicasts it from forger and lets the network settle; gives
// the forged block.
platform::error::Result<BlockHeadVORef> MulticastForgery(ChainNetwork& net, ChainNode& forger,
                                                         const BlockHeadVO& genuine,
                                                         const BlockForgery& f);

}  // namespace wuzo_chain::mining::testing
