/*
 * Replays the stored log of a cluster through the message handlers and keeps the counts behind the
 * progress output and the final summary. LogData opens the store, reads the resume point from
 * Redis and gives the range to Replay, which passes entries through HandleEntry and CallHandler
 * and publishes progress in batches. Tasks of different clusters share one Replayer: its counters
 * are atomic, allLog_ drops entries whose data was already seen, and repeated server failures lead
 * to StopMode, which running tasks notice before their next entry.
 */
#include "morvela/synclog/replay.h"

#include <spdlog/spdlog.h>

#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "fmt/format.h"
#include "morvela/synclog/decoded.h"
#include "morvela/synclog/handler.h"
#include "morvela/synclog/payload.h"
#include "morvela/synclog/redis_keys.h"
#include "morvela/tools/tools.h"
#include "platform/mongo/client.h"
#include "platform/sql/sql.h"
#include "quellnet/nodeStore/address.h"
#include "record/runtime/record.h"
#include "wuzoim/bean/parse.h"
#include "wuzoim/protos/task_info.rec.h"

namespace morvela::synclog {

using platform::error::Error;
using platform::error::Fail;
using platform::error::Result;

// Global to the process and not members, so StatLines shows the same two values for each Replayer.
std::atomic<uint64_t> singleMsgHandler{0};
std::atomic<uint64_t> singleMsgAddHandler{0};

namespace {

using record::runtime::AsBytes;

// Calls per entry, the first included; during a server outage the deadline in CallHandler may end
// them sooner.
constexpr int kHandlerCalls = 10;
constexpr int kRedisAttempts = 3;

// An unrecoverable failure of a replay task: the error on standard error, exit status 2.
[[noreturn]] void StopProcess(const Error& err) {
  spdlog::error("{}", err.Text());
  // std::_Exit runs no destructors or exit handlers, so the log and the standard streams are
  // flushed by hand before it.
  spdlog::default_logger()->flush();
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", err.Text().c_str());
  std::fflush(stderr);
  std::_Exit(2);
}

// Tries up to three times, waiting pause and then twice pause: 100 ms gives waits of 100 and 200
// ms. A missing key is a successful read and is not retried. After the last attempt its error is
// returned with the key's name in front.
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

// Only a failed read is an error. A missing key, trailing characters, or a number too large for T
// give 0: "12x" reads as 0, and so does "-1" when T is unsigned.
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

// Guards DefaultOpener(). Both are function-local statics, built at first use, so an opener can be
// set during static initialisation whatever the order of the units.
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

const char* ServerName(Server s) {
  switch (s) {
    case Server::MySQL:
      return "MySQL";
    case Server::Redis:
      return "Redis";
    case Server::MongoDB:
      return "MongoDB";
  }
  return "?";
}

// Separates a server that did not answer from an operation that was refused. nullopt stands for no
// error as well as for a refusal, so a caller that needs the difference must test err itself.
std::optional<Server> UnreachableServer(const Error& err) {
  if (!err) return std::nullopt;
  if (platform::sql::IsConnectionError(err)) return Server::MySQL;
  if (platform::redis::IsUnavailable(err)) return Server::Redis;
  if (platform::mongo::IsUnavailable(err)) return Server::MongoDB;
  return std::nullopt;
}

// An opener must return this for a missing directory: LogData then skips the cluster, while other
// opening errors end the process.
const Error ErrNoStore = Error::New("no such store directory");

// Joins runs of consecutive numbers: 3, 4, 5, 9 becomes "3-5, 9-9". The input must be ascending
// for neighbours to be joined; an empty list gives an empty string.
std::string SeqRanges(const std::vector<uint64_t>& seqs) {
  std::string out;
  for (size_t k = 0; k < seqs.size();) {
    size_t end = k;
    while (end + 1 < seqs.size() && seqs[end + 1] == seqs[end] + 1) ++end;
    if (!out.empty()) out += ", ";
    out += fmt::format("{}-{}", seqs[k], seqs[end]);
    k = end + 1;
  }
  return out;
}

std::string Summary::Line(std::string_view mode) const {
  std::string line = fmt::format(
      "{}: clusters claimed {}, replayed {}, skipped {}; entries read {}, handled {}, passed over "
      "{}, refused {}, failed {}; lost sequences {}",
      mode, claimed, replayed, skipped, read, handled, passedOver, refused, failed, lost);
  if (!stoppedBy.empty()) line += "; stopped: " + stoppedBy;
  return line;
}

Replayer::Replayer(LogStoreOpener opener) : opener_(std::move(opener)) {}

// Keeps an opened store in its slot, so a later call returns the same store whatever dir it names;
// a failed opening is not kept and is tried again. The slot is read and set without a lock here,
// so two tasks must not open the same index at once.
Result<std::shared_ptr<LogStore>> Replayer::newFileStoreIndex(int64_t index,
                                                              const std::string& dir) {
  // Both ends are allowed, so fileStore_ needs kClusterCount + 1 slots.
  if (index < 0 || index > kClusterCount) {
    return Fail(fmt::format("cluster index {} out of range", index));
  }
  if (fileStore_[index]) return fileStore_[index];
  if (!opener_) return Fail("no log store implementation");
  auto path = (std::filesystem::path(dir) / fmt::format("db-{}", index)).string();
  auto store = opener_(path);
  if (!store) return Fail(store.error());
  fileStore_[index] = *store;
  // Once per opening: what the store could not keep of a damaged file.
  if (LostData lost = (*store)->Lost(); !lost.empty()) {
    lost_ += lost.Msgs.size();
    spdlog::warn("cluster {}: lost sequences {}, {} bytes", index,
                 lost.Msgs.empty() ? "none" : SeqRanges(lost.Msgs), lost.Bytes);
  }
  return *store;
}

void Replayer::SkipCluster(int64_t i, const std::string& reason) {
  ++skipped_;
  spdlog::warn("cluster {} skipped: {}", i, reason);
}

// Returns whether the mode has stopped, so that the caller can give up at once. An error that is
// not a server outage neither extends a run of failures nor ends one.
bool Replayer::NoteFailure(const Error& err) {
  auto server = UnreachableServer(err);
  if (!server) return Stopped();
  int64_t n = ++failuresInARow_[static_cast<size_t>(*server)];
  // Workers fail side by side, so the count may pass the limit before the first of them stops
  // the mode; the line names the limit, the same whichever worker writes it.
  if (n >= maxFailures) {
    StopMode(fmt::format("{} failed {} calls in a row: {}", ServerName(*server), maxFailures,
                         err.Text()));
  }
  return Stopped();
}

// With a server, ends that server's run of failures; without one, ends the runs of all servers.
void Replayer::NoteSuccess(std::optional<Server> server) {
  // Every handled entry of every task lands here: a count that is 0 already is left unwritten,
  // so that its cache line is not taken from the other cores each time.
  auto clear = [](std::atomic<int64_t>& n) {
    if (n.load(std::memory_order_relaxed) != 0) n = 0;
  };
  if (server) {
    clear(failuresInARow_[static_cast<size_t>(*server)]);
    return;
  }
  for (auto& n : failuresInARow_) clear(n);
}

void Replayer::StopMode(const std::string& line) {
  {
    // The flag changes under the mutex that Pause waits with, so the wake-up cannot fall between
    // its test and its sleep. The first caller wins, and the summary keeps that first reason.
    std::lock_guard lock(stopMu_);
    if (stopped_) return;
    stopLine_ = line;
    stopped_ = true;
  }
  stopCv_.notify_all();
  spdlog::error("stopping: {}", line);
}

// Sleeps for d but wakes as soon as the mode stops, so a long retry pause does not hold up the
// end.
void Replayer::Pause(std::chrono::milliseconds d) {
  std::unique_lock lock(stopMu_);
  stopCv_.wait_for(lock, d, [this] { return stopped_.load(); });
}

// The counters are read one after another, so they agree with each other only when no replay is
// running.
Summary Replayer::Summarize() const {
  Summary s;
  s.claimed = ClusterNum.load();
  s.replayed = replayed_.load();
  s.skipped = skipped_.load();
  s.read = totalConsumer.load();
  s.handled = handled_.load();
  s.passedOver = passedOver_.load();
  s.refused = refused_.load();
  s.failed = failed_.load();
  s.lost = lost_.load();
  std::lock_guard lock(stopMu_);
  s.stoppedBy = stopLine_;
  return s;
}

void Replayer::LogData(int64_t i, const std::string& dir, platform::redis::Client& cli) {
  // A cluster reached after the stop is counted as skipped, without a log line of its own.
  if (Stopped()) {
    ++skipped_;
    return;
  }
  auto store = newFileStoreIndex(i, dir);
  if (!store) {
    if (platform::error::Is(store.error(), ErrNoStore)) {
      SkipCluster(i, store.error().Text());
      return;
    }
    StopProcess(store.error());
  }
  uint64_t last = (*store)->LastSeq();
  // Counted before the resume point is read, so that a skipped cluster shows as left to do.
  maxClusterStat_[i] = last;
  totalAll += last;
  // A resume point that cannot be read must not restart the cluster from the beginning.
  auto resume = ReadUintKey(cli, ConsumerSeqKey(i), redisRetryPause);
  if (!resume) {
    NoteFailure(resume.error());
    ++skipped_;
    spdlog::error("cluster {} skipped: resume point unreadable: {}", i, resume.error().Text());
    return;
  }
  // Ends the run of Redis failures here, since the success of a handler leaves that count alone.
  NoteSuccess(Server::Redis);
  // Sequences begin at 1, so 0, also the value of a missing key, means from the start. Progress is
  // set to the sequence before: resuming at 5 shows 4.
  uint64_t start = *resume == 0 ? 1 : *resume;
  clusterStat_[i] = start - 1;
  // The test also keeps the unsigned difference from wrapping to a huge reservation when the
  // resume point lies past the end, as with last 1 and start 5.
  if (last >= start) allLog_.Reserve(last - start + 1);
  Replay(i, **store, start, last);
}

// Remembers text and cluster by raw address, so a repeated address is not encoded and mapped
// again. The text is copied out because a later call may clear the cache.
int64_t Replayer::AddressClusters::Of(std::string_view addr, std::string& text) {
  if (auto it = known_.find(addr); it != known_.end()) {
    text = it->second.text;
    return it->second.cluster;
  }
  // Bounded: a cluster whose log names ever new addresses must not grow this without end.
  if (known_.size() >= 4096) known_.clear();
  text = quellnet::nodeStore::B58String(addr);
  int64_t c = tools::GetVirtualClusterIdByAddr(text);
  known_.emplace(addr, Known{c, text});
  return c;
}

// The position is overwritten while the counts are added. std::exchange sets each count back to 0,
// so nothing is added twice.
void Replayer::Publish(int64_t i, Progress& p) {
  clusterStat_[i].store(p.seq, std::memory_order_relaxed);
  totalConsumer.fetch_add(std::exchange(p.read, 0), std::memory_order_relaxed);
  if (p.singleRead) singleMsgCountLog.fetch_add(std::exchange(p.singleRead, 0));
  if (p.singleOurs) singleMsgCount.fetch_add(std::exchange(p.singleOurs, 0));
}

void Replayer::Replay(int64_t i, LogStore& store, uint64_t start, uint64_t last) {
  // Entries between two publications of the task's progress: often enough for the progress
  // task's period, rare enough that the tasks' counters stay in their own cores' caches.
  constexpr uint64_t kPublishEvery = 256;
  StoreMsg sm;
  AddressClusters clusters;
  Progress progress;
  // Indexed by the value of Outcome. The sums after the loop rely on the order handled, passed
  // over, refused, failed.
  uint64_t counts[4] = {};
  uint64_t refusedLogged = 0;
  bool finished = true;
  // s != 0 ends the loop after a wrap; with last at the largest uint64_t, s <= last would hold
  // forever.
  for (uint64_t s = start; s <= last && s != 0; ++s) {
    if (Stopped()) {
      finished = false;
      break;
    }
    progress.seq = s;
    // Comes before the entry is handled: starting at 1, the first publication is made at sequence
    // 256, with that entry still to do.
    if (++progress.read == kPublishEvery) Publish(i, progress);
    EntryResult r;
    if (Error err = store.LoadMsg(s, sm)) {
      r = {Outcome::Refused, "does not load: " + err.Text()};
    } else if (sm.Msg.empty()) {
      r = {Outcome::Refused, "empty record"};
    } else {
      r = HandleEntry(i, sm.Msg, clusters, progress);
    }
    ++counts[static_cast<int>(r.outcome)];
    // Counts all refusals but logs the first refusedLines of them. With a limit of 20 and 25
    // refusals, 20 lines appear here and one line after the loop reports 5 more.
    if (r.outcome == Outcome::Refused && ++refusedLogged <= refusedLines) {
      spdlog::warn("cluster {} seq {} refused: {}", i, s, r.reason);
    }
  }
  // Publishes what is left since the last batch. With no entry read, seq is still 0 and would
  // overwrite the start - 1 that LogData stored.
  if (progress.seq != 0) Publish(i, progress);
  if (refusedLogged > refusedLines) {
    spdlog::warn("cluster {}: {} more entries refused", i, refusedLogged - refusedLines);
  }
  handled_ += counts[0];
  passedOver_ += counts[1];
  refused_ += counts[2];
  failed_ += counts[3];
  if (finished) {
    ++replayed_;
  } else {
    ++skipped_;
  }
  spdlog::info("cluster {}: {}; read {}, handled {}, passed over {}, refused {}, failed {}", i,
               finished ? "replayed" : "stopped", counts[0] + counts[1] + counts[2] + counts[3],
               counts[0], counts[1], counts[2], counts[3]);
}

Replayer::EntryResult Replayer::HandleEntry(int64_t i, std::string_view payload,
                                            AddressClusters& clusters, Progress& progress) {
  wuzoim::protos::Log entry;
  if (Error err = record::runtime::Unmarshal(payload, entry)) {
    return {Outcome::Refused, "not a log entry: " + err.Text()};
  }
  const std::string& entryData = entry.GetData();
  std::optional<std::string> data;
  // A single-chat message is decoded here to find its parties' clusters; its handler takes
  // this decode.
  std::optional<DecodedUserMessage> decoded;
  bool toSelf = false;
  if (entry.MsgID == MSGID_imnew_send_msg) {
    ++progress.singleRead;
    data = EntryPayload(entryData);
    if (!data) return {Outcome::Refused, "envelope does not decode"};
    auto msg = wuzoim::bean::ParseUserMessage(AsBytes(*data));
    if (!msg) return {Outcome::Refused, "user message does not decode: " + msg.error().Text()};
    DecodedUserMessage& d = decoded.emplace();
    int64_t f = clusters.Of(msg->From, d.fromText);
    int64_t t = clusters.Of(msg->To, d.toText);
    if (i != f && i != t) {
      spdlog::error("消息计算集群ID错误, {}-{}-{}", i, f, t);
      return {Outcome::PassedOver, {}};
    }
    // Both parties' logs can hold the message, and the lower cluster number takes it: between
    // clusters 3 and 7, only the replay of 3 goes on.
    if (i != std::min(f, t)) return {Outcome::PassedOver, {}};  // the other party's cluster
    ++progress.singleOurs;
    // The same text exactly when the same bytes: base58 maps every byte string to its own text.
    toSelf = msg->From == msg->To;
    // Moved last, because the cluster lookups and the comparison above still read msg.
    d.msg = std::move(*msg);
  }
  // Must follow the choice of cluster. If cluster 7 entered its copy before passing it over, the
  // same data in cluster 3 would count as seen, and the message would reach no handler.
  if (!allLog_.Insert(tools::Sha256(AsBytes(entryData)))) return {Outcome::PassedOver, {}};
  const Handler* handler = FindHandler(entry.MsgID);
  if (handler == nullptr) return {Outcome::PassedOver, {}};
  if (!data) {
    data = EntryPayload(entryData);
    if (!data) return {Outcome::Refused, "envelope does not decode"};
  }
  // A message to oneself reaches no handler, though by now it is counted and entered in allLog_.
  if (toSelf) return {Outcome::PassedOver, {}};
  std::optional<OfferedDecode> offer;
  // Built over the same bytes the handler receives, and kept alive until CallHandler has finished
  // its retries.
  if (decoded) offer.emplace(AsBytes(*data), *decoded);
  return CallHandler(*handler, entry.MsgID, i, AsBytes(*data), entry.AppendedAt);
}

Replayer::EntryResult Replayer::CallHandler(const Handler& handler, uint64_t msgId, int64_t i,
                                            std::span<const uint8_t> data, int64_t appendedAt) {
  Error err;
  auto pause = retryPause;
  auto deadline = std::chrono::steady_clock::now() + retryTotal;
  for (int call = 0; call < kHandlerCalls; ++call) {
    err = handler(i, data, appendedAt);
    // A duplicate key means the row is already stored, as when an entry is replayed again, so it
    // counts as handled.
    if (!err || platform::error::Contains(err, "Duplicate entry")) {
      // Handlers write to MySQL and MongoDB; their success says nothing of Redis, whose failed
      // reads must still add up while entries of the running clusters succeed.
      NoteSuccess(Server::MySQL);
      NoteSuccess(Server::MongoDB);
      return {Outcome::Handled, {}};
    }
    // A refusal is tried again at once, as before; a server that did not answer is given time
    // to come back, within a bound, so that no entry waits on it for long.
    if (!UnreachableServer(err)) continue;
    // Also gives up when the next pause would end past the deadline. With a first pause of 100 ms
    // and a total of 1000 ms, quick failures wait 100, 200 and 400 ms; the next 800 ms would not
    // fit.
    if (NoteFailure(err) || std::chrono::steady_clock::now() + pause > deadline) break;
    Pause(pause);
    pause *= 2;
  }
  spdlog::error("handler error handlerId: {}, err: {}", msgId, err.Text());
  return {Outcome::Failed, {}};
}

// prevConsumer carries the total from one report to the next, so the difference is what was read
// in between. The remainder is taken from whole logs: a cluster of 100 entries resumed at 41 reads
// 60 and leaves 40 in it.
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
      // Nothing notifies cv, and the predicate is always false: the wait ends when the period is
      // over or a stop is requested, so a stop does not sit out the period.
      if (cv.wait_until(lock, stop, next, [] { return false; }), stop.stop_requested()) return;
    }
    // Counted from the previous due time and not from now, so the time spent printing does not
    // shift later reports.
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

// The opener is looked up at each opening, so SetLogStoreOpener also takes effect after this
// Replayer exists; stores already open stay as they are. It is copied under the lock and called
// outside it, so a slow opening does not block the others.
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
