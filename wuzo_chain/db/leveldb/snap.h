#pragma once

// The write-back overlay of one store: pending puts and deletes that every read merges over
// the engine, until a commit form of LevelDB writes them or ResetSnap drops them.

#include <algorithm>
#include <cstdint>
#include <deque>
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
// Ordered copies of the pending puts and deletes.
using PendingKeys = std::map<std::string, Value, std::less<>>;
using PendingRem = std::set<std::string, std::less<>>;

class LeveldbSnap {
 public:
  explicit LeveldbSnap(std::shared_ptr<Engine> db) : db_(std::move(db)) {}

  // The key by value: the pending table keeps it without a second copy.
  Error Put(std::string key, Value value);
  // Put of each pair in turn under one taking of the lock; the pairs are taken.
  void PutAll(std::span<std::pair<std::string, Value>> pairs);
  // The keys are taken: the pending deletes keep them without a copy.
  void Del(std::vector<std::string> keys);
  // The merged read of one key: ErrNotFound when neither the overlay nor the engine holds it;
  // an empty engine value reads as no value.
  Result<Value> Get(std::string_view key) const;
  // One entry per key: a missing key gives an empty value, an engine value a copy of it.
  std::vector<Value> MGet(std::span<const std::string> keys) const;
  // Has of each key, the keys the overlay does not decide read from the engine in key order.
  Result<std::vector<bool>> MHas(std::span<const std::string> keys) const;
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
  // whole. While one is open, each change of a key keeps what the overlay held for it:
  // DropJournal puts that back, CloseJournal keeps the changes. Writes of other tasks meanwhile
  // are journaled alike; a commit to the engine is not undone, and ResetSnap ends the journal.
  void OpenJournal();
  void CloseJournal();
  void DropJournal();

 private:
  friend class LevelDB;
  // What the overlay holds for a key: nothing (a key met once, since committed or taken back),
  // a pending put, or a pending delete.
  enum class State : uint8_t { kNone, kPut, kRemoved };
  struct Node {
    std::string key;
    Value value;  // a pending put's value
    uint64_t hash = 0;
    State state = State::kNone;
  };
  // A node with its key's first eight bytes as a number, so that most of a range read's tests
  // need not reach the node: a smaller number is a smaller key, a greater one a greater key.
  struct Ref {
    uint64_t head;
    Node* node;
  };
  struct Undo {
    Node* node;
    Value value;
    State state;
  };
  static uint64_t Hash(std::string_view k) { return std::hash<std::string_view>()(k); }
  static uint64_t Head(std::string_view k) {
    uint64_t h = 0;
    for (size_t i = 0; i < 8; ++i) {
      h = h << 8 | (i < k.size() ? static_cast<uint8_t>(k[i]) : 0);
    }
    return h;
  }

  // The node of key, whatever it holds, or null when the overlay never met it.
  Node* probeLocked(std::string_view key, uint64_t h) const;
  // The node of key while it holds a put or a delete, else null.
  const Node* findLocked(std::string_view key) const { return findLocked(key, Hash(key)); }
  const Node* findLocked(std::string_view key, uint64_t h) const;
  Node* findLocked(std::string_view key) {
    return const_cast<Node*>(std::as_const(*this).findLocked(key));
  }
  // The node of key, made when the overlay never met it; h is Hash(key).
  Node& nodeLocked(std::string key) {
    const uint64_t h = Hash(key);
    return nodeLocked(std::move(key), h);
  }
  Node& nodeLocked(std::string key, uint64_t h);
  void indexLocked(Node* n);
  // Every change of a node goes through here: an open journal keeps what it held.
  void setLocked(Node& n, State state, Value value, bool journaled = true);
  void putLocked(std::string key, Value value, bool journaled = true) {
    setLocked(nodeLocked(std::move(key)), State::kPut, std::move(value), journaled);
  }
  void removeLocked(std::string key) {
    setLocked(nodeLocked(std::move(key)), State::kRemoved, Value());
  }
  // Neither a pending put nor a pending delete any more, without a journal entry: for the
  // commit forms, whose write is not undone.
  void forgetLocked(Node& n) { setLocked(n, State::kNone, Value(), false); }
  void clearLocked();
  // Drops the nodes that hold nothing once they are most of them, never while a journal points
  // at them.
  void compactLocked();
  // The nodes holding a put or a delete in [start, stop), or, with prefix, whose key begins
  // with start; in key order.
  std::vector<Node*> rangeLocked(std::string_view start, std::string_view stop,
                                 bool prefix = false) const;

  // Every change of a key while a journal is open, with what the overlay held for it before,
  // undone last first: the first change's entry restores the overlay as it was.
  std::optional<std::vector<Undo>> journal_;
  mutable std::shared_mutex mu_;
  uint64_t seq_ = 0;
  std::shared_ptr<Engine> db_;
  // Every node, in the order made. A node moves only when compacted, never while a journal is
  // open, so that the index, the journal and the commit forms point at them.
  std::deque<Node> nodes_;
  std::vector<Ref> refs_;
  // Open addressing over the nodes by hash, at most half full: a key the overlay never met,
  // most reads and writes, costs about one probe.
  struct Bucket {
    uint64_t hash;
    Node* node;
  };
  std::vector<Bucket> index_;
  size_t none_ = 0;  // nodes that hold nothing
};

// One pass over the engine's range merged with the pending keys of the same range: only those
// are sorted, the heads of the others are passed over.
template <class Visit>
void LeveldbSnap::ScanRange(std::string_view start, std::string_view stop, Visit&& visit) const {
  std::shared_lock lock(mu_);
  const std::vector<Node*> pend = rangeLocked(start, stop);
  auto it = db_->NewIterator();
  it->Seek(start);
  auto p = pend.begin();
  bool engine = it->Valid() && it->key() < stop;
  while (engine || p != pend.end()) {
    if (p != pend.end() && (!engine || std::string_view((*p)->key) <= it->key())) {
      if (engine && (*p)->key == it->key()) {
        it->Next();
        engine = it->Valid() && it->key() < stop;
      }
      const Node& n = **p;
      if (n.state == State::kPut) {
        visit(std::string_view(n.key), n.value ? std::string_view(*n.value) : std::string_view());
      }
      ++p;
      continue;
    }
    visit(it->key(), it->value());
    it->Next();
    engine = it->Valid() && it->key() < stop;
  }
}

}  // namespace wuzo_chain::db::leveldb
