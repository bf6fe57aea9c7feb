// Runs the morvela binary in a fresh working directory with a generated config.yaml and checks
// its exit status and what it reports.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "morvela/main/fake_redis.h"
#include "platform/testenv/testenv.h"

namespace morvela {
namespace {

namespace fs = std::filesystem;
using platform::testenv::Get;

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
  std::string log;  // every file under ./logs
};

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs morvela with args in a new directory holding config (none when it is nullopt) and, with
// logRoot, an empty "syncLogData".
Outcome Morvela(const std::vector<std::string>& args, const std::optional<std::string>& config,
                bool logRoot = true) {
  std::string dir = platform::testenv::TempDir("morvela-main");
  if (config) std::ofstream(dir + "/config.yaml") << *config;
  if (logRoot) fs::create_directory(dir + "/syncLogData");
  std::string bin = Get("MORVELA_BINARY_DIR") + "/morvela/main/morvela";
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    if (!freopen("stdout", "w", stdout) || !freopen("stderr", "w", stderr)) _exit(127);
    // The MongoDB driver's shared-memory counters print a notice on stderr when /dev/shm is
    // short, as under a parallel test run; the notice is not the program's own output.
    setenv("MONGOC_DISABLE_SHM", "1", 1);
    std::vector<char*> argv = {bin.data()};
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(bin.c_str(), argv.data());
    _exit(127);
  }
  Outcome r;
  int ws = 0;
  waitpid(pid, &ws, 0);
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  r.out = ReadFile(dir + "/stdout");
  // The libraries' start-up writes one line first: the overlay's configuration asks the engine's
  // logger for a second console output, which is refused. The rest is the program's own.
  const size_t end = r.out.find('\n');
  EXPECT_NE(end, std::string::npos) << r.out;
  EXPECT_NE(r.out.substr(0, end).find("Log.SetLogger err:"), std::string::npos) << r.out;
  if (end != std::string::npos) r.out.erase(0, end + 1);
  r.err = ReadFile(dir + "/stderr");
  if (fs::exists(dir + "/logs")) {
    for (const auto& e : fs::directory_iterator(dir + "/logs")) r.log += ReadFile(e.path());
  }
  return r;
}

// The test servers; the node number is one that no test claims clusters for.
std::string Config(const std::string& redisAddr, const std::string& redisPass = "") {
  return "Node: 424242\n"
         "Mysql: {Ip: '" +
         Get("MORVELA_MYSQL_HOST") + "', Port: " + Get("MORVELA_MYSQL_PORT") + ", User: '" +
         Get("MORVELA_MYSQL_USER") + "', Pass: '" + Get("MORVELA_MYSQL_PASS") + "', DbName: '" +
         Get("MORVELA_MYSQL_DB") + "'}\n" + "Mongo: {Uri: '" + Get("MORVELA_MONGO_URI") +
         "', SingleMsg: s, GroupMsg: g}\n" + "Redis: {Addr: '" + redisAddr + "', Pass: '" +
         redisPass + "'}\n";
}

// config with the first occurrence of what replaced by with.
std::string Replaced(std::string config, const std::string& what, const std::string& with) {
  auto at = config.find(what);
  EXPECT_NE(at, std::string::npos) << what;
  if (at != std::string::npos) config.replace(at, what.size(), with);
  return config;
}

int Lines(const std::string& s) { return static_cast<int>(std::count(s.begin(), s.end(), '\n')); }

// The abnormal-stop report: the error text, a blank line, then the calling stack.
void ExpectReport(const Outcome& r, const std::string& text) {
  auto at = r.err.find(text);
  ASSERT_NE(at, std::string::npos) << r.err;
  auto blank = r.err.find("\n\n", at);
  ASSERT_NE(blank, std::string::npos) << r.err;
  EXPECT_NE(r.err.find("main", blank), std::string::npos) << "the stack names its frames:\n"
                                                          << r.err;
  EXPECT_NE(r.log.find("\"level\":\"critical\""), std::string::npos) << r.log;
}

