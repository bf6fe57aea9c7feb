#pragma once

// The frozen-by-height set: per release height, one field per address with the amount frozen
// until that height, in the temporary store.

#include <cstdint>
#include <string>
#include <vector>

#include "wuzo_chain/mining/state/leveldb.h"
#include "wuzo_chain/mining/state/tx_item.h"

namespace wuzo_chain::mining {

std::string FrozenHeightKey(uint64_t height);
// The fields in ascending byte order; an empty set gives an empty list.
Result<std::vector<TxItem>> GetFrozenHeightForAddrValue(const LevelDB& temp, uint64_t height);
// Clears the whole set of the height; the time plays no part.
Error RemoveFrozenHeightForAddrValue(LevelDB& temp, uint64_t height, int64_t blockTime);

}  // namespace wuzo_chain::mining
