// The import when things go wrong, with the built program over servers of this test's own (so
// that stopping one disturbs no other test): a server lost mid-run, MySQL down at start, a
// handler that fails, a damaged store, settings that cannot work; and the servers' stop after one
// was lost.

#include <bson/bson.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <thread>
#include <vector>

#include "fmt/format.h"
#include "morvela/model/schema.h"
#include "platform/mongo/client.h"
#include "platform/mongo/collection.h"
#include "platform/redis/client.h"
#include "platform/sql/sql.h"
#include "platform/testenv/testenv.h"
#include "tests/samples/samples.h"

namespace tests::samples {
namespace {

namespace fs = std::filesystem;
using platform::testenv::Get;
using Clock = std::chrono::steady_clock;
using platform::error::Error;

constexpr const char* kNode = "6";
// Short waits, so that a lost server ends the run in seconds.
constexpr const char* kLimits =
    "Limits: {ConnectTimeout: 500, CallTimeout: 1000, RetryTotal: 2000, MaxFailures: 5}\n";
// The tables of the schema, for "nothing was written".
const char* const kTables[] = {"users",
                               "user_versions",
                               "contacts",
                               "contact_requests",
                               "devices",
                               "dev_push_rec",
                               "blacklist",
                               "groups",
                               "group_users",
                               "group_versions",
                               "group_join_requests",
                               "message_versions",
                               "single_msg_op",
                               "group_msg_op"};

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// MariaDB, Redis and the MongoDB-compatible server started for this test alone, by the same
// script as the shared ones; stopped when the value goes.
class Servers {
 public:
  Servers() : top_(platform::testenv::TempDir("e2e-servers")), dir_(top_ + "/s") {
    std::string cmd = Script() + " start '" + dir_ + "' >'" + dir_ + ".log' 2>&1";
    started_ = std::system(cmd.c_str()) == 0;
    EXPECT_TRUE(started_) << ReadFile(dir_ + ".log");
    std::ifstream in(dir_ + "/env");
    for (std::string line; std::getline(in, line);) {
      auto eq = line.find('=');
      if (eq != std::string::npos) env_[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  ~Servers() {
    (void)std::system((Script() + " stop '" + dir_ + "' >/dev/null 2>&1").c_str());
    std::error_code ec;
    fs::remove_all(top_, ec);
  }
  Servers(const Servers&) = delete;
  Servers& operator=(const Servers&) = delete;

  bool ok() const { return started_; }
  const std::string& operator[](const std::string& key) { return env_[key]; }

  // Ends one server at once, as a crash or a pulled cable would: "mysql", "redis" or "mongo".
  void Kill(const std::string& server) {
    std::string pid = ReadFile(PidFile(server));
    ASSERT_FALSE(pid.empty()) << server;
    ASSERT_EQ(::kill(std::stoi(pid), SIGKILL), 0) << server;
  }
  std::string PidFile(const std::string& server) const { return dir_ + "/" + server + ".pid"; }

  std::shared_ptr<platform::sql::DB> Sql(const std::string& db = "morvela") {
    platform::sql::Config c;
    c.host = env_["MORVELA_MYSQL_HOST"];
    c.port = static_cast<unsigned>(std::stoul(env_["MORVELA_MYSQL_PORT"]));
    c.user = env_["MORVELA_MYSQL_USER"];
    c.password = env_["MORVELA_MYSQL_PASS"];
    c.database = db;
    auto r = platform::sql::DB::Open(c);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return r ? *r : nullptr;
  }

  platform::redis::Client& Redis() {
    if (!redis_) {
      platform::redis::Options o;
      o.addr = env_["MORVELA_REDIS_ADDR"];
      redis_ = std::make_unique<platform::redis::Client>(o);
    }
    return *redis_;
  }

  platform::mongo::Collection Mongo(const std::string& name) {
    auto client = platform::mongo::Client::ForURI(env_["MORVELA_MONGO_URI"], {500, 500, 2000});
    EXPECT_TRUE(client.has_value()) << client.error().Text();
    return platform::mongo::Collection(*client, "Message", name);
  }

 private:
  static std::string Script() { return "'" + Get("MORVELA_SOURCE_DIR") + "/scripts/services'"; }

  std::string top_, dir_;
  bool started_ = false;
  std::map<std::string, std::string> env_;
  std::unique_ptr<platform::redis::Client> redis_;
};

// One run of the program in a working directory.
struct Outcome {
  int status = -1;
  std::string out, err, log;
};

class Morvela {
 public:
  Morvela(const std::string& dir, const std::string& mode) : dir_(dir) {
    std::string bin = Get("MORVELA_BINARY_DIR") + "/morvela/main/morvela";
    fs::remove_all(dir + "/logs");
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(dir.c_str()) != 0) _exit(127);
      if (!freopen("stdout", "w", stdout) || !freopen("stderr", "w", stderr)) _exit(127);
      setenv("MONGOC_DISABLE_SHM", "1", 1);
      setenv("MORVELA_NTP_AUTOSTART", "0", 1);
      execl(bin.c_str(), bin.c_str(), mode.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }

  bool Running() {
    if (done_) return false;
    int ws = 0;
    if (waitpid(pid_, &ws, WNOHANG) != pid_) return true;
    Finish(ws);
    return false;
  }

  // Waits for the end, at most limit (then the program is killed and the status is -1).
  Outcome Wait(std::chrono::seconds limit = std::chrono::seconds(300)) {
    auto deadline = Clock::now() + limit;
    while (Running() && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!done_) {
      ::kill(pid_, SIGKILL);
      int ws = 0;
      waitpid(pid_, &ws, 0);
      done_ = true;
    }
    run_.out = ReadFile(dir_ + "/stdout");
    run_.err = ReadFile(dir_ + "/stderr");
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_ + "/logs", ec)) run_.log += ReadFile(e.path());
    return run_;
  }

 private:
  void Finish(int ws) {
    done_ = true;
    run_.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  }

  std::string dir_;
  pid_t pid_ = -1;
  bool done_ = false;
  Outcome run_;
};

Outcome RunMode(const std::string& dir, const std::string& mode) {
  return Morvela(dir, mode).Wait();
}

std::string Config(Servers& s, const std::string& extra = "") {
  return fmt::format(
      "Node: {}\nMysql: {{Ip: '{}', Port: {}, User: '{}', Pass: '{}', DbName: morvela}}\n"
      "Mongo: {{Uri: '{}', SingleMsg: single, GroupMsg: group}}\nRedis: {{Addr: '{}'}}\n{}{}",
      kNode, s["MORVELA_MYSQL_HOST"], s["MORVELA_MYSQL_PORT"], s["MORVELA_MYSQL_USER"],
      s["MORVELA_MYSQL_PASS"], s["MORVELA_MONGO_URI"], s["MORVELA_REDIS_ADDR"], kLimits, extra);
}

// config with the first occurrence of what replaced by with.
std::string Replaced(std::string config, const std::string& what, const std::string& with) {
  auto at = config.find(what);
  EXPECT_NE(at, std::string::npos) << what;
  if (at != std::string::npos) config.replace(at, what.size(), with);
  return config;
}

// A fresh schema, no cluster keys, no documents; then a working directory holding root as its
// log roots and config.yaml.
std::string Prepare(Servers& s, const Root& root, const std::string& config) {
  auto admin = s.Sql("");
  EXPECT_TRUE(admin && admin->Exec("DROP DATABASE IF EXISTS morvela") &&
              admin->Exec("CREATE DATABASE morvela"));
  auto db = s.Sql();
  EXPECT_TRUE(db);
  if (db) {
    Error err =
        morvela::model::ApplySchema(*db, Get("MORVELA_SOURCE_DIR") + "/morvela/model/schema.sql");
    EXPECT_FALSE(err) << err.Text();
  }
  std::string_view flush[] = {"FLUSHALL"};
  EXPECT_TRUE(s.Redis().Do(flush).has_value());
  bson_t all = BSON_INITIALIZER;
  for (const char* name : {"single", "group"}) {
    EXPECT_TRUE(s.Mongo(name).DeleteMany(&all).has_value());
  }
  std::string dir = platform::testenv::TempDir("e2e-run");
  EXPECT_FALSE(WriteRoot(dir + "/logData", root));
  fs::create_directory_symlink("logData", dir + "/syncLogData");
  std::ofstream(dir + "/config.yaml") << config;
  return dir;
}

int64_t Rows(Servers& s, const std::string& table) {
  auto db = s.Sql();
  if (!db) return -1;
  auto row = db->QueryRow("SELECT COUNT(*) FROM `" + table + "`");
  EXPECT_TRUE(row.has_value()) << table;
  return row ? row->Int(0) : -1;
}

int64_t Docs(Servers& s, const std::string& name, int64_t limit = 0) {
  bson_t all = BSON_INITIALIZER;
  platform::mongo::FindOptions opts;
  opts.limit = limit;
  auto docs = s.Mongo(name).Find(&all, opts);
  EXPECT_TRUE(docs.has_value()) << docs.error().Text();
  return docs ? static_cast<int64_t>(docs->size()) : -1;
}

// The summary's counts: claimed, replayed, skipped, read, handled, passed over, refused,
// failed, lost.
std::vector<uint64_t> Counts(const std::string& out, const std::string& mode) {
  std::regex line(mode +
                  ": clusters claimed (\\d+), replayed (\\d+), skipped (\\d+); entries read "
                  "(\\d+), handled (\\d+), passed over (\\d+), refused (\\d+), failed (\\d+); "
                  "lost sequences (\\d+)");
  std::smatch m;
  if (!std::regex_search(out, m, line)) return {};
  std::vector<uint64_t> n;
  for (size_t k = 1; k < m.size(); ++k) n.push_back(std::stoull(m[k]));
  return n;
}

// clusters × perCluster single chats, each between two users of its cluster.
Root ChatRoot(int clusters, int perCluster) {
  Root root;
  for (int c = 1; c <= clusters; ++c) {
    std::string a = Address(10 * c, c), b = Address(10 * c + 1, c);
    auto& recs = root[c];
    for (int k = 0; k < perCluster; ++k) {
      std::string text = fmt::format("message {} of cluster {}", k, c);
      recs.push_back(LogRecord(706,
                               UserMessagePayload(k % 2 ? a : b, k % 2 ? b : a, "\x01", text, 1),
                               1700000000000 + k));
    }
  }
  return root;
}

struct LostServer {
  const char* server;  // the pid file's name
  const char* name;    // as the program names it
};

// One instance per server, each with servers of its own, so that each is a ctest entry of its own.
class AServerLostMidRun : public ::testing::TestWithParam<LostServer> {};

TEST_P(AServerLostMidRun, EndsTheModeWithItsNameAndThree) {
  const LostServer& c = GetParam();
  Servers s;
  ASSERT_TRUE(s.ok());
  // More clusters than the replay's workers, so that clusters still start after the loss.
  const int clusters = 100, perCluster = 150;
  std::string dir = Prepare(s, ChatRoot(clusters, perCluster), Config(s));
  Outcome seq = RunMode(dir, "seq");
  ASSERT_EQ(seq.status, 0) << seq.out << seq.err;

  Morvela sync(dir, "sync");
  // The loss comes once the run has stored its first documents.
  while (sync.Running() && Docs(s, "single", 50) < 50) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(sync.Running()) << "the run ended before the server could be stopped";
  s.Kill(c.server);
  auto lost = Clock::now();
  Outcome r = sync.Wait(std::chrono::seconds(120));
  EXPECT_LT(Clock::now() - lost, std::chrono::seconds(60));
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  EXPECT_NE(r.out.find(fmt::format("; stopped: {} failed 5 calls in a row", c.name)),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.log.find(fmt::format("stopping: {} failed", c.name)), std::string::npos);
  auto n = Counts(r.out, "sync");
  ASSERT_EQ(n.size(), 9u) << r.out;
  EXPECT_EQ(n[0], static_cast<uint64_t>(clusters));
  EXPECT_LT(n[3], static_cast<uint64_t>(clusters * perCluster)) << r.out;
  EXPECT_EQ(n[3], n[4] + n[5] + n[6] + n[7]) << r.out;
  // Every claimed cluster was replayed or skipped; a cluster whose owner could no longer be
  // read counts as skipped too, claimed or not.
  EXPECT_LT(n[1], n[0]) << r.out;
  EXPECT_GE(n[1] + n[2], n[0]) << r.out;

  if (std::string(c.server) == "mysql") {
    // MySQL down before the start: refused at the ping, before any store is opened.
    Outcome again = RunMode(dir, "sync");
    EXPECT_EQ(again.status, 1) << again.out << again.err;
    EXPECT_NE(again.err.find("mysql: Error 2002"), std::string::npos) << again.err;
    // Only the start-up's refused second console logger.
    EXPECT_EQ(std::count(again.out.begin(), again.out.end(), '\n'), 1) << again.out;
    EXPECT_NE(again.out.find("Log.SetLogger err:"), std::string::npos) << again.out;
    EXPECT_EQ(again.log.find("cluster "), std::string::npos) << again.log;
  }
}

INSTANTIATE_TEST_SUITE_P(ImportFailures, AServerLostMidRun,
                         ::testing::Values(LostServer{"redis", "Redis"},
                                           LostServer{"mysql", "MySQL"},
                                           LostServer{"mongo", "MongoDB"}),
                         [](const ::testing::TestParamInfo<LostServer>& info) {
                           return std::string(info.param.name);
                         });

// The process has ended (an unreaped zombie counts as ended).
bool Gone(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  auto paren = stat.rfind(") ");
  return paren == std::string::npos || stat.compare(paren + 2, 1, "Z") == 0;
}

// A lost server leaves its pid file behind, and the machine may give the pid to another process
// or thread before the servers are stopped (pids wrap at 32768 by default): the stop must leave
// that process alone, and still stop the servers that run.
TEST(OwnServers, StopSparesTheProcessThatTookALostServersPid) {
  auto s = std::make_unique<Servers>();
  ASSERT_TRUE(s->ok());
  const pid_t mysql = std::stoi(ReadFile(s->PidFile("mysql")));
  s->Kill("redis");
  // Stands in for the process that the lost server's pid went to.
  const pid_t other = fork();
  if (other == 0) {
    execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(other, 0);
  std::ofstream(s->PidFile("redis")) << other << "\n";
  s.reset();
  EXPECT_EQ(waitpid(other, nullptr, WNOHANG), 0) << "the stop signalled a process not its own";
  ::kill(other, SIGKILL);
  waitpid(other, nullptr, 0);
  EXPECT_TRUE(Gone(mysql));
}

class ImportOnOwnServers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { servers_ = new Servers; }
  static void TearDownTestSuite() {
    delete servers_;
    servers_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(servers_->ok()); }

  static Servers* servers_;
};
Servers* ImportOnOwnServers::servers_ = nullptr;

TEST_F(ImportOnOwnServers, AFailingHandlerGivesThreeAndCountsThatAddUp) {
  Servers& s = *servers_;
  SampleSet set = DemoSet();
  std::string dir = Prepare(s, set.root, Config(s));
  // dave's profile is refused by the server itself, every time it is tried.
  auto db = s.Sql();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec("CREATE TRIGGER refuse_dave BEFORE INSERT ON users FOR EACH ROW "
                       "IF NEW.nickname = 'dave' THEN SIGNAL SQLSTATE '45000' SET "
                       "MESSAGE_TEXT = 'dave is refused'; END IF")
                  .has_value());
  ASSERT_EQ(RunMode(dir, "seq").status, 0);
  Outcome r = RunMode(dir, "sync");
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  auto n = Counts(r.out, "sync");
  ASSERT_EQ(n.size(), 9u) << r.out;
  uint64_t entries = 0;
  for (const auto& [cluster, records] : set.root) entries += records.size();
  EXPECT_EQ(n[0], set.root.size());
  EXPECT_EQ(n[1], set.root.size());
  EXPECT_EQ(n[2], 0u);
  EXPECT_EQ(n[3], entries);
  EXPECT_EQ(n[3], n[4] + n[5] + n[6] + n[7]) << r.out;
  EXPECT_GE(n[7], 1u) << r.out;
  // Each failed entry has its line, naming the server's refusal.
  size_t lines = 0;
  for (auto at = r.log.find("handler error"); at != std::string::npos;
       at = r.log.find("handler error", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, n[7]) << r.log;
  EXPECT_NE(r.log.find("dave is refused"), std::string::npos);
  // The others were imported.
  EXPECT_EQ(Rows(s, "users"), 3);
}

TEST_F(ImportOnOwnServers, AClaimThatCannotBeWrittenEndsSeqWithOne) {
  Servers& s = *servers_;
  std::string dir = Prepare(s, ChatRoot(3, 2), Config(s));
  // Redis still answers reads but refuses every write.
  std::string_view refuse[] = {"CONFIG", "SET", "min-replicas-to-write", "1"};
  ASSERT_TRUE(s.Redis().Do(refuse).has_value());
  Outcome r = RunMode(dir, "seq");
  std::string_view allow[] = {"CONFIG", "SET", "min-replicas-to-write", "0"};
  ASSERT_TRUE(s.Redis().Do(allow).has_value());
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("NOREPLICAS"), std::string::npos) << r.err;
  auto n = Counts(r.out, "seq");
  ASSERT_EQ(n.size(), 9u) << r.out;
  EXPECT_EQ(n[0], 0u);
  EXPECT_EQ(n[2], 3u);
}

// The byte offsets of the records of a plain block file, by sequence.
std::map<uint64_t, std::pair<size_t, size_t>> RecordsOf(const std::string& block) {
  std::map<uint64_t, std::pair<size_t, size_t>> out;
  for (size_t at = 0; at + 12 <= block.size();) {
    uint32_t rl;
    uint64_t seq;
    std::memcpy(&rl, block.data() + at, 4);
    std::memcpy(&seq, block.data() + at + 4, 8);
    rl &= 0x7fffffff;
    if (rl < 30 || at + rl > block.size()) break;
    out[seq & ((uint64_t{1} << 62) - 1)] = {at, rl};
    at += rl;
  }
  return out;
}

TEST_F(ImportOnOwnServers, ADamagedStoreLogsTheSequencesItLost) {
  Servers& s = *servers_;
  const int perCluster = 12;
  Root root = ChatRoot(2, perCluster);
  std::string dir = Prepare(s, root, Config(s));
  // Record 6 of cluster 2 gets a wrong payload byte; 5 and 7 around it are intact.
  std::string path = dir + "/logData/db-2/msgs/1.blk";
  std::string block = ReadFile(path);
  auto recs = RecordsOf(block);
  ASSERT_EQ(recs.size(), static_cast<size_t>(perCluster)) << path;
  auto [at, len] = recs.at(6);
  block[at + 24] ^= 0x20;
  std::ofstream(path, std::ios::binary | std::ios::trunc) << block;

  // The first opening, by "seq", finds the damage, reports it and mends the store.
  Outcome seq = RunMode(dir, "seq");
  EXPECT_EQ(seq.status, 0) << seq.out << seq.err;
  EXPECT_NE(seq.log.find(fmt::format("cluster 2: lost sequences 6-6, {} bytes", len)),
            std::string::npos)
      << seq.log;
  auto n = Counts(seq.out, "seq");
  ASSERT_EQ(n.size(), 9u) << seq.out;
  EXPECT_EQ(n[0], 2u);
  EXPECT_EQ(n[8], 1u) << seq.out;
  // The replay names the lost entry and imports every other one.
  Outcome r = RunMode(dir, "sync");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.log.find("cluster 2 seq 6 refused: does not load"), std::string::npos) << r.log;
  n = Counts(r.out, "sync");
  ASSERT_EQ(n.size(), 9u) << r.out;
  EXPECT_EQ(n[3], static_cast<uint64_t>(2 * perCluster));
  EXPECT_EQ(n[4], static_cast<uint64_t>(2 * perCluster - 1));
  EXPECT_EQ(n[6], 1u);
  EXPECT_EQ(Docs(s, "single"), 2 * perCluster - 1);
  EXPECT_TRUE(fs::exists(path + ".bad")) << "the damaged original is kept";
}

TEST_F(ImportOnOwnServers, SettingsThatCannotWorkGiveOneAndWriteNothing) {
  Servers& s = *servers_;
  std::string config = Config(s);
  std::string port = "Port: " + s["MORVELA_MYSQL_PORT"];
  struct Case {
    const char* mode;
    std::string config;
    const char* err;  // part of standard error
  };
  const Case cases[] = {
      {"sync", Replaced(config, ", SingleMsg: single", ""), "config: Mongo.SingleMsg is not set"},
      {"sync", Replaced(config, "SingleMsg: single", "SingleMsg: [a, b]"),
       "config: Mongo.SingleMsg is not set"},
      {"sync", Replaced(config, ", GroupMsg: group", ""), "config: Mongo.GroupMsg is not set"},
      {"sync", Replaced(config, "GroupMsg: group", "GroupMsg: {a: 1}"),
       "config: Mongo.GroupMsg is not set"},
      {"sync", Replaced(config, ", DbName: morvela", ""), "config: Mysql.DbName is not set"},
      {"group", Replaced(config, ", DbName: morvela", ""), "config: Mysql.DbName is not set"},
      {"sync", Replaced(config, port + ", ", ""),
       "config: Mysql.Port must be a port number (1 to 65535)"},
      {"sync", Replaced(config, port, "Port: '42461x'"),
       "config: Mysql.Port must be a port number (1 to 65535)"},
      {"group", Replaced(config, port, "Port: '42461x'"),
       "config: Mysql.Port must be a port number (1 to 65535)"},
      {"sync", Replaced(config, "Pass: '" + s["MORVELA_MYSQL_PASS"] + "'", "Pass: 'wrong'"),
       "mysql: Error 1045"},
      {"group", Replaced(config, "Pass: '" + s["MORVELA_MYSQL_PASS"] + "'", "Pass: 'wrong'"),
       "mysql: Error 1045"},
  };
  SampleSet set = DemoSet();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + ": " + c.err);
    std::string dir = Prepare(s, set.root, c.config);
    // The claims are this test's own: "seq" needs neither MySQL nor MongoDB.
    Outcome seq = RunMode(dir, "seq");
    ASSERT_EQ(seq.status, 0) << seq.out << seq.err;
    std::string_view dbsize[] = {"DBSIZE"};
    auto keysBefore = s.Redis().Do(dbsize);
    ASSERT_TRUE(keysBefore.has_value());

    Outcome r = RunMode(dir, c.mode);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("entries read"), std::string::npos) << r.out;
    for (const char* table : kTables) EXPECT_EQ(Rows(s, table), 0) << table;
    EXPECT_EQ(Docs(s, "single"), 0);
    EXPECT_EQ(Docs(s, "group"), 0);
    auto keysAfter = s.Redis().Do(dbsize);
    ASSERT_TRUE(keysAfter.has_value());
    EXPECT_EQ(keysAfter->integer, keysBefore->integer) << "no key was written";
  }
}

}  // namespace
}  // namespace tests::samples
