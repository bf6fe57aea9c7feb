#include "wuzo_chain/db/leveldb/snap.h"

#include <algorithm>
#include <mutex>

namespace wuzo_chain::db::leveldb {

const Error ErrNotFound = Error::New("leveldb: not found");

LeveldbSnap::Node* LeveldbSnap::probeLocked(std::string_view key, uint64_t h) const {
  if (index_.empty()) return nullptr;
  const size_t mask = index_.size() - 1;
  for (size_t i = h & mask; index_[i].node; i = (i + 1) & mask) {
    if (index_[i].hash == h && index_[i].node->key == key) return index_[i].node;
  }
  return nullptr;
}

const LeveldbSnap::Node* LeveldbSnap::findLocked(std::string_view key, uint64_t h) const {
  const Node* n = probeLocked(key, h);
  return n && n->state != State::kNone ? n : nullptr;
}

void LeveldbSnap::indexLocked(Node* n) {
  const size_t mask = index_.size() - 1;
  size_t i = n->hash & mask;
  while (index_[i].node) i = (i + 1) & mask;
  index_[i] = Bucket{n->hash, n};
}

LeveldbSnap::Node& LeveldbSnap::nodeLocked(std::string key, uint64_t h) {
  if (Node* n = probeLocked(key, h)) return *n;
  if ((nodes_.size() + 1) * 2 > index_.size()) {
    // Grown from the buckets alone: their hashes place them, no node is read.
    std::vector<Bucket> old = std::move(index_);
    index_.assign(std::max<size_t>(1024, old.size() * 2), Bucket{0, nullptr});
    for (const Bucket& b : old) {
      if (b.node) indexLocked(b.node);
    }
  }
  const uint64_t head = Head(key);
  Node& n = nodes_.emplace_back(Node{std::move(key), Value(), h, State::kNone});
  indexLocked(&n);
  refs_.push_back(Ref{head, &n});
  none_++;
  return n;
}

void LeveldbSnap::setLocked(Node& n, State state, Value value, bool journaled) {
  if (n.state == State::kNone && state == State::kNone) return;
  if (n.state == State::kNone) none_--;
  if (state == State::kNone) none_++;
  if (journaled && journal_) {
    // The value it held moves to the journal, which needs no copy of it: the node takes a new
    // one.
    journal_->push_back(Undo{&n, std::move(n.value), n.state});
  }
  n.value = std::move(value);
  n.state = state;
}

void LeveldbSnap::clearLocked() {
  nodes_.clear();
  refs_.clear();
  // The buckets keep their number: the next block's overlay grows as large again.
  std::fill(index_.begin(), index_.end(), Bucket{0, nullptr});
  none_ = 0;
}

void LeveldbSnap::compactLocked() {
  if (journal_ || none_ < 4096 || none_ * 2 < nodes_.size()) return;
  std::deque<Node> kept;
  for (Node& n : nodes_) {
    if (n.state != State::kNone) kept.push_back(std::move(n));
  }
  nodes_ = std::move(kept);
  refs_.clear();
  std::fill(index_.begin(), index_.end(), Bucket{0, nullptr});
  for (Node& n : nodes_) {
    indexLocked(&n);
    refs_.push_back(Ref{Head(n.key), &n});
  }
  none_ = 0;
}

std::vector<LeveldbSnap::Node*> LeveldbSnap::rangeLocked(std::string_view start,
                                                         std::string_view stop, bool prefix) const {
  std::vector<Node*> out;
  const uint64_t lo = Head(start);
  if (prefix) {
    // The bytes of the prefix within the head must match; the rest of a longer one is read, and
    // so is a key too short to hold the prefix, whose padding may match it.
    const uint64_t mask = start.size() >= 8 ? ~uint64_t{0} : ~(~uint64_t{0} >> (8 * start.size()));
    for (const Ref& r : refs_) {
      if ((r.head & mask) != lo) continue;
      Node* n = r.node;
      if (n->state == State::kNone) continue;
      if ((start.size() > 8 || n->key.size() < start.size()) && !n->key.starts_with(start)) {
        continue;
      }
      out.push_back(n);
    }
  } else {
    if (!(start < stop)) return out;
    const uint64_t hi = Head(stop);
    for (const Ref& r : refs_) {
      if (r.head < lo || r.head > hi) continue;
      Node* n = r.node;
      if (n->state == State::kNone) continue;
      if ((r.head == lo && n->key < start) || (r.head == hi && !(n->key < stop))) continue;
      out.push_back(n);
    }
  }
  std::sort(out.begin(), out.end(), [](const Node* a, const Node* b) { return a->key < b->key; });
  return out;
}

void LeveldbSnap::OpenJournal() {
  std::unique_lock lock(mu_);
  journal_.emplace();
}

void LeveldbSnap::CloseJournal() {
  std::unique_lock lock(mu_);
  journal_.reset();
}

void LeveldbSnap::DropJournal() {
  std::unique_lock lock(mu_);
  if (!journal_) return;
  std::vector<Undo> undo = std::move(*journal_);
  journal_.reset();
  for (auto u = undo.rbegin(); u != undo.rend(); ++u) {
    setLocked(*u->node, u->state, std::move(u->value), false);
  }
}

Error LeveldbSnap::Put(std::string key, Value value) {
  std::unique_lock lock(mu_);
  putLocked(std::move(key), std::move(value));
  return {};
}

void LeveldbSnap::PutAll(std::span<std::pair<std::string, Value>> pairs) {
  // A block's puts land all over a large index: each one's bucket, and then the node it names,
  // is fetched some puts ahead, so that the misses overlap instead of coming one at a time.
  constexpr size_t kAhead = 8;
  std::vector<uint64_t> hashes(pairs.size());
  for (size_t i = 0; i < pairs.size(); ++i) hashes[i] = Hash(pairs[i].first);
  std::unique_lock lock(mu_);
  auto bucket = [&](size_t i) -> const Bucket* {
    return index_.empty() ? nullptr : &index_[hashes[i] & (index_.size() - 1)];
  };
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i + 2 * kAhead < pairs.size()) {
      if (const Bucket* b = bucket(i + 2 * kAhead)) __builtin_prefetch(b);
    }
    if (i + kAhead < pairs.size()) {
      if (const Bucket* b = bucket(i + kAhead); b && b->node) __builtin_prefetch(b->node);
    }
    auto& [k, v] = pairs[i];
    setLocked(nodeLocked(std::move(k), hashes[i]), State::kPut, std::move(v));
  }
}

