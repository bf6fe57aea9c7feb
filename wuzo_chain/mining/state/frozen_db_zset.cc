/*
 * Keys the hash of a height by a prefix and the height's 8 little-endian bytes, reads its fields
 * back as addresses with amounts, and clears it in one call.
 */
#include "wuzo_chain/mining/state/frozen_db_zset.h"

#include "utils/bytes.h"
#include "wuzo_chain/config/keys.h"

namespace wuzo_chain::mining {

std::string FrozenHeightKey(uint64_t height) {
  std::string k(config::DBKEY_hash_key_block_height);
  k.append(utils::Uint64ToBytes(height));
  return k;
}

Result<std::vector<TxItem>> GetFrozenHeightForAddrValue(const LevelDB& temp, uint64_t height) {
  auto all = temp.HGetAll(FrozenHeightKey(height));
  if (!all) return platform::error::Fail(all.error());
  std::vector<TxItem> out;
  out.reserve(all->size());
  for (const auto& fv : *all) {
    TxItem& it = out.emplace_back();
    it.Addr = AddressCoin(std::vector<uint8_t>(fv.Field.begin(), fv.Field.end()));
    // A value shorter than 8 bytes gives the amount 0, and its address still appears in the list.
    it.Value = fv.Value.size() < 8 ? 0 : utils::BytesToUint64(fv.Value);
  }
  return out;
}

Error RemoveFrozenHeightForAddrValue(LevelDB& temp, uint64_t height, int64_t) {
  auto r = temp.HClear(FrozenHeightKey(height));
  return r ? Error() : r.error();
}

}  // namespace wuzo_chain::mining
