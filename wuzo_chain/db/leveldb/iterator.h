/*
 * Declares a bounded iterator over encoded store keys and a range iterator built on it, which
 * takes ownership of the one it is given. Moving methods return whether the new position is within
 * bounds, and Key and Value may be read only while it is.
 */
#pragma once

// Iterators over the engine's raw keys.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/leveldb/engine.h"
#include "wuzo_chain/db/leveldb/engine.h"

namespace wuzo_chain::db::leveldb {

// The bounds are separate bits, one for each end, so RangeOpen is 0x01 | 0x10 and each end can be
// tested alone.
inline constexpr uint8_t RangeClose = 0x00;
inline constexpr uint8_t RangeLOpen = 0x01;
inline constexpr uint8_t RangeROpen = 0x10;
inline constexpr uint8_t RangeOpen = 0x11;
inline constexpr uint8_t IteratorForward = 0;
inline constexpr uint8_t IteratorBackward = 1;

class Iterator {
 public:
  explicit Iterator(std::unique_ptr<platform::leveldb::Iterator> it, std::string start = {},
                    std::optional<std::string> limit = {})
      : it_(std::move(it)), start_(std::move(start)), limit_(std::move(limit)) {}

  bool First();
  bool Last();
  bool Seek(std::string_view key);
  bool Next();
  bool Prev();
  bool Valid() const;
  std::string_view Key() const { return it_->key(); }
  std::string_view Value() const { return it_->value(); }
  // Afterwards only Valid and GetError may be called, as they alone check for the missing engine
  // iterator.
  void Release() { it_.reset(); }
  Error GetError() const { return it_ ? it_->status() : Error(); }
  // The value at key when the iterator finds exactly that key.
  std::optional<std::string> Find(std::string_view key);

 private:
  std::unique_ptr<platform::leveldb::Iterator> it_;
  std::string start_;
  std::optional<std::string> limit_;
};

struct Range {
  std::string Min, Max;  // empty: no bound
  uint8_t Type = RangeClose;
};

// A negative Count means no cap, but a negative Offset makes the whole range empty.
struct Limit {
  int64_t Offset = 0;
  int64_t Count = -1;
};

class RangeLimitIterator {
 public:
  RangeLimitIterator(Iterator it, Range r, Limit l);
  bool Valid() const;
  void Next();
  Iterator& GetIterator() { return it_; }

 private:
  Iterator it_;
  Range r_;
  Limit l_;
  int64_t step_ = 0;
};

}  // namespace wuzo_chain::db::leveldb
