/*
 * Passes a multicast message through decoding, then import, and stops at the first step that
 * fails.
 */
#include "wuzo_chain/mining/consensus/receive_block.h"

#include "wuzo_chain/mining/state/log.h"

namespace wuzo_chain::mining {

Error RecvMulticastBlock(ChainCore& c, const std::string& content) {
  auto bundle = ParseBlockHeadVOProto(&content, c.env.Registry);
  if (!bundle) {
    LogWarn("multicast block does not decode: %s", bundle.error().Text());
    return bundle.error();
  }
  // A successful decode may still hold no bundle, which must not reach the import.
  if (!*bundle) return ErrBlockNoHead;
  return AddBlockOther(c, *bundle);
}

}  // namespace wuzo_chain::mining
