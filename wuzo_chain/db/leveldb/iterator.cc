/*
 * Keeps a raw engine iterator within a half-open key range, and layers offset, count and open or
 * closed bounds on top. Moves go straight to the engine, and Valid then decides whether the
 * position counts.
 */
#include "wuzo_chain/db/leveldb/iterator.h"

namespace wuzo_chain::db::leveldb {

bool Iterator::Valid() const {
  if (!it_ || !it_->Valid()) return false;
  std::string_view k = it_->key();
  return k >= start_ && (!limit_ || k < *limit_);
}

bool Iterator::First() {
  it_->Seek(start_);
  return Valid();
}

bool Iterator::Last() {
  // The limit is exclusive, so the last key is one step before the first key at or above it. When
  // no key is that high, it is the store's last key.
  if (limit_) {
    it_->Seek(*limit_);
    it_->Valid() ? it_->Prev() : it_->SeekToLast();
  } else {
    it_->SeekToLast();
  }
  return Valid();
}

bool Iterator::Seek(std::string_view key) {
  it_->Seek(key < start_ ? std::string_view(start_) : key);
  return Valid();
}

bool Iterator::Next() {
  it_->Next();
  return Valid();
}

bool Iterator::Prev() {
  it_->Prev();
  return Valid();
}

// Ignores the iterator's bounds and moves its position.
std::optional<std::string> Iterator::Find(std::string_view key) {
  it_->Seek(key);
  if (it_->Valid() && it_->key() == key) return std::string(it_->value());
  return std::nullopt;
}

RangeLimitIterator::RangeLimitIterator(Iterator it, Range r, Limit l)
    : it_(std::move(it)), r_(std::move(r)), l_(l) {
  if (l_.Offset < 0) return;
  if (r_.Min.empty()) {
    it_.First();
  } else {
    it_.Seek(r_.Min);
    if ((r_.Type & RangeLOpen) && it_.Valid() && it_.Key() == r_.Min) it_.Next();
  }
  for (int64_t i = 0; i < l_.Offset && it_.Valid(); i++) it_.Next();
}

bool RangeLimitIterator::Valid() const {
  if (l_.Offset < 0 || !it_.Valid()) return false;
  // Entries skipped for the offset do not count as steps.
  if (l_.Count >= 0 && step_ >= l_.Count) return false;
  if (r_.Max.empty()) return true;
  std::string_view k = it_.Key();
  return (r_.Type & RangeROpen) ? k < r_.Max : k <= r_.Max;
}

void RangeLimitIterator::Next() {
  step_++;
  it_.Next();
}

}  // namespace wuzo_chain::db::leveldb