void LeveldbSnap::Del(std::vector<std::string> keys) {
  std::unique_lock lock(mu_);
  for (std::string& k : keys) removeLocked(std::move(k));
}

Result<Value> LeveldbSnap::Get(std::string_view key) const {
  std::shared_lock lock(mu_);
  if (const Node* n = findLocked(key)) {
    if (n->state == State::kRemoved) return Value();
    return n->value;
  }
  auto got = db_->Get(key);
  if (!got) return std::unexpected(got.error());
  if (!*got) return std::unexpected(ErrNotFound);
  if ((*got)->empty()) return Value();
  return std::move(*got);
}

Result<bool> LeveldbSnap::Has(std::string_view key) const {
  std::shared_lock lock(mu_);
  if (const Node* n = findLocked(key)) return n->state == State::kPut;
  auto got = db_->Get(key);
  if (!got) return std::unexpected(got.error());
  return got->has_value();
}

Result<std::vector<bool>> LeveldbSnap::MHas(std::span<const std::string> keys) const {
  std::shared_lock lock(mu_);
  std::vector<bool> out(keys.size());
  std::vector<size_t> engine;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (const Node* n = findLocked(keys[i])) {
      out[i] = n->state == State::kPut;
    } else {
      engine.push_back(i);
    }
  }
  if (engine.empty()) return out;
  // In key order, each read lands near the one before in the engine's tables and caches. Point
  // reads, not one iterator's seeks: a seek visits every level, where a point read of a key the
  // engine lacks, most of a new block's, stops at the tables' filters.
  std::sort(engine.begin(), engine.end(), [&](size_t a, size_t b) { return keys[a] < keys[b]; });
  for (size_t i : engine) {
    auto got = db_->Get(keys[i]);
    if (!got) return std::unexpected(got.error());
    out[i] = got->has_value();
  }
  return out;
}

std::vector<Value> LeveldbSnap::MGet(std::span<const std::string> keys) const {
  std::shared_lock lock(mu_);
  std::vector<Value> out;
  out.reserve(keys.size());
  std::unique_ptr<platform::leveldb::Iterator> it;
  for (const std::string& k : keys) {
    if (const Node* n = findLocked(k)) {
      if (n->state == State::kRemoved) {
        out.emplace_back();
      } else {
        out.push_back(n->value);
      }
      continue;
    }
    if (!it) it = db_->NewIterator();
    it->Seek(k);
    if (it->Valid() && it->key() == k) {
      out.emplace_back(std::string(it->value()));
    } else {
      out.emplace_back(std::string());
    }
  }
  return out;
}

std::map<std::string, std::string> LeveldbSnap::GetInRange(std::string_view start,
                                                           std::string_view stop,
                                                           uint8_t /*rangeType*/) const {
  std::map<std::string, std::string> out;
  ScanRange(start, stop,
            [&](std::string_view k, std::string_view v) { out.emplace_hint(out.end(), k, v); });
  return out;
}

void LeveldbSnap::DelInRange(std::string_view start, std::string_view stop) {
  std::unique_lock lock(mu_);
  std::vector<std::string> found;
  auto it = db_->NewIterator();
  for (it->Seek(start); it->Valid() && it->key() < stop; it->Next()) {
    found.emplace_back(it->key());
  }
  it.reset();
  for (const Node* n : rangeLocked(start, stop)) {
    if (n->state == State::kPut) found.push_back(n->key);
  }
  for (std::string& k : found) removeLocked(std::move(k));
}

PendingKeys LeveldbSnap::GetKeys() const {
  std::shared_lock lock(mu_);
  PendingKeys out;
  for (const Node& n : nodes_) {
    if (n.state == State::kPut) out.emplace(n.key, n.value);
  }
  return out;
}

PendingRem LeveldbSnap::GetRem() const {
  std::shared_lock lock(mu_);
  PendingRem out;
  for (const Node& n : nodes_) {
    if (n.state == State::kRemoved) out.insert(n.key);
  }
  return out;
}

}  // namespace wuzo_chain::db::leveldb
