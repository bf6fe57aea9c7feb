#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace leveldb {
class DB;
}

namespace platform::leveldb {

// An open LevelDB store. The store allows concurrent writers; it is closed when the last owner
// lets go.
class Store {
 public:
  // Opens the store in the directory, creating it when missing.
  static error::Result<std::shared_ptr<Store>> Open(const std::string& path);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Sets key to value with the default write options: no forced sync.
  error::Error Put(std::string_view key, std::string_view value);
  // The value under key; absent keys give an empty optional.
  error::Result<std::optional<std::string>> Get(std::string_view key) const;

 private:
  explicit Store(::leveldb::DB* db) : db_(db) {}
  ::leveldb::DB* db_;
};

}  // namespace platform::leveldb
