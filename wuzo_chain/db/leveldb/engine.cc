/*
 * Puts a LevelDB store behind the Engine interface by plain forwarding, and wraps another engine
 * in one that can refuse writes and log their sizes. The log has its own mutex and the refusal
 * switch is atomic, so a test may use both while other threads write.
 */
#include "wuzo_chain/db/leveldb/engine.h"

#include "platform/leveldb/store.h"

namespace wuzo_chain::db::leveldb {

namespace {

class StoreEngine : public Engine {
 public:
  explicit StoreEngine(std::shared_ptr<platform::leveldb::Store> s) : s_(std::move(s)) {}
  Result<std::optional<std::string>> Get(std::string_view key) override { return s_->Get(key); }
  Error Write(const platform::leveldb::Batch& batch) override { return s_->Write(batch); }
  std::unique_ptr<platform::leveldb::Iterator> NewIterator() override { return s_->NewIterator(); }
  void Close() override { s_->Close(); }

 private:
  std::shared_ptr<platform::leveldb::Store> s_;
};

}  // namespace

std::shared_ptr<Engine> LevelDBEngine(std::shared_ptr<platform::leveldb::Store> store) {
  return std::make_shared<StoreEngine>(std::move(store));
}

Result<std::optional<std::string>> TestEngine::Get(std::string_view key) {
  return inner_->Get(key);
}

Error TestEngine::Write(const platform::leveldb::Batch& batch) {
  static const Error injected = Error::New("test engine: write refused");
  if (failWrites) return injected;
  Error err = inner_->Write(batch);
  // Refused and failed writes leave no entry. The lock covers the log alone, so concurrent writes
  // may be logged in another order than they were applied.
  if (err.ok()) {
    std::lock_guard lock(mu_);
    writes_.push_back(batch.Count());
  }
  return err;
}

std::unique_ptr<platform::leveldb::Iterator> TestEngine::NewIterator() {
  return inner_->NewIterator();
}

void TestEngine::Close() { inner_->Close(); }

std::vector<size_t> TestEngine::Writes() const {
  std::lock_guard lock(mu_);
  return writes_;
}

}  // namespace wuzo_chain::db::leveldb
