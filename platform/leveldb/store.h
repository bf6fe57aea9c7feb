#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/leveldb/engine.h"

namespace leveldb {
class DB;
}

namespace platform::leveldb {

// An open LevelDB store. The store allows concurrent writers; it is closed when the last owner
// lets go.
class Store : public std::enable_shared_from_this<Store> {
 public:
  // Opens the store in the directory, creating it when missing.
  static error::Result<std::shared_ptr<Store>> Open(const std::string& path);
  static error::Result<std::shared_ptr<Store>> Open(const std::string& path, const Options& opts);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Sets key to value with the default write options: no forced sync.
  error::Error Put(std::string_view key, std::string_view value);
  // The value under key; absent keys give an empty optional.
  error::Result<std::optional<std::string>> Get(std::string_view key) const;
  // Applies the batch's records in one atomic write.
  error::Error Write(const Batch& batch);
  std::unique_ptr<Iterator> NewIterator() const;
  // Closes the engine; later operations fail with "leveldb: closed".
  void Close();

 private:
  struct Parts;
  explicit Store(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

}  // namespace platform::leveldb
