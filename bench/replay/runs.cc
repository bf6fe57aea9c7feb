/*
 * Carries out the steps of the replay benchmark: writing cluster stores, importing them, and
 * inserting the same messages directly. RunImport and RunDirect follow one course:
 * Services::Prepare empties the databases, StartCounting takes the connection baseline, a Timer
 * spans only the work, and Finish reads the counters and drops the data. Stores, CheckDocs and the
 * direct run all derive their messages from MakeHistory, so they must be given the same Shape for
 * the rates to be comparable. WriteStores has to fill the "stores" directory under the run's
 * directory before RunImport reads it. Format and Parse carry a RunResult between processes as one
 * line of text.
 */
#include "bench/replay/runs.h"

#include <mongoc/mongoc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "fmt/format.h"
#include "morvela/conf/config.h"
#include "morvela/improto/improto.h"
#include "morvela/model/schema.h"
#include "morvela/synclog/file_log_store.h"
#include "morvela/synclog/handler.h"
#include "morvela/synclog/handlers.h"
#include "morvela/synclog/models.h"
#include "morvela/synclog/modes.h"
#include "morvela/synclog/redis_keys.h"
#include "morvela/synclog/replay.h"
#include "platform/log/file_logger.h"
#include "platform/mongo/client.h"
#include "platform/mongo/collection.h"
#include "platform/redis/client.h"
#include "platform/sql/sql.h"
#include "platform/testenv/testenv.h"
#include "quellnet/protos/register.h"
#include "wuzoim/filestore/filestore.h"
#include "wuzoim/protos/register.h"
#include "wuzoim/tools/tools.h"

