#pragma once

// The narrow engine interface under the chain store: get, atomic batch write, ordered
// iterator, close. The LevelDB adapter serves nodes; the test engine fails writes on demand.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/leveldb/engine.h"

namespace platform::leveldb {
class Store;
}

namespace wuzo_chain::db::leveldb {

using platform::error::Error;
using platform::error::Result;

class Engine {
 public:
  virtual ~Engine() = default;
  // The value under key; an absent key gives an empty optional.
  virtual Result<std::optional<std::string>> Get(std::string_view key) = 0;
  virtual Error Write(const platform::leveldb::Batch& batch) = 0;
  virtual std::unique_ptr<platform::leveldb::Iterator> NewIterator() = 0;
  virtual void Close() = 0;
};

std::shared_ptr<Engine> LevelDBEngine(std::shared_ptr<platform::leveldb::Store> store);

// Passes everything to another engine; writes fail while failWrites is set, and every write
// tried is counted with its number of records.
class TestEngine : public Engine {
 public:
  explicit TestEngine(std::shared_ptr<Engine> inner) : inner_(std::move(inner)) {}
  Result<std::optional<std::string>> Get(std::string_view key) override;
  Error Write(const platform::leveldb::Batch& batch) override;
  std::unique_ptr<platform::leveldb::Iterator> NewIterator() override;
  void Close() override;

  std::atomic<bool> failWrites{false};
  // Records per write that reached the inner engine.
  std::vector<size_t> Writes() const;

 private:
  std::shared_ptr<Engine> inner_;
  mutable std::mutex mu_;
  std::vector<size_t> writes_;
};

}  // namespace wuzo_chain::db::leveldb