void ExpectNoSecret(const Outcome& r) {
  for (const char* secret : {"mysql-secret", "redis-secret", "mongo-secret"}) {
    EXPECT_EQ(r.out.find(secret), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
    EXPECT_EQ(r.log.find(secret), std::string::npos) << r.log;
  }
}

TEST(MorvelaMain, EveryArgumentRunsTheWholeSetUpAndExitsZero) {
  std::string config = Config(Get("MORVELA_REDIS_ADDR"));
  const std::vector<std::vector<std::string>> argSets = {
      {}, {"SYNC"}, {"syncx"}, {"sequence"}, {"sync"}, {"seq"}, {"group"}, {"sync", "extra"}};
  for (const auto& args : argSets) {
    SCOPED_TRACE(args.empty() ? "(none)" : args[0]);
    Outcome r = Morvela(args, config);
    std::string mode = args.empty() ? "" : args[0];
    // The test database has no tables: "group" cannot read its members and says so.
    EXPECT_EQ(r.status, mode == "group" ? 3 : 0) << r.out << r.err;
    // A mode ends with its summary line ("sync" may print progress lines before it on a slow
    // machine); the set-up alone prints nothing.
    if (mode == "sync" || mode == "seq") {
      EXPECT_NE(r.out.find(mode + ": clusters claimed 0, replayed 0, skipped 0; entries read 0"),
                std::string::npos)
          << r.out;
    } else if (mode == "group") {
      EXPECT_EQ(r.out.rfind("group: members read ", 0), 0u) << r.out;
    } else {
      EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(r.err, "");
    ExpectNoSecret(r);
  }
}

TEST(MorvelaMain, SettingsTheModeCannotWorkWithGiveOneLineAndOne) {
  std::string config = Config(Get("MORVELA_REDIS_ADDR"));
  std::string db = "DbName: '" + Get("MORVELA_MYSQL_DB") + "'";
  std::string port = "Port: " + Get("MORVELA_MYSQL_PORT");
  struct Case {
    const char* mode;
    std::string config;
    const char* line;  // on standard error; empty: the checks pass and the mode runs
  };
  const Case cases[] = {
      {"sync", Replaced(config, db, "DbName: ''"), "config: Mysql.DbName is not set"},
      {"group", Replaced(config, ", " + db, ""), "config: Mysql.DbName is not set"},
      {"sync", Replaced(config, port, "Port: '42461x'"),
       "config: Mysql.Port must be a port number (1 to 65535)"},
      {"sync", Replaced(config, port, "Port: 70000"),
       "config: Mysql.Port must be a port number (1 to 65535)"},
      {"sync", Replaced(config, ", SingleMsg: s", ""), "config: Mongo.SingleMsg is not set"},
      {"sync", Replaced(config, "GroupMsg: g", "GroupMsg: {a: 1}"),
       "config: Mongo.GroupMsg is not set"},
      {"sync", config + "Limits: {MaxFailures: 0}\n",
       "config: Limits.MaxFailures must be from 1 to 86400000"},
      // "group" writes no documents and "seq" reaches neither MySQL nor MongoDB.
      {"group", Replaced(config, ", SingleMsg: s", ""), ""},
      {"seq", Replaced(config, port, "Port: 0"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + ": " + c.line);
    Outcome r = Morvela({c.mode}, c.config);
    if (*c.line == 0) {
      EXPECT_NE(r.status, 1) << r.out << r.err;
      EXPECT_EQ(r.err.find("config:"), std::string::npos) << r.err;
      continue;
    }
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.err, std::string(c.line) + "\n");
    EXPECT_NE(r.log.find(c.line), std::string::npos) << r.log;
  }
}

TEST(MorvelaMain, MysqlIsPingedAtStart) {
  std::string config = Config(Get("MORVELA_REDIS_ADDR"));
  std::string pass = "Pass: '" + Get("MORVELA_MYSQL_PASS") + "'";
  // A refused login and a server that does not answer: the report and status 1 before any mode.
  Outcome r = Morvela({"sync"}, Replaced(config, pass, "Pass: 'mysql-secret'"));
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  ExpectReport(r, "mysql: Error 1045");
  ExpectNoSecret(r);
  r = Morvela({"group"}, Replaced(config, "Port: " + Get("MORVELA_MYSQL_PORT"), "Port: 1"));
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  ExpectReport(r, "mysql: Error 2002");
  EXPECT_EQ(r.out, "");
}

TEST(MorvelaMain, SyncWithoutItsLogRootGivesTwo) {
  Outcome r = Morvela({"sync"}, Config(Get("MORVELA_REDIS_ADDR")), /*logRoot=*/false);
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_EQ(r.err, "sync: log root syncLogData is not a directory\n");
}

TEST(MorvelaMain, ConfigKeysInAnyCaseAndMisfitValues) {
  std::string redis = Get("MORVELA_REDIS_ADDR");
  std::string lower = "node: 424242\nredis: {addr: '" + redis + "'}\nmongo: {URI: '" +
                      Get("MORVELA_MONGO_URI") + "', singlemsg: s, GROUPMSG: g}\nMYSQL: {IP: '" +
                      Get("MORVELA_MYSQL_HOST") + "', port: " + Get("MORVELA_MYSQL_PORT") +
                      ", uSER: '" + Get("MORVELA_MYSQL_USER") + "', pass: '" +
                      Get("MORVELA_MYSQL_PASS") + "', dbname: '" + Get("MORVELA_MYSQL_DB") + "'}\n";
  Outcome r = Morvela({"sync"}, lower);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.rfind("sync: clusters claimed 0", 0), 0u) << r.out;

  // A number field holding text: one line, and the other fields still hold (Redis is reached).
  std::string misfit = Config(redis);
  misfit.replace(misfit.find("Node: 424242"), 12, "Node: one");
  r = Morvela({}, misfit);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(Lines(r.out), 1) << r.out;
  EXPECT_NE(r.out.find("Node"), std::string::npos) << r.out;
  ExpectNoSecret(r);
}

TEST(MorvelaMain, MissingConfigPrintsOneLineAndStops) {
  Outcome r = Morvela({"sync"}, std::nullopt);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Lines(r.out), 1) << r.out;
  EXPECT_NE(r.out.find("config.yaml"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "config: Mysql.Ip is not set\n");
  // "seq" needs no MySQL: it stops at the row cache's Redis.
  r = Morvela({"seq"}, std::nullopt);
  EXPECT_EQ(r.status, 1);
  ExpectReport(r, "redis");
}

TEST(MorvelaMain, UnreachableRedisGivesTheReportAndOne) {
  // Nothing listens on the fake server's port once it is gone.
  std::string addr;
  { addr = FakeRedis(0).Addr(); }
  Outcome r = Morvela({"sync"}, Config(addr, "redis-secret"));
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  ExpectReport(r, addr);
  ExpectNoSecret(r);
}

TEST(MorvelaMain, UnreachableMongoGivesTheReportAndOne) {
  std::string config = Config(Get("MORVELA_REDIS_ADDR"));
  std::string uri = Get("MORVELA_MONGO_URI");
  config.replace(config.find(uri), uri.size(), "not-a-uri://mongo-secret@x");
  Outcome r = Morvela({}, config);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  ExpectNoSecret(r);
  EXPECT_NE(r.err.find("\n\n"), std::string::npos) << r.err;
}

TEST(MorvelaMain, AFailedPingAfterTheModelsGivesTwo) {
  // The row models' checks take 14 pings; the cluster-key client's ping is the one refused.
  FakeRedis redis(14);
  Outcome r = Morvela({"sync"}, Config(redis.Addr()));
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_EQ(redis.Pings(), 15);
  EXPECT_NE(r.err.find("stopped answering PING"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace morvela