namespace bench::replay {

using platform::error::Error;
using platform::error::Fail;
using platform::error::Result;
namespace synclog = morvela::synclog;

namespace {

// The config, the cluster claims in Redis and RunSync all get this number, so the run acts as the
// node that owns every cluster it imports.
constexpr int64_t kNode = 1;
// The Redis database of the benchmark's cluster claims; test binaries keep to their own.
constexpr int kRedisDb = 14;
// The database of both message collections, as the import names it.
constexpr const char* kMessageDb = "Message";

std::string Setting(const char* name) { return platform::testenv::Get(name); }

// Names of one run's databases: "import-8" keeps its tables and documents apart from "direct-8".
struct RunNames {
  std::string database, singleColl, groupColl;
};
// A run "import_8" gets the database mv_bench_import_8 and the collections bench_single_import_8
// and bench_group_import_8.
RunNames NamesOf(const std::string& run) {
  return {"mv_bench_" + run, "bench_single_" + run, "bench_group_" + run};
}

// Takes the server addresses from the test settings and only the database and collection names
// from the run. The port setting must start with a number, since std::stoll throws otherwise.
morvela::conf::Config ServiceConfig(const RunNames& n) {
  morvela::conf::Config c;
  c.Node = kNode;
  c.Mysql.Ip = Setting("MORVELA_MYSQL_HOST");
  c.Mysql.Port = std::stoll(Setting("MORVELA_MYSQL_PORT"));
  c.Mysql.User = Setting("MORVELA_MYSQL_USER");
  c.Mysql.Pass = Setting("MORVELA_MYSQL_PASS");
  c.Mysql.DbName = n.database;
  c.Mongo.Uri = Setting("MORVELA_MONGO_URI");
  c.Mongo.SingleMsg = n.singleColl;
  c.Mongo.GroupMsg = n.groupColl;
  c.Redis.Addr = Setting("MORVELA_REDIS_ADDR");
  return c;
}

// The database is a parameter of its own, and c.Mysql.DbName is not read here, because Prepare has
// to connect before the run's database is created. A pool of one keeps our share of the server's
// connection count small and steady.
Result<std::shared_ptr<platform::sql::DB>> OpenSql(const morvela::conf::Config& c,
                                                   const std::string& database) {
  platform::sql::Config cfg;
  cfg.host = c.Mysql.Ip;
  cfg.port = static_cast<unsigned>(c.Mysql.Port);
  cfg.user = c.Mysql.User;
  cfg.password = c.Mysql.Pass;
  cfg.database = database;
  cfg.poolSize = 1;
  return platform::sql::DB::Open(cfg);
}

// These counters cover the whole server, so connections of unrelated clients show up in them too.
Result<int64_t> GlobalStatus(platform::sql::DB& db, const std::string& name) {
  auto row = db.QueryRow(
      "select VARIABLE_VALUE from information_schema.GLOBAL_STATUS where VARIABLE_NAME = ?",
      {name});
  if (!row) return Fail(platform::error::Wrap("status " + name, row.error()));
  return row->Int(0);
}

// Succeeds when the collection is absent, so it can run before the first import as well as after a
// run.
Error DropCollection(const std::string& uri, const std::string& name) {
  auto client = platform::mongo::Client::ForURI(uri);
  if (!client) return client.error();
  platform::mongo::PooledClient pc((*client)->pool());
  mongoc_collection_t* coll = mongoc_client_get_collection(pc.get(), kMessageDb, name.c_str());
  // Filled in only when the drop fails, which is why the message is looked at only after !ok. The
  // collection handle is destroyed before either return, while the pooled client it came from is
  // still held.
  bson_error_t err;
  bool ok = mongoc_collection_drop(coll, &err);
  mongoc_collection_destroy(coll);
  // A collection that is not there is already what we want.
  if (!ok && std::string_view(err.message).find("not found") == std::string_view::npos) {
    return Error::New("drop " + name + ": " + err.message);
  }
  return {};
}

// The direct run must store the very documents the import stores, or the two rates would not
// measure the same work: the first single-chat and group message of cluster 1 are read back and
// compared with the direct run's documents for them.
Error CheckDocs(const morvela::conf::Config& c, const Shape& shape) {
  // Only h[0], the history of cluster 1, is looked at, so one cluster is enough however many the
  // run had.
  Shape first = shape;
  first.clusters = 1;
  History h = MakeHistory(first);
  auto client = platform::mongo::Client::ForURI(c.Mongo.Uri);
  if (!client) return client.error();
  for (bool group : {false, true}) {
    auto m =
        std::find_if(h[0].begin(), h[0].end(), [&](const Message& x) { return x.group == group; });
    // A shape may have no message of one kind, and then there is nothing to compare for it.
    if (m == h[0].end()) continue;
    auto want = ToDoc(*m);
    if (!want) return want.error();
    platform::mongo::Collection coll(*client, kMessageDb,
                                     group ? c.Mongo.GroupMsg : c.Mongo.SingleMsg);
    platform::mongo::Bson filter(bson_new());
    bson_append_utf8(filter.get(), "msg_key", -1, want->key.data(),
                     static_cast<int>(want->key.size()));
    // The run began with an empty database, so the first message under a key is expected to have
    // been given id 1.
    bson_append_int64(filter.get(), "msg_id", -1, 1);
    auto got = coll.FindOne(filter.get());
    if (!got) return platform::error::Wrap("read back " + want->key, got.error());
    bool same = false;
    if (group) {
      morvela::mongo::GroupMsg doc;
      if (Error err = morvela::mongo::FromBson(got->get(), doc)) return err;
      // Two fields cannot be known in advance: the document's ID is taken over from the stored
      // one, and MsgID is set to the 1 that the filter asked for. The comparison then rests on the
      // remaining fields.
      want->groupMsg.ID = doc.ID;
      want->groupMsg.MsgID = 1;
      same = doc == want->groupMsg;
    } else {
      morvela::mongo::SingleMsg doc;
      if (Error err = morvela::mongo::FromBson(got->get(), doc)) return err;
      want->single.ID = doc.ID;
      want->single.MsgID = 1;
      same = doc == want->single;
    }
    if (!same) {
      return Error::New(std::string("the direct run's ") + (group ? "group" : "single-chat") +
                        " documents differ from the imported ones");
    }
  }
  return {};
}

// The services of one run: an empty database with the schema, no documents, a connection of
// our own for the server's counters, and the file logger the program would have.
class Services {
 public:
  // Also clears what an earlier run of the same name left behind if it ended before Finish, hence
  // "if exists" and the dropping of both collections. Registration and logging are set up first,
  // so a failure there leaves the databases untouched.
  static Result<std::unique_ptr<Services>> Prepare(const std::string& run, const std::string& dir) {
    quellnet::protos::RegisterRecords();
    wuzoim::protos::RegisterRecords();
    wuzoim::tools::CreateCaches();
    if (Error err = morvela::improto::Register()) return Fail(err);
    platform::log::FileLogConfig logCfg;
    logCfg.path = dir + "/logs-" + run;
    if (Error err = platform::log::SetupFileLogger(logCfg)) return Fail(err);

    // The constructor is private, so std::make_unique cannot reach it.
    auto s = std::unique_ptr<Services>(new Services(NamesOf(run)));
    auto admin = OpenSql(s->cfg_, "");
    if (!admin) return Fail(admin.error());
    s->admin_ = *admin;
    const std::string& db = s->names_.database;
    if (auto r = s->admin_->Exec("drop database if exists `" + db + "`"); !r)
      return Fail(r.error());
    if (auto r = s->admin_->Exec("create database `" + db + "`"); !r) return Fail(r.error());
    {
      // This connection is needed for the schema alone. The block releases it before the caller
      // starts counting, while admin_ stays for the counters and the final drop.
      auto schemaDb = OpenSql(s->cfg_, db);
      if (!schemaDb) return Fail(schemaDb.error());
      if (Error err = morvela::model::ApplySchema(**schemaDb, MORVELA_SCHEMA_SQL)) return Fail(err);
    }
    for (const auto* coll : {&s->names_.singleColl, &s->names_.groupColl}) {
      if (Error err = DropCollection(s->cfg_.Mongo.Uri, *coll)) return Fail(err);
    }
    return s;
  }

