#pragma once

// A write batch bound to one store, locked as the store's wLock shared, then its own mutex.

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>

#include "platform/leveldb/engine.h"
#include "wuzo_chain/db/leveldb/engine.h"

namespace wuzo_chain::db::leveldb {

struct dbBatchLocker {
  std::mutex l;
  std::shared_mutex& wrLock;
};

class Batch {
 public:
  Batch(std::shared_ptr<Engine> db, std::shared_mutex& wLock)
      : leveldb_(std::move(db)), Locker{{}, wLock} {}

  void Put(std::string_view key, std::string_view value) { batch_.Put(key, value); }
  void Delete(std::string_view key) { batch_.Delete(key); }
  Error Load(std::string_view data) { return batch_.Load(data); }
  Error Commit() { return leveldb_->Write(batch_); }
  void Lock() {
    Locker.wrLock.lock_shared();
    Locker.l.lock();
  }
  // Drops every record, written or not, then releases the locks.
  void Unlock() {
    batch_.Clear();
    Locker.l.unlock();
    Locker.wrLock.unlock_shared();
  }
  size_t Count() const { return batch_.Count(); }

 private:
  std::shared_ptr<Engine> leveldb_;
  platform::leveldb::Batch batch_;

 public:
  dbBatchLocker Locker;
};

}  // namespace wuzo_chain::db::leveldb
