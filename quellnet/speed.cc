/*
 * Remembers the latest reply time of a bounded number of peers and orders lists of peers by it.
 * SpeedTable pairs a hash map with a list in recording order, both guarded by one mutex.
 * AddrNetSpeedASC copies the times out when it is built, so sorting needs no lock and later
 * recordings do not alter it.
 */
#include "quellnet/speed.h"

#include <algorithm>
#include <unordered_set>

namespace quellnet {

void SpeedTable::Record(const AddressNet& addr, std::chrono::nanoseconds speed) {
  std::lock_guard lock(mu_);
  if (auto it = speeds_.find(addr); it != speeds_.end()) {
    it->second.speed = speed;
    // Splicing moves the list node without copying it, so the iterator stored in age stays valid.
    order_.splice(order_.begin(), order_, it->second.age);
    return;
  }
  order_.push_front(addr);
  speeds_.emplace(addr, Entry{speed, order_.begin()});
  if (speeds_.size() > capacity_) {
    // The map entry goes first, because its key is read from the list node that the next line
    // destroys.
    speeds_.erase(order_.back());
    order_.pop_back();
  }
}

std::optional<std::chrono::nanoseconds> SpeedTable::Find(const AddressNet& addr) const {
  std::lock_guard lock(mu_);
  auto it = speeds_.find(addr);
  if (it == speeds_.end()) return std::nullopt;
  return it->second.speed;
}

size_t SpeedTable::Size() const {
  std::lock_guard lock(mu_);
  return speeds_.size();
}

AddrNetSpeedASC::AddrNetSpeedASC(const std::vector<AddressNet>& ids, const SpeedTable& table) {
  std::unordered_set<std::string_view> seen;
  for (const AddressNet& id : ids) {
    if (!seen.insert(id).second) continue;
    // Each Find locks separately, so a list built during recordings may mix older and newer times.
    addrs.push_back({id, table.Find(id).value_or(std::chrono::nanoseconds(0)).count()});
  }
}

std::vector<AddrNetSpeedInfo> AddrNetSpeedASC::Sort() {
  std::sort(addrs.begin(), addrs.end(),
            [](const AddrNetSpeedInfo& a, const AddrNetSpeedInfo& b) { return a.Speed < b.Speed; });
  return addrs;
}

AddrNetSpeedASC NewAddrNetSpeedASC(const SpeedTable& table, const std::vector<AddressNet>& addrs) {
  return AddrNetSpeedASC(addrs, table);
}

void AddNodeAddrSpeed(SpeedTable& table, const AddressNet& addr, std::chrono::nanoseconds speed) {
  table.Record(addr, speed);
}

std::vector<AddrNetSpeedInfo> SortNetAddrForSpeed(const SpeedTable& table,
                                                  const std::vector<AddressNet>& netAddrs) {
  return NewAddrNetSpeedASC(table, netAddrs).Sort();
}

}  // namespace quellnet