  const morvela::conf::Config& config() const { return cfg_; }

  // Starts counting connections from here; our own connection is the baseline.
  Error StartCounting() {
    // FLUSH STATUS sets the server's connection maximum back to the number open now, so peaks from
    // the preparation do not count. The baseline is read after it and takes in every connection
    // open at that moment, those of other clients included.
    if (auto r = admin_->Exec("flush status"); !r) return r.error();
    auto base = GlobalStatus(*admin_, "THREADS_CONNECTED");
    if (!base) return base.error();
    baseline_ = *base;
    return {};
  }

  // Fills the counters of r from the server and the process, then drops the run's data.
  Error Finish(RunResult& r) {
    // With a baseline of 1, a maximum of 9 is reported as 8 connections of the run. Both values
    // are read before the drops below. On an early error return the data stays, and the next
    // Prepare of that name removes it.
    auto used = GlobalStatus(*admin_, "MAX_USED_CONNECTIONS");
    if (!used) return used.error();
    auto open = GlobalStatus(*admin_, "THREADS_CONNECTED");
    if (!open) return open.error();
    r.maxUsedConnections = *used - baseline_;
    r.threadsConnected = *open - baseline_;
    // Ids are allocated per key, so the sum of the highest ids is the number of messages stored:
    // keys that reached 3 and 5 give 8. A sum over no rows is NULL, which coalesce turns into 0.
    auto stored = admin_->QueryRow("select coalesce(sum(msg_max_id), 0) from `" + names_.database +
                                   "`.message_versions");
    if (!stored) return stored.error();
    r.stored = stored->Int(0);
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    // Linux gives the peak in kilobytes. It covers the whole life of the process, preparation
    // included.
    r.maxRssKb = ru.ru_maxrss;
    if (auto d = admin_->Exec("drop database `" + names_.database + "`"); !d) return d.error();
    for (const auto* coll : {&names_.singleColl, &names_.groupColl}) {
      if (Error err = DropCollection(cfg_.Mongo.Uri, *coll)) return err;
    }
    return {};
  }

 private:
  explicit Services(RunNames names) : names_(std::move(names)), cfg_(ServiceConfig(names_)) {}

  // Must stay declared before cfg_: members are initialized in declaration order, and cfg_ is
  // built from names_.
  RunNames names_;
  morvela::conf::Config cfg_;
  std::shared_ptr<platform::sql::DB> admin_;
  int64_t baseline_ = 0;
};

// Eight clusters and "import" give "import_8". Entries per cluster are not part of the name, so
// two runs of the same kind and cluster count must not overlap: each would drop the other's data.
std::string RunName(const char* kind, const Shape& shape) {
  return fmt::format("{}_{}", kind, shape.clusters);
}

// Wall-clock and processor time of the timed part of a run.
class Timer {
 public:
  // Starts on construction, so it has to be created right before the work. The steady clock is
  // unaffected by changes to the system time.
  Timer() : wall_(std::chrono::steady_clock::now()), cpu_(Cpu()) {}
  void Stop(RunResult& r) const {
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_).count();
    r.cpuSeconds = Cpu() - cpu_;
  }

 private:
  // User plus system time of all threads of the process, so it can exceed the wall-clock time:
  // four threads busy for 2 s give about 8 s.
  static double Cpu() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return sec(ru.ru_utime) + sec(ru.ru_stime);
  }
  std::chrono::steady_clock::time_point wall_;
  double cpu_;
};

}  // namespace

// Parse reads these names in this order, so a change here needs the same change in its pattern.
std::string Format(const RunResult& r) {
  return fmt::format(
      "entries={} stored={} seconds={:.6f} cpu={:.6f} max_used={} connected={} rss_kb={}",
      r.entries, r.stored, r.seconds, r.cpuSeconds, r.maxUsedConnections, r.threadsConnected,
      r.maxRssKb);
}

