#pragma once

// Batches, iterators and options of the LevelDB layer.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace leveldb {
class Env;
class Iterator;
class WriteBatch;
}  // namespace leveldb

namespace platform::leveldb {

// An in-memory file system for stores that never touch the disk (tests, benchmarks).
class MemEnv {
 public:
  MemEnv();
  ~MemEnv();
  MemEnv(const MemEnv&) = delete;
  MemEnv& operator=(const MemEnv&) = delete;
  ::leveldb::Env* get() const { return env_; }

 private:
  ::leveldb::Env* env_;
};

struct Options {
  int cacheMiB = 0;    // block cache; 0 keeps the engine's default
  int filterBits = 0;  // Bloom filter bits per key; 0 for none
  std::shared_ptr<MemEnv> memEnv;
};

// An ordered list of put and delete records, applied atomically by Store::Write.
class Batch {
 public:
  Batch();
  ~Batch();
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  void Put(std::string_view key, std::string_view value);
  void Delete(std::string_view key);
  void Clear();
  // Replaces the records with those of the engine's serialised form: an 8-byte sequence and a
  // 4-byte count, little-endian, then per record a tag (1 put with key and value, 0 delete
  // with key), each string prefixed by its varint length. Anything else is refused and the
  // batch is left unchanged.
  error::Error Load(std::string_view data);
  size_t Count() const { return count_; }
  ::leveldb::WriteBatch* get() const { return b_.get(); }

 private:
  std::unique_ptr<::leveldb::WriteBatch> b_;
  size_t count_ = 0;
};

// The engine's ordered iterator over raw keys.
class Iterator {
 public:
  explicit Iterator(::leveldb::Iterator* it, std::shared_ptr<const void> keepAlive);
  ~Iterator();
  Iterator(const Iterator&) = delete;
  Iterator& operator=(const Iterator&) = delete;

  bool Valid() const;
  void SeekToFirst();
  void SeekToLast();
  void Seek(std::string_view key);
  void Next();
  void Prev();
  std::string_view key() const;
  std::string_view value() const;
  error::Error status() const;

 private:
  ::leveldb::Iterator* it_;
  std::shared_ptr<const void> keepAlive_;  // the store outlives its iterators
};

}  // namespace platform::leveldb
