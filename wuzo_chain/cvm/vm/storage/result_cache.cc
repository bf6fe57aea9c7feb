/*
 * Implements the lookups, merges and text forms behind a frame's result caches. The two merges
 * differ in how they copy a child's slots, then share MergeRest for balances, logs, destructions
 * and internal transfers. The source is left unchanged.
 */
#include "wuzo_chain/cvm/vm/storage/result_cache.h"

#include <nlohmann/json.hpp>

namespace wuzo_chain::cvm::vm::storage {

const Int* CacheUnderAddress::Get(const std::string& address, const std::string& key) const {
  auto a = m.find(address);
  if (a == m.end()) return nullptr;
  auto k = a->second.find(key);
  return k == a->second.end() ? nullptr : &k->second;
}

void CacheUnderAddress::Set(const std::string& address, const std::string& key, const Int& value) {
  m[address][key] = value;
}

std::string InternalTx::JSON() const {
  // ordered_json writes the fields in the order they are set; plain json would sort them by name.
  nlohmann::ordered_json j;
  j["txHash"] = TxHash;
  j["contract"] = Contract;
  j["from"] = From;
  j["to"] = To;
  j["value"] = Value;
  return j.dump();
}

namespace {

// Balances add up (10 and 5 give 15), lists grow behind the parent's entries so that earlier logs
// stay first, and a child's destruct entry replaces the parent's.
void MergeRest(const ResultCache& src, ResultCache& to) {
  for (const auto& [key, b] : src.Balance) {
    auto it = to.Balance.find(key);
    if (it != to.Balance.end()) {
      it->second.Balance.Add(b.Balance);
    } else {
      to.Balance.emplace(key, b);
    }
  }
  for (const auto& [key, logs] : src.Logs) {
    auto& list = to.Logs[key];
    list.insert(list.end(), logs.begin(), logs.end());
  }
  for (const auto& [key, w] : src.Destructs) to.Destructs[key] = w;
  for (const auto& [key, txs] : src.InternalTxs) {
    auto& list = to.InternalTxs[key];
    list.insert(list.end(), txs.begin(), txs.end());
  }
}

}  // namespace

void MergeResultCache(const ResultCache& src, ResultCache& to) {
  // With slots 05 and 06 in the parent and just 05 in the child, 06 drops out of the parent's
  // cache.
  for (const auto& [addr, slots] : src.CachedData.m) to.CachedData.m[addr] = slots;
  MergeRest(src, to);
}

void MergeResultCache2211(const ResultCache& src, ResultCache& to) {
  for (const auto& [addr, slots] : src.CachedData.m) {
    auto& mine = to.CachedData.m[addr];
    for (const auto& [key, v] : slots) mine[key] = v;
  }
  MergeRest(src, to);
}

std::string SlotKey(const Int& slot) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const Int::Words w = slot.Reduced();
  std::string s;
  bool started = false;
  // Goes from the highest byte down and skips leading zero bytes, but keeps later ones: 256 gives
  // "0100".
  for (int i = 31; i >= 0; --i) {
    const uint8_t c = static_cast<uint8_t>(w[i / 8] >> (8 * (i % 8)));
    if (c != 0) started = true;
    if (started) {
      s.push_back(kDigits[c >> 4]);
      s.push_back(kDigits[c & 15]);
    }
  }
  return s;
}

}  // namespace wuzo_chain::cvm::vm::storage
