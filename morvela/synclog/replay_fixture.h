#pragma once

// Encoders for test log entries and a replay set-up over in-memory stores and a real Redis.

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "morvela/synclog/mem_log_store.h"
#include "morvela/synclog/replay.h"
#include "platform/redis/client.h"

namespace morvela::synclog::testing {

std::string VarintField(int field, uint64_t v);
std::string BytesField(int field, std::string_view v);

// A log entry whose Data carries an envelope (msg_id envId, data payload) in a message body.
std::string LogRecord(uint64_t msgId, std::string_view payload, int64_t appendedAt = 0,
                      uint64_t envId = 0, std::string_view extraJson = "");
// A log entry with the given Data text as is.
std::string RawLogRecord(uint64_t msgId, std::string_view data);
// An encoded user message between two addresses.
std::string UserMessage(std::string_view from, std::string_view to);
// A 4-byte address whose base58 text falls in cluster c.
std::string AddrInCluster(int64_t c);

struct Call {
  int64_t cluster;
  std::string data;
  int64_t appendedAt;
};

// Records calls of the handlers it registers; a handler may be made to fail.
class Recorder {
 public:
  void Register(uint64_t msgId, std::string failWith = "");
  std::vector<Call> Calls(uint64_t msgId);

 private:
  std::mutex mu_;
  std::map<uint64_t, std::vector<Call>> calls_;
};

class ReplayTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::string Log() { return log_->str(); }
  std::shared_ptr<MemLogStore> Store(int64_t cluster) {
    return stores_.Get("root/db-" + std::to_string(cluster));
  }
  void Replay(int64_t cluster) { replayer_->LogData(cluster, "root", *redis_); }

  MemLogStores stores_;
  std::unique_ptr<Replayer> replayer_;
  std::unique_ptr<platform::redis::Client> redis_;
  Recorder recorder_;
  std::shared_ptr<std::ostringstream> log_;
};

}  // namespace morvela::synclog::testing