Result<RunResult> Parse(const std::string& line) {
  RunResult r;
  int n = std::sscanf(
      line.c_str(),
      "entries=%ld stored=%ld seconds=%lf cpu=%lf max_used=%ld connected=%ld rss_kb=%ld",
      &r.entries, &r.stored, &r.seconds, &r.cpuSeconds, &r.maxUsedConnections, &r.threadsConnected,
      &r.maxRssKb);
  // sscanf returns how many fields it converted. A line cut short after "seconds=" and its number
  // gives 3 and is refused instead of leaving the other fields at their defaults.
  if (n != 7) return Fail("unreadable result line: " + line);
  return r;
}

Error WriteStores(const Shape& shape, const std::string& dir, bool stateFiles) {
  if (Error err = tests::samples::WriteRoot(dir, ToRoot(MakeHistory(shape)))) return err;
  if (!stateFiles) return {};
  // The stores as the message server leaves them: reopened once by a scan and their state file
  // written, so that the import opens them through it.
  for (int n = 1; n <= shape.clusters; ++n) {
    namespace fstore = wuzoim::filestore;
    fstore::FileStoreConfig fc;
    fc.StoreDir = fmt::format("{}/db-{}", dir, n);
    fc.Cipher = fstore::NoCipher;
    fc.Compression = fstore::S2Compression;
    fstore::StreamConfig sc;
    sc.Name = "db-global";
    sc.Storage = fstore::FileStorage;
    auto fs = fstore::NewFileStoreWithCreated(fc, sc, std::chrono::system_clock::now());
    if (!fs) return platform::error::Wrap("reopen " + fc.StoreDir, fs.error());
    if (Error err = (*fs)->_writeFullState(true)) {
      return platform::error::Wrap("state file of " + fc.StoreDir, err);
    }
  }
  return {};
}

// With roadOnly the stores are read and decoded as usual, but nothing reaches the message tables,
// so the document check is left out and the count comes from memory.
Result<RunResult> RunImport(const Shape& shape, const std::string& dir, bool roadOnly) {
  auto services = Services::Prepare(RunName(roadOnly ? "road" : "import", shape), dir);
  if (!services) return Fail(services.error());
  synclog::RegisterHandlers();
  // The road alone: the entries reach handlers that only count them, per cluster and each count
  // on a cache line of its own (one count that every task bumps would add its moves between
  // cores to the road).
  struct alignas(64) Reached {
    std::atomic<int64_t> n{0};
  };
  // Cluster ids index this array directly, and the extra slot makes kClusterCount itself a valid
  // index. An id outside 0 to kClusterCount would write past the array.
  auto reached = std::make_unique<Reached[]>(synclog::kClusterCount + 1);
  if (roadOnly) {
    auto count = [&](int64_t clusterId, std::span<const uint8_t>, int64_t) {
      // Relaxed order is enough: the addition itself is atomic, and the totals are read only after
      // RunSync has returned.
      reached[static_cast<size_t>(clusterId)].n.fetch_add(1, std::memory_order_relaxed);
      return Error();
    };
    // Comes after RegisterHandlers, so that for these two message ids the counting handler is the
    // one registered last.
    synclog::Register(synclog::MSGID_imnew_send_msg, count);
    synclog::Register(synclog::MSGID_IMNEW_send_group_msg_v3, count);
  }
  synclog::NewModel((*services)->config());

  platform::redis::Options ro;
  ro.addr = (*services)->config().Redis.Addr;
  ro.db = kRedisDb;
  platform::redis::Client cli(ro);
  std::string_view flush[] = {"FLUSHDB"};
  // Removes claims left by an earlier run, which may have had more clusters. The loop below then
  // assigns clusters 1 to N to our node, so this has to happen before RunSync.
  if (auto r = cli.Do(flush); !r) return Fail(r.error());
  for (int n = 1; n <= shape.clusters; ++n) {
    if (Error err = cli.Set(synclog::NodeKey(n), std::to_string(kNode))) return Fail(err);
  }

  auto replayer = std::make_unique<synclog::Replayer>(synclog::FileLogStoreOpener());
  synclog::SyncOptions opts;
  opts.root = dir + "/stores";
  // Baseline and timer come last, so that schema, Redis claims and model setup stay out of the
  // measured figures.
  if (Error err = (*services)->StartCounting()) return Fail(err);
  Timer timer;
  synclog::RunSync(*replayer, cli, kNode, opts);
  RunResult r;
  timer.Stop(r);
  // Widened before multiplying: 1000 clusters of 3000000 entries make 3000000000, more than a
  // 32-bit int holds.
  r.entries = int64_t{shape.clusters} * shape.perCluster;
  if (!roadOnly) {
    // Has to run between Stop and Finish: after the timer so that its reads are not timed, and
    // before Finish drops the collections.
    if (Error err = CheckDocs((*services)->config(), shape)) return Fail(err);
  }
  if (Error err = (*services)->Finish(r)) return Fail(err);
  if (roadOnly) {
    // Finish took stored from the message_versions table, which the counting handlers do not
    // write, so it is replaced by the sum of the per-cluster counts.
    r.stored = 0;
    for (int64_t n = 0; n <= synclog::kClusterCount; ++n)
      r.stored += reached[static_cast<size_t>(n)].n.load();
  }
  // The stores stay open, as in the program: the process ends without closing them.
  replayer.release();
  return r;
}

