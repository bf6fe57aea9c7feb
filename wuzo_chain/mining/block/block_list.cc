/*
 * Answers both hooks with constants, reading no argument and touching no shared state.
 */
#include "wuzo_chain/mining/block/block_list.h"

namespace wuzo_chain::mining {

void PrintBlockList(const BlockHeadVO&) {}

std::tuple<Witness*, uint64_t, bool> CheckBifurcationBlock(uint64_t, uint64_t, const std::string&) {
  return {nullptr, 0, false};
}

}  // namespace wuzo_chain::mining
