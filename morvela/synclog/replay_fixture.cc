/*
 * Builds encoded log entries and gives each test a fresh replayer over in-memory stores, a flushed
 * Redis database and a log captured as text. The encoders nest: varint and bytes fields form an
 * envelope, its base64 text goes into a JSON body, and that JSON becomes the Data of the log
 * entry. Handlers registered through the recorder keep what they were called with, for tests to
 * compare.
 */
#include "morvela/synclog/replay_fixture.h"

#include "fmt/format.h"
#include "morvela/synclog/handler.h"
#include "morvela/tools/tools.h"
#include "platform/testenv/testenv.h"
#include "quellnet/message_center/message.h"

namespace morvela::synclog::testing {

namespace {
std::string Varint(uint64_t v) {
  std::string out;
  // Seven bits go out per byte, lowest first, with the top bit set while more follow: 300 becomes
  // 0xAC 0x02, and 0 is a single zero byte.
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}
}  // namespace

std::string VarintField(int field, uint64_t v) { return Varint(uint64_t(field) << 3) + Varint(v); }
std::string BytesField(int field, std::string_view v) {
  return Varint(uint64_t(field) << 3 | 2) + Varint(v.size()) + std::string(v);
}

std::string RawLogRecord(uint64_t msgId, std::string_view data) {
  return VarintField(1, msgId) + BytesField(4, data);
}

std::string LogRecord(uint64_t msgId, std::string_view payload, int64_t appendedAt, uint64_t envId,
                      std::string_view extraJson) {
  std::string envelope = VarintField(1, envId) + BytesField(2, payload);
  // extraJson lands right after the body's closing brace, so a non-empty one must begin with a
  // comma.
  std::string data = fmt::format(R"({{"head":null,"body":{{"m_id":1,"content":"{}"}}{}}})",
                                 quellnet::message_center::EncodeBase64(envelope), extraJson);
  return RawLogRecord(msgId, data) + VarintField(5, static_cast<uint64_t>(appendedAt));
}

std::string UserMessage(std::string_view from, std::string_view to) {
  return BytesField(1, from) + BytesField(2, to) + BytesField(7, "hi");
}

std::string AddrInCluster(int64_t c) {
  // Counts up from 1, so a cluster gets the same address on each call; the loop ends only once
  // some address maps to c.
  for (uint32_t n = 1;; ++n) {
    std::string addr(reinterpret_cast<const char*>(&n), sizeof n);
    if (tools::GetVirtualClusterIdByAddr(quellnet::message_center::B58Encode(addr)) == c)
      return addr;
  }
}

void Recorder::Register(uint64_t msgId, std::string failWith) {
  synclog::Register(msgId, [this, msgId, failWith](int64_t cluster, std::span<const uint8_t> data,
                                                   int64_t appendedAt) {
    // Replays on several threads may get here at once. The call is recorded before failWith is
    // returned, so failed attempts and retries count too.
    std::lock_guard lock(mu_);
    calls_[msgId].push_back({cluster,
                             std::string(reinterpret_cast<const char*>(data.data()), data.size()),
                             appendedAt});
    return failWith.empty() ? platform::error::Error() : platform::error::Error::New(failWith);
  });
}

std::vector<Call> Recorder::Calls(uint64_t msgId) {
  std::lock_guard lock(mu_);
  return calls_[msgId];
}

void ReplayTest::SetUp() {
  FuncMap().clear();
  replayer_ = std::make_unique<Replayer>(stores_.Opener());
  replayer_->redisRetryPause = std::chrono::milliseconds(0);
  platform::redis::Options opts;
  opts.addr = platform::testenv::Get("MORVELA_REDIS_ADDR");
  opts.db = 11;  // this suite's own database: the cluster keys have fixed names
  redis_ = std::make_unique<platform::redis::Client>(opts);
  std::string_view flush[] = {"FLUSHDB"};
  ASSERT_TRUE(redis_->Do(flush).has_value());
  log_ = std::make_shared<std::ostringstream>();
  auto logger = std::make_shared<spdlog::logger>(
      "test", std::make_shared<spdlog::sinks::ostream_sink_mt>(*log_));
  logger->set_pattern("%l %v");
  // The per-cluster summaries (info) are checked through the replayer's counters instead.
  logger->set_level(spdlog::level::warn);
  spdlog::set_default_logger(logger);
}

void ReplayTest::TearDown() {
  // The sink holds a reference to *log_, which dies with the fixture, so the default logger must
  // be replaced first.
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("quiet"));
  FuncMap().clear();
}

}  // namespace morvela::synclog::testing
