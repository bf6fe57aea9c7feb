/*
 * Opens a LevelDB database together with the cache, filter and environment it borrows, and turns
 * engine statuses into the project's errors. Each read, write and new iterator takes the mutex
 * shared and checks that the engine is still there, while Close takes it exclusively to delete the
 * engine. An iterator holds a reference to the store, so dropping the other owners does not close
 * the engine under it.
 */
#include "platform/leveldb/store.h"

#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/filter_policy.h>

#include <mutex>
#include <shared_mutex>

namespace platform::leveldb {

// The engine holds raw pointers to the cache, filter and environment, so they are kept here and
// must outlive it.
struct Store::Parts {
  std::shared_ptr<MemEnv> memEnv;  // outlives the engine that uses it
  std::unique_ptr<::leveldb::Cache> cache;
  std::unique_ptr<const ::leveldb::FilterPolicy> filter;
  mutable std::shared_mutex mu;  // exclusive only to close
  ::leveldb::DB* db = nullptr;
  // A destructor body runs before the members are destroyed, so the engine goes while its cache,
  // filter and environment still exist. After Close the pointer is null and this does nothing.
  ~Parts() { delete db; }
};

namespace {

error::Error FromStatus(std::string_view op, const ::leveldb::Status& s) {
  return error::Error::New(std::string(op) + ": " + s.ToString());
}

::leveldb::Slice Slice(std::string_view s) { return {s.data(), s.size()}; }

const error::Error& ErrClosed() {
  static const error::Error e = error::Error::New("leveldb: closed");
  return e;
}

}  // namespace

Store::Store(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

error::Result<std::shared_ptr<Store>> Store::Open(const std::string& path) {
  return Open(path, Options{});
}

error::Result<std::shared_ptr<Store>> Store::Open(const std::string& path, const Options& opts) {
  auto parts = std::make_unique<Parts>();
  ::leveldb::Options options;
  options.create_if_missing = true;
  if (opts.memEnv) {
    parts->memEnv = opts.memEnv;
    options.env = opts.memEnv->get();
  }
  if (opts.cacheMiB > 0) {
    // The shift turns MiB into bytes: 8 becomes 8388608. Zero or less leaves the engine's default
    // in place.
    parts->cache.reset(::leveldb::NewLRUCache(static_cast<size_t>(opts.cacheMiB) << 20));
    options.block_cache = parts->cache.get();
  }
  if (opts.filterBits > 0) {
    parts->filter.reset(::leveldb::NewBloomFilterPolicy(opts.filterBits));
    options.filter_policy = parts->filter.get();
  }
  ::leveldb::Status s = ::leveldb::DB::Open(options, path, &parts->db);
  // On failure the local parts are freed on return, and no Store is ever made.
  if (!s.ok()) return error::Fail(FromStatus("leveldb open " + path, s));
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<Store>(new Store(std::move(parts)));
}

// Defined here because destroying the unique_ptr needs the complete Parts, which the header only
// declares.
Store::~Store() = default;

error::Error Store::Put(std::string_view key, std::string_view value) {
  // Shared, so puts, gets and writes run side by side; it is held through the engine call so that
  // Close cannot delete the engine midway.
  std::shared_lock lock(parts_->mu);
  if (parts_->db == nullptr) return ErrClosed();
  ::leveldb::Status s = parts_->db->Put(::leveldb::WriteOptions(), Slice(key), Slice(value));
  if (!s.ok()) return FromStatus("leveldb put", s);
  return {};
}

error::Result<std::optional<std::string>> Store::Get(std::string_view key) const {
  std::shared_lock lock(parts_->mu);
  if (parts_->db == nullptr) return error::Fail(ErrClosed());
  std::string value;
  ::leveldb::Status s = parts_->db->Get(::leveldb::ReadOptions(), Slice(key), &value);
  // An absent key is a successful result holding an empty optional, which keeps it apart from a
  // stored empty value and from a read error.
  if (s.IsNotFound()) return std::optional<std::string>();
  if (!s.ok()) return error::Fail(FromStatus("leveldb get", s));
  return std::optional<std::string>(std::move(value));
}

error::Error Store::Write(const Batch& batch) {
  std::shared_lock lock(parts_->mu);
  if (parts_->db == nullptr) return ErrClosed();
  ::leveldb::Status s = parts_->db->Write(::leveldb::WriteOptions(), batch.get());
  if (!s.ok()) return FromStatus("leveldb write", s);
  return {};
}

// shared_from_this needs a shared_ptr owner, which Open provides. The lock covers only the
// creation, not the later use of the iterator.
std::unique_ptr<Iterator> Store::NewIterator() const {
  std::shared_lock lock(parts_->mu);
  if (parts_->db == nullptr) {
    // A closed store iterates nothing; status reports why.
    return std::make_unique<Iterator>(
        ::leveldb::NewErrorIterator(::leveldb::Status::IOError("leveldb: closed")), nullptr);
  }
  return std::make_unique<Iterator>(parts_->db->NewIterator(::leveldb::ReadOptions()),
                                    shared_from_this());
}

void Store::Close() {
  // Waits for the calls holding the shared lock to finish and holds off new ones.
  std::unique_lock lock(parts_->mu);
  delete parts_->db;
  // Null is the mark of a closed store that the other methods test; it also makes a second Close
  // harmless, as deleting null does nothing.
  parts_->db = nullptr;
}

}  // namespace platform::leveldb
