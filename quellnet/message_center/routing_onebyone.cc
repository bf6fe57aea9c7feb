/*
 * Chooses the destinations of a kind-18 message by id value. On a super node,
 * routerSearchNodeOnebyone2 gathers the own id and the ring peers that are not blocked,
 * GetSortSession puts them in descending order and finds where the reference falls, and the
 * selection spreads out from there. The order depends on the set of ids alone and is shared
 * between calls through the engine, while the split depends on the message and is counted anew.
 */
#include <algorithm>

#include "quellnet/engine/engine.h"
#include "quellnet/message_center/routing_steps.h"
#include "quellnet/nodeStore/id.h"

namespace quellnet::message_center {

using nodeStore::U256;
using platform::error::Error;

uint16_t SearchNum(const Message& m) {
  if (!m.Body || !m.Body->Content || m.Body->Content->size() < 2) return 1;
  const std::string& c = *m.Body->Content;
  // Without the casts a signed char of 0x80 or more would be sign-extended and spoil the high
  // byte.
  return static_cast<uint16_t>(static_cast<uint8_t>(c[0]) | (static_cast<uint8_t>(c[1]) << 8));
}

std::pair<std::vector<AddressNet>, size_t> GetSortSession(const Message& m,
                                                          std::vector<AddressNet>& ids,
                                                          engine::Engine& sessionEngine) {
  // The key is the concatenation of the ids, so they are sorted first: the same set in another
  // order must find the same entry.
  std::sort(ids.begin(), ids.end(), std::greater<>());
  std::string key;
  for (const AddressNet& id : ids) key += id;

  std::vector<AddressNet> ordered;
  if (auto [cached, found] = sessionEngine.GetSortSessionByKey(key); found) {
    ordered.assign(cached.begin(), cached.end());
  } else {
    std::vector<U256> values;
    values.reserve(ids.size());
    for (const AddressNet& id : ids) values.push_back(U256::FromBytes(id));
    std::stable_sort(values.begin(), values.end(), std::greater<>());
    std::vector<engine::AddressNet> store;
    for (const U256& v : values) {
      ordered.push_back(v.FullBytes(32));
      store.emplace_back(ordered.back());
    }
    sessionEngine.SetSortSessionByKey(key, std::move(store));
  }

  const MessageHead empty;
  const MessageHead& h = m.Head ? *m.Head : empty;
  const U256 reference =
      U256::FromBytes(Present(h.RecvVnode) ? *h.RecvVnode : h.RecvId.value_or(AddressNet()));
  size_t above = 0;
  for (const AddressNet& id : ordered) {
    // An id equal to the reference is not above it: for 0x90, 0x70, 0x30, 0x10 a reference of 0x50
    // gives 2, and 0x70 gives 1.
    if (U256::FromBytes(id) > reference) above++;
  }
  return {std::move(ordered), above};
}

std::pair<std::vector<AddressNet>, Error> routerSearchNodeOnebyone2(const Message& m, uint64_t,
                                                                    const RouteContext& c,
                                                                    const BlockAddr& blockAddr,
                                                                    uint16_t searchNum,
                                                                    const From& excluded) {
  const AddressNet& self = c.nodeManager.NodeSelf->IdInfo.Id;
  const std::optional<AddressNet> recv = m.Head ? m.Head->RecvId : std::nullopt;
  std::vector<AddressNet> result;
  std::vector<AddressNet> candidates{self};
  const auto names = c.sessionEngine.DownUpNames(c.nodeManager.AreaNameSelf);
  for (const std::string& name : *names) {
    if (excluded && name == *excluded) continue;
    // A directly connected receiver comes first, whatever its failures.
    if (recv && name == *recv) result.push_back(name);
    // The receiver can be entered here as well and then be selected twice.
    if (BlockCount(blockAddr, name) < kBlockedAt) candidates.push_back(name);
  }

  if (!c.nodeManager.NodeSelf->GetIsSuper()) {
    for (const AddressNet& id : candidates) {
      if (id != self) {
        result.push_back(id);
        return {std::move(result), {}};
      }
    }
    return {std::move(result), Error::New("do not get any super node in conns")};
  }

  auto [ordered, g] = GetSortSession(m, candidates, c.sessionEngine);
  const size_t n = ordered.size();
  const size_t want = searchNum;
  if (g == 0) {
    // Nothing above the reference: the largest ones, going down.
    for (size_t i = 0; i < n && i < want; i++) result.push_back(ordered[i]);
  } else if (g < n) {
    // Alternately the nearest above (going up) and the nearest at or below (going down).
    for (size_t i = 1; i <= n; i++) {
      // With 0x90, 0x70, 0x30, 0x10 and g = 2, i = 1 takes 0x70 and 0x30, and i = 2 takes 0x90 and
      // 0x10. The check i <= g keeps g - i from wrapping below zero.
      if (i <= g) result.push_back(ordered[g - i]);
      if (g + i - 1 < n) result.push_back(ordered[g + i - 1]);
    }
    // The cut counts a receiver entry put in front, while the two edge branches add up to want ids
    // after it.
    if (result.size() > want) result.resize(want);
  } else {
    // Everything above the reference: the smallest ones, going up.
    for (size_t i = 0; i < n && i < want; i++) result.push_back(ordered[n - 1 - i]);
  }
  return {std::move(result), {}};
}

}  // namespace quellnet::message_center