Result<RunResult> RunDirect(const Shape& shape, const std::string& dir) {
  auto services = Services::Prepare(RunName("direct", shape), dir);
  if (!services) return Fail(services.error());
  synclog::NewModel((*services)->config());
  const auto& models = synclog::ModelSvc;

  // All documents are built before the timer starts, so that the timed part holds only id
  // allocations and inserts.
  std::vector<std::vector<Doc>> docs;
  for (const auto& cluster : MakeHistory(shape)) {
    auto& out = docs.emplace_back();
    for (const Message& m : cluster) {
      auto d = ToDoc(m);
      if (!d) return Fail(d.error());
      out.push_back(std::move(*d));
    }
  }

  std::atomic<int64_t> failed{0};
  std::mutex errMu;
  Error firstErr;
  // As in the import, the first allocation of each key runs alone: it creates the key's row, and
  // row creations of different keys at once deadlock on the index gap they share.
  std::mutex firstMu;
  if (Error err = (*services)->StartCounting()) return Fail(err);
  Timer timer;
  {
    // One thread per cluster, as many at once as there are clusters. A jthread joins when
    // destroyed, so the end of this block waits for all of them, and the timer stops only after
    // the last insert.
    std::vector<std::jthread> tasks;
    for (auto& cluster : docs) {
      // The capture refers to the element of docs, not to the loop variable, so it stays valid in
      // later turns. docs must not grow while the threads run.
      tasks.emplace_back([&] {
        std::set<std::string> seen;
        for (Doc& d : cluster) {
          std::unique_lock<std::mutex> first;
          // For keys A, A, B the lock is taken for the first and third message. It is held to the
          // end of the turn, so the insert is covered along with the allocation, while for a key
          // already seen first stays empty and the clusters run in parallel.
          if (seen.insert(d.key).second) first = std::unique_lock(firstMu);
          // The first callback gets the allocated id, writes it into the document and inserts it.
          // The second takes the document out again, because a rollback in MariaDB does not reach
          // MongoDB.
          Error err = models.NewMessageVersionsModel->UpdateOrInsert(
              d.key,
              [&](int64_t id) {
                if (d.group) {
                  d.groupMsg.MsgID = id;
                  return models.NewGroupMsgModel->Insert(d.groupMsg);
                }
                d.single.MsgID = id;
                return models.NewSingleMsgModel->Insert(d.single);
              },
              [&] {
                // Without an ID there is no document to delete. The result of the deletion is
                // ignored, so only the error of UpdateOrInsert is reported.
                if (d.group && d.groupMsg.ID)
                  (void)models.NewGroupMsgModel->Delete(d.groupMsg.ID->Hex());
                if (!d.group && d.single.ID)
                  (void)models.NewSingleMsgModel->Delete(d.single.ID->Hex());
              });
          // A failure does not end the cluster's work: the next message is still tried, and only
          // the first error is kept for the report.
          if (err) {
            ++failed;
            std::lock_guard lock(errMu);
            if (!firstErr) firstErr = err;
          }
        }
      });
    }
  }
  RunResult r;
  timer.Stop(r);
  r.entries = int64_t{shape.clusters} * shape.perCluster;
  // The threads are joined by now, so firstErr is read without the lock. The run still returns a
  // result, and its caller can see the shortfall by comparing stored with entries.
  if (failed > 0) {
    std::fprintf(stderr, "direct: %ld failed, first: %s\n", static_cast<long>(failed.load()),
                 firstErr.Text().c_str());
  }
  if (Error err = (*services)->Finish(r)) return Fail(err);
  return r;
}

}  // namespace bench::replay
