#include "morvela/synclog/replay.h"

#include <spdlog/spdlog.h>

#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "fmt/format.h"
#include "morvela/synclog/handler.h"
#include "morvela/synclog/payload.h"
#include "morvela/synclog/redis_keys.h"
#include "morvela/tools/tools.h"
#include "quellnet/nodeStore/address.h"
#include "record/runtime/record.h"
#include "wuzoim/bean/parse.h"
#include "wuzoim/protos/task_info.rec.h"

namespace morvela::synclog {

using platform::error::Error;
using platform::error::Fail;
using platform::error::Result;

std::atomic<uint64_t> singleMsgHandler{0};
std::atomic<uint64_t> singleMsgAddHandler{0};

namespace {

constexpr int kHandlerCalls = 10;
constexpr int kRedisAttempts = 3;

std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// An unrecoverable failure of a replay task: the error on standard error, exit status 2.
[[noreturn]] void StopProcess(const Error& err) {
  spdlog::error("{}", err.Text());
  spdlog::default_logger()->flush();
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", err.Text().c_str());
  std::fflush(stderr);
  std::_Exit(2);
}

Result<std::optional<std::string>> GetWithRetry(platform::redis::Client& cli,
                                                const std::string& key,
                                                std::chrono::milliseconds pause) {
  Result<std::optional<std::string>> v;
  for (int attempt = 1; attempt <= kRedisAttempts; ++attempt) {
    v = cli.Get(key);
    if (v) return v;
    if (attempt < kRedisAttempts) std::this_thread::sleep_for(pause * attempt);
  }
  return Fail(platform::error::Wrap("read " + key, v.error()));
}

template <class T>
Result<T> ReadNumberKey(platform::redis::Client& cli, const std::string& key,
                        std::chrono::milliseconds pause) {
  auto v = GetWithRetry(cli, key, pause);
  if (!v) return Fail(v.error());
  if (!v->has_value()) return T{0};
  const std::string& s = **v;
  T n{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return T{0};
  return n;
}

std::mutex& OpenerMutex() {
  static std::mutex mu;
  return mu;
}
LogStoreOpener& DefaultOpener() {
  static LogStoreOpener opener;
  return opener;
}

}  // namespace

Result<uint64_t> ReadUintKey(platform::redis::Client& cli, const std::string& key,
                             std::chrono::milliseconds pause) {
  return ReadNumberKey<uint64_t>(cli, key, pause);
}
Result<int64_t> ReadIntKey(platform::redis::Client& cli, const std::string& key,
                           std::chrono::milliseconds pause) {
  return ReadNumberKey<int64_t>(cli, key, pause);
}

Replayer::Replayer(LogStoreOpener opener) : opener_(std::move(opener)) {}

Result<std::shared_ptr<LogStore>> Replayer::newFileStoreIndex(int64_t index,
                                                              const std::string& dir) {
  if (index < 0 || index > kClusterCount) {
    return Fail(fmt::format("cluster index {} out of range", index));
  }
  if (fileStore_[index]) return fileStore_[index];
  if (!opener_) return Fail("no log store implementation");
  auto path = (std::filesystem::path(dir) / fmt::format("db-{}", index)).string();
  auto store = opener_(path);
  if (!store) return Fail(store.error());
  fileStore_[index] = *store;
  return *store;
}

void Replayer::LogData(int64_t i, const std::string& dir, platform::redis::Client& cli) {
  auto store = newFileStoreIndex(i, dir);
  if (!store) StopProcess(store.error());
  uint64_t last = (*store)->LastSeq();
  // A resume point that cannot be read must not restart the cluster from the beginning.
  auto resume = ReadUintKey(cli, ConsumerSeqKey(i), redisRetryPause);
  if (!resume) {
    spdlog::error("cluster {} skipped: resume point unreadable: {}", i, resume.error().Text());
    return;
  }
  maxClusterStat_[i] = last;
  totalAll += last;
  uint64_t start = *resume == 0 ? 1 : *resume;
  clusterStat_[i] = start - 1;
  Replay(i, **store, start, last);
}

void Replayer::Replay(int64_t i, LogStore& store, uint64_t start, uint64_t last) {
  StoreMsg sm;
  for (uint64_t s = start; s <= last && s != 0; ++s) {
    clusterStat_[i] = s;
    ++totalConsumer;
    if (store.LoadMsg(s, sm) || sm.Msg.empty()) continue;
    HandleEntry(i, sm.Msg);
  }
}

void Replayer::HandleEntry(int64_t i, std::string_view payload) {
  wuzoim::protos::Log entry;
  if (record::runtime::Unmarshal(payload, entry)) return;
  const std::string& entryData = entry.GetData();
  std::optional<std::string> data;
  if (entry.MsgID == MSGID_imnew_send_msg) {
    ++singleMsgCountLog;
    data = EntryPayload(entryData);
    if (!data) return;
    auto msg = wuzoim::bean::ParseUserMessage(AsBytes(*data));
    if (!msg) return;
    int64_t f = tools::GetVirtualClusterIdByAddr(quellnet::nodeStore::B58String(msg->From));
    int64_t t = tools::GetVirtualClusterIdByAddr(quellnet::nodeStore::B58String(msg->To));
    if (i != f && i != t) {
      spdlog::error("消息计算集群ID错误, {}-{}-{}", i, f, t);
      return;
    }
    if (i != std::min(f, t)) return;  // the other party's cluster replays it
    ++singleMsgCount;
  }
  if (!allLog_.Insert(tools::Sha256(AsBytes(entryData)))) return;
  const Handler* handler = FindHandler(entry.MsgID);
  if (handler == nullptr) return;
  if (!data) {
    data = EntryPayload(entryData);
    if (!data) return;
  }
  Error err;
  for (int call = 0; call < kHandlerCalls; ++call) {
    err = (*handler)(i, AsBytes(*data), entry.AppendedAt);
    if (!err || platform::error::Contains(err, "Duplicate entry")) return;
  }
  spdlog::error("handler error handlerId: {}, err: {}", entry.MsgID, err.Text());
}

std::string Replayer::StatLines(uint64_t& prevConsumer) const {
  std::string out;
  for (int64_t c = 1; c <= kClusterCount; ++c) {
    uint64_t max = maxClusterStat_[c].load(), cur = clusterStat_[c].load();
    if (max != cur) out += fmt::format("集群：{}, 总seq：{}, 消费seq：{} \n", c, max, cur);
  }
  uint64_t all = totalAll.load(), consumed = totalConsumer.load();
  out += fmt::format("总: {}, 剩: {}, 效率: {}, 处理集群数: {} \n", all, all - consumed,
                     consumed - prevConsumer, ClusterNum.load());
  out += fmt::format("单聊log数: {}-{}-{}-{} \n", singleMsgCountLog.load(), singleMsgCount.load(),
                     singleMsgHandler.load(), singleMsgAddHandler.load());
  prevConsumer = consumed;
  return out;
}

void Replayer::Stat(std::chrono::milliseconds period, std::FILE* out, std::stop_token stop) const {
  std::mutex mu;
  std::condition_variable_any cv;
  uint64_t prev = 0;
  auto next = std::chrono::steady_clock::now() + period;
  for (;;) {
    {
      std::unique_lock lock(mu);
      if (cv.wait_until(lock, stop, next, [] { return false; }), stop.stop_requested()) return;
    }
    next += period;
    std::string lines = StatLines(prev);
    std::fwrite(lines.data(), 1, lines.size(), out);
    std::fflush(out);
  }
}

void SetLogStoreOpener(LogStoreOpener opener) {
  std::lock_guard lock(OpenerMutex());
  DefaultOpener() = std::move(opener);
}

Replayer& Default() {
  static Replayer replayer([](const std::string& dir) -> Result<std::shared_ptr<LogStore>> {
    LogStoreOpener opener;
    {
      std::lock_guard lock(OpenerMutex());
      opener = DefaultOpener();
    }
    if (!opener) return Fail("no log store implementation");
    return opener(dir);
  });
  return replayer;
}

}  // namespace morvela::synclog
