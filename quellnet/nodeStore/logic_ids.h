#pragma once

// The target points of a root id and the logic-id table that keeps, for each point, the known
// id nearest to it; the orders of id lists; the fixed splits of the id space.

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quellnet/nodeStore/id.h"

namespace quellnet::nodeStore {

// Target points, and slots, of every logic-id table built from now on. Ids are 256-bit
// numbers, so a table never has more than 256 slots.
extern std::atomic<unsigned> NodeIdLevel;
unsigned TableLevel();

// Ids to be ordered by XOR distance to a point.
class Kademlia {
 public:
  explicit Kademlia(size_t capacity = 0) { nodes_.reserve(capacity); }
  // Appends each id not yet in the list (by value).
  void Add(const U256& id);
  void Add(std::string_view id) { Add(U256::FromBytes(id)); }
  // The list sorted nearest first to the target, reordered in place.
  const std::vector<U256>& Get(const U256& target);

  size_t Len() const { return nodes_.size(); }
  bool Less(size_t i, size_t j) const { return (nodes_[i] ^ findNode_) < (nodes_[j] ^ findNode_); }
  void Swap(size_t i, size_t j) { std::swap(nodes_[i], nodes_[j]); }

 private:
  U256 findNode_;
  std::vector<U256> nodes_;
  std::set<U256> seen_;  // keeps Add from scanning the list
};

inline Kademlia NewKademlia(size_t capacity) { return Kademlia(capacity); }

// Numbers, largest first.
struct IdDESC {
  std::vector<U256> ids;
  size_t Len() const { return ids.size(); }
  bool Less(size_t i, size_t j) const { return ids[i] > ids[j]; }
  void Swap(size_t i, size_t j) { std::swap(ids[i], ids[j]); }
  void Sort();
};

// Addresses by their bytes, largest first (a proper prefix below the longer string).
struct AddressBytes {
  std::vector<std::string> ids;
  size_t Len() const { return ids.size(); }
  bool Less(size_t i, size_t j) const { return ids[i] > ids[j]; }
  void Swap(size_t i, size_t j) { std::swap(ids[i], ids[j]); }
  void Sort();
};

// Target point i of a root is the root with bit i flipped. The points are cached per root
// value; the root is shared with the caller, whose later changes are seen.
class LogicNumBuider {
 public:
  struct Points {
    std::vector<std::string> bytes;  // minimal forms
    std::vector<U256> nums;
  };

  LogicNumBuider(std::shared_ptr<const std::string> id, unsigned level);
  // The points in minimal form, point i at position i. A later rebuild leaves this list as it is.
  std::shared_ptr<const std::vector<std::string>> GetNodeNetworkNum();
  std::shared_ptr<const Points> GetPoints();

 private:
  std::shared_mutex lock_;
  std::shared_ptr<const std::string> id_;
  const unsigned level_;
  std::string idStr_;  // hexadecimal root of the cached points; empty before the first build
  std::shared_ptr<const Points> ids_;
};

inline LogicNumBuider NewLogicNumBuider(std::shared_ptr<const std::string> id, unsigned level) {
  return LogicNumBuider(std::move(id), level);
}

// The logic-id table of one root: slot i holds the offered id nearest to target point i. Used
// by one task at a time.
class Ids {
 public:
  Ids(std::string root, unsigned level);

  // Offers an id: whether any slot changed, and the ids that lost a slot and hold none now,
  // listed once per slot lost.
  std::pair<bool, std::vector<std::string>> AddId(std::string_view id);
  // What AddId would answer, without changing the table.
  std::pair<bool, std::vector<std::string>> Probe(std::string_view id);
  // Whether some slot holds an id of this value.
  bool Holds(std::string_view id) const;
  unsigned Level() const { return level_; }
  // The distinct ids held, in no fixed order.
  std::vector<std::string> GetIds() const;
  const std::string& GetIndex(size_t i) const { return ids_[i]; }
  int64_t Count() const { return count_; }

 private:
  const unsigned level_;
  const std::shared_ptr<const std::string> root_;
  std::vector<std::string> ids_;
  std::vector<U256> nums_;  // ids_ as numbers
  int64_t count_ = 0;
  LogicNumBuider logicNumBuider_;
};

inline Ids NewIds(std::string root, unsigned level) { return Ids(std::move(root), level); }

// The n - 1 inner boundaries k * floor((2^256 - 1) / n), ascending.
std::vector<U256> BuildArithmeticSequence(uint64_t n);
// The boundaries of 16, 6 and 4 equal ranges, for hosts.
const std::vector<U256>& Number_interval();
const std::vector<U256>& Number_interval06();
const std::vector<U256>& Number_quarter();

}  // namespace quellnet::nodeStore
