#pragma once

// The write-back overlay of one store: pending puts and deletes that every read merges over
// the engine, until a commit form of LevelDB writes them or ResetSnap drops them.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wuzo_chain/db/leveldb/engine.h"

namespace wuzo_chain::db::leveldb {

class LevelDB;

// "leveldb: not found", the engine's not-found result.
extern const Error ErrNotFound;

using Value = std::optional<std::string>;
// Ordered maps, so that a range read visits only the pending keys inside its range.
using PendingKeys = std::map<std::string, Value, std::less<>>;
using PendingRem = std::set<std::string, std::less<>>;

class LeveldbSnap {
 public:
  explicit LeveldbSnap(std::shared_ptr<Engine> db) : db_(std::move(db)) {}

  // The key by value: the pending tree keeps it without a second copy.
  Error Put(std::string key, Value value);
  // The keys are taken: the pending deletes keep them without a copy.
  void Del(std::vector<std::string> keys);
  // The merged read of one key: ErrNotFound when neither the overlay nor the engine holds it;
  // an empty engine value reads as no value.
  Result<Value> Get(std::string_view key) const;
  // One entry per key: a missing key gives an empty value, an engine value a copy of it.
  std::vector<Value> MGet(std::span<const std::string> keys) const;
  // The merged content of [start, stop); the range type is not used.
  std::map<std::string, std::string> GetInRange(std::string_view start, std::string_view stop,
                                                uint8_t rangeType) const;
  // Calls visit(key, value) for the merged content of [start, stop) in key order, under the
  // shared lock; a pending put without a value gives an empty one. The views last for the call.
  template <class Visit>
  void ScanRange(std::string_view start, std::string_view stop, Visit&& visit) const;
  void DelInRange(std::string_view start, std::string_view stop);
  static bool checkKeyInRange(std::string_view key, std::string_view start, std::string_view stop) {
    return start <= key && key < stop;
  }
  void DelInKey(std::string_view) {}
  // Copies taken under the lock.
  PendingKeys GetKeys() const;
  PendingRem GetRem() const;
  static std::string DecodeKey(std::string_view key) { return std::string(key); }
  // Whether the key is present: a pending put with or without a value, or a committed key even
  // with an empty value.
  Result<bool> Has(std::string_view key) const;
  std::unique_ptr<platform::leveldb::Iterator> NewIterator() const { return db_->NewIterator(); }

  // An undo journal over the pending changes, so that a group of writes can be taken back as a
  // whole. While one is open, the first change of each key keeps what the overlay held for it:
  // DropJournal puts that back, CloseJournal keeps the changes. Writes of other tasks meanwhile
  // are journaled alike; a commit to the engine is not undone, and ResetSnap ends the journal.
  void OpenJournal();
  void CloseJournal();
  void DropJournal();

 private:
  friend class LevelDB;
  struct Prior {
    std::optional<Value> put;  // the pending put, when there was one
    bool removed = false;      // a pending delete
  };
  struct Undo {
    std::string key;
    Prior prior;
  };
  void journalLocked(std::string_view key) { journalLocked(key, KeyFilter::Hash(key)); }
  void journalLocked(std::string_view key, uint64_t h);

  // Where the overlay holds a key: a pending put or a pending delete, never both.
  struct Where {
    PendingKeys::const_iterator put;
    bool removed = false;
  };
  // A filter over every key the trees hold, and some they held since it was last built: a key
  // it has not met is in neither tree, so that a read or write of such a key, most of them,
  // walks neither tree. Its size follows the keys it has met.
  class KeyFilter {
   public:
    static uint64_t Hash(std::string_view k) { return std::hash<std::string_view>()(k); }
    bool May(uint64_t h) const {
      if (bits_.empty()) return false;
      auto [a, b] = probes(h);
      return (bits_[a >> 6] >> (a & 63) & 1) && (bits_[b >> 6] >> (b & 63) & 1);
    }
    void Add(uint64_t h) {
      auto [a, b] = probes(h);
      bits_[a >> 6] |= uint64_t{1} << (a & 63);
      bits_[b >> 6] |= uint64_t{1} << (b & 63);
      adds_++;
    }
    // Whether it must be built again before the next Add: 16 bits per key met keep false
    // answers near 1 %.
    bool Full() const { return adds_ * 16 >= bits_.size() * 64; }
    // Empty, sized for keys keys and room for four times as many, so that a growing overlay
    // builds it again seldom: each build hashes every key.
    void Reset(size_t keys);

   private:
    std::pair<size_t, size_t> probes(uint64_t h) const {
      const uint64_t mask = bits_.size() * 64 - 1;
      return {h & mask, (h * 0x9e3779b97f4a7c15ULL >> 32) & mask};
    }
    std::vector<uint64_t> bits_;
    size_t adds_ = 0;
  };
  // Every change of keys_ and rem_ goes through these, which keep the filter over them; the
  // caller holds the lock for writing.
  std::optional<Where> findLocked(std::string_view key) const {
    return findLocked(key, KeyFilter::Hash(key));
  }
  std::optional<Where> findLocked(std::string_view key, uint64_t h) const;
  void putLocked(std::string key, Value value) {
    const uint64_t h = KeyFilter::Hash(key);
    putLocked(std::move(key), std::move(value), h);
  }
  void putLocked(std::string key, Value value, uint64_t h);
  void removeLocked(std::string key);
  // Neither a pending put nor a pending delete any more.
  void forgetLocked(std::string_view key);
  void clearLocked();
  void noteLocked(uint64_t h);

  // Every change of a key while a journal is open, with what the overlay held for it before,
  // undone last first: the first change's entry restores the overlay as it was. Appending costs
  // no lookup, where a table of first changes hashed every key of a count once more.
  std::optional<std::vector<Undo>> journal_;
  mutable std::shared_mutex mu_;
  uint64_t seq_ = 0;
  std::shared_ptr<Engine> db_;
  PendingKeys keys_;
  PendingRem rem_;
  KeyFilter filter_;
};

// One pass over the engine's range merged with the pending keys of the same range, so that the
// cost follows the range and not the whole overlay. Pending puts and deletes never share a key.
template <class Visit>
void LeveldbSnap::ScanRange(std::string_view start, std::string_view stop, Visit&& visit) const {
  std::shared_lock lock(mu_);
  auto it = db_->NewIterator();
  it->Seek(start);
  auto p = keys_.lower_bound(start);
  auto r = rem_.lower_bound(start);
  bool engine = it->Valid() && it->key() < stop;
  bool pending = p != keys_.end() && p->first < stop;
  while (engine || pending) {
    if (pending && (!engine || p->first <= it->key())) {
      if (engine && p->first == it->key()) {
        it->Next();
        engine = it->Valid() && it->key() < stop;
      }
      visit(std::string_view(p->first),
            p->second ? std::string_view(*p->second) : std::string_view());
      ++p;
      pending = p != keys_.end() && p->first < stop;
      continue;
    }
    std::string_view k = it->key();
    while (r != rem_.end() && *r < k) ++r;
    if (r == rem_.end() || *r != k) visit(k, it->value());
    it->Next();
    engine = it->Valid() && it->key() < stop;
  }
}

}  // namespace wuzo_chain::db::leveldb
