#pragma once

// Reply times of peers, with which a host orders peers fastest first.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quellnet/nodeStore/address.h"

namespace quellnet {

using nodeStore::AddressNet;

struct AddrNetSpeedInfo {
  AddressNet AddrNet;
  int64_t Speed = 0;  // nanoseconds; 0 when none is recorded

  friend bool operator==(const AddrNetSpeedInfo&, const AddrNetSpeedInfo&) = default;
};

// The last recorded reply time per peer, one table per node (its area holds it). It keeps at most
// `capacity` peers: recording one more drops the least recently recorded, which then reads as never
// recorded.
class SpeedTable {
 public:
  static constexpr size_t kDefaultCapacity = 100000;
  explicit SpeedTable(size_t capacity = kDefaultCapacity) : capacity_(capacity ? capacity : 1) {}

  void Record(const AddressNet& addr, std::chrono::nanoseconds speed);
  std::optional<std::chrono::nanoseconds> Find(const AddressNet& addr) const;
  size_t Size() const;

 private:
  struct Entry {
    std::chrono::nanoseconds speed;
    std::list<AddressNet>::iterator age;
  };
  const size_t capacity_;
  mutable std::mutex mu_;
  std::list<AddressNet> order_;  // most recently recorded first
  std::unordered_map<AddressNet, Entry> speeds_;
};

class AddrNetSpeedASC {
 public:
  // The ids without repeats (the first occurrence stays), each with its time in the table.
  AddrNetSpeedASC(const std::vector<AddressNet>& addrs, const SpeedTable& table);

  size_t Len() const { return addrs.size(); }
  bool Less(size_t i, size_t j) const { return addrs[i].Speed <= addrs[j].Speed; }
  void Swap(size_t i, size_t j) { std::swap(addrs[i], addrs[j]); }
  // Ascending by Speed; equal times in no fixed order.
  std::vector<AddrNetSpeedInfo> Sort();

  std::vector<AddrNetSpeedInfo> addrs;
};

AddrNetSpeedASC NewAddrNetSpeedASC(const SpeedTable& table, const std::vector<AddressNet>& addrs);
void AddNodeAddrSpeed(SpeedTable& table, const AddressNet& addr, std::chrono::nanoseconds speed);
// The peers without repeats, fastest first; peers never recorded come first, at 0.
std::vector<AddrNetSpeedInfo> SortNetAddrForSpeed(const SpeedTable& table,
                                                  const std::vector<AddressNet>& netAddrs);

}  // namespace quellnet
