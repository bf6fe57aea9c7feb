#pragma once

// A chain node for tests: its stores in memory, its keys from fixed seeds, its time and tasks
// on the clock and starter the test hands it, and a chain registered as its long chain.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/leveldb/engine.h"
#include "wuzo_chain/mining/block/chain.h"
#include "wuzo_chain/mining/testing/fake_keystore.h"
#include "wuzo_chain/node/node.h"

namespace wuzo_chain::mining::testing {

inline constexpr std::string_view kTestPassword = "123456789";

// Records what the node multicasts.
class RecordingArea final : public services::Area {
 public:
  explicit RecordingArea(FakeKeystore& ks) : ks_(ks) {}
  keystore::adapter::KeystoreInterface* Keystore() override { return &ks_; }
  Error SendMulticastMsg(uint64_t msgid, const std::string& content) override;
  std::vector<std::pair<uint64_t, std::string>> Sent();

 private:
  FakeKeystore& ks_;
  std::mutex mu_;
  std::vector<std::pair<uint64_t, std::string>> sent_;
};

struct TestNodeOptions {
  std::string addrPre = "WZ";
  // Keys of the node's key store; the first is its coinbase.
  std::vector<uint8_t> seeds = {1};
  // The in-memory file system of the stores; a new one unless given (a restart passes the old).
  std::shared_ptr<platform::leveldb::MemEnv> memEnv = nullptr;
  // A directory on disk for the stores instead of memory; memEnv is then not used.
  std::string dataDir = {};
  // The overlay area the node's services send through; a RecordingArea unless given.
  std::function<std::shared_ptr<services::Area>(FakeKeystore&)> makeArea = nullptr;
};

class TestNode {
 public:
  // Fails the calling test (through the result) when the node cannot be made.
  static Result<std::unique_ptr<TestNode>> Make(platform::clock::Clock& clock,
                                                platform::clock::TaskStarter& tasks,
                                                TestNodeOptions options = {});
  ~TestNode();

  node::NodeContext& Context() { return *ctx_; }
  NodeState& State() { return ctx_->State(); }
  const TxEnv& Env() { return ctx_->TxEnv(); }
  FakeKeystore& Keystore() { return *keystore_; }
  RecordingArea& Area() { return *area_; }
  Chain& LongChain() { return *chain_; }
  db::leveldb::LevelDB& LevelDB() { return *ctx_->Stores().LevelDB; }
  db::leveldb::LevelDB& LevelTempDB() { return *ctx_->Stores().LevelTempDB; }
  std::shared_ptr<platform::leveldb::MemEnv> MemEnv() { return memEnv_; }

 private:
  TestNode() = default;

  std::shared_ptr<platform::leveldb::MemEnv> memEnv_ =
      std::make_shared<platform::leveldb::MemEnv>();
  std::unique_ptr<FakeKeystore> keystore_;
  std::shared_ptr<RecordingArea> area_;
  std::shared_ptr<Chain> chain_;
  std::unique_ptr<node::NodeContext> ctx_;
};

}  // namespace wuzo_chain::mining::testing
