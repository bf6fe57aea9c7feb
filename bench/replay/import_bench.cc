// The replay benchmark: N clusters of M single-chat and group-chat entries, written as cluster
// stores and imported through the "sync" road against MariaDB, Redis and the MongoDB server;
// beside each import, the same id allocations and document inserts issued directly, with no
// store and no decoding, at the same concurrency. The ratio of the two rates is what the import
// adds to the databases' own cost.
//
//   bench_replay_import [--clusters=1,8,64] [--entries=TOTAL] [--group-every=K]
//                       [--content=BYTES] [--services=DIR]
//
// The services are those of `scripts/services start DIR` (read from DIR/env, or from
// MORVELA_SERVICES_DIR/env), or the MORVELA_MYSQL_*, MORVELA_REDIS_ADDR and MORVELA_MONGO_URI
// variables. Every step runs in a child process of its own (this program with --child=...).

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/replay/runs.h"
#include "fmt/format.h"
#include "platform/testenv/testenv.h"

extern char** environ;

namespace {

using bench::replay::RunResult;
using bench::replay::Shape;

struct Options {
  std::vector<int> clusters{1, 8, 64};
  int64_t entries = 19200;
  int groupEvery = 2;
  int contentBytes = 100;
  std::string child;  // write, import or direct
  int perCluster = 0;
  std::string dir;
};

[[noreturn]] void Usage(const std::string& what) {
  std::fprintf(stderr,
               "bench_replay_import: %s\nusage: bench_replay_import [--clusters=1,8,64] "
               "[--entries=TOTAL] [--group-every=K] [--content=BYTES] [--services=DIR]\n",
               what.c_str());
  std::exit(2);
}

int64_t Number(const std::string& arg, const std::string& text) {
  try {
    size_t end = 0;
    long long v = std::stoll(text, &end);
    if (end == text.size() && v >= 0) return v;
  } catch (...) {
  }
  Usage("not a number: " + arg);
}

Options ParseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto eq = a.find('=');
    std::string key = a.substr(0, eq), val = eq == std::string::npos ? "" : a.substr(eq + 1);
    if (key == "--clusters") {
      o.clusters.clear();
      std::stringstream ss(val);
      for (std::string part; std::getline(ss, part, ',');) {
        int64_t n = Number(a, part);
        if (n < 1 || n > 1000) Usage("clusters run from 1 to 1000: " + a);
        o.clusters.push_back(static_cast<int>(n));
      }
    } else if (key == "--entries") {
      o.entries = Number(a, val);
    } else if (key == "--group-every") {
      o.groupEvery = static_cast<int>(Number(a, val));
    } else if (key == "--content") {
      o.contentBytes = static_cast<int>(Number(a, val));
    } else if (key == "--services") {
      setenv("MORVELA_SERVICES_DIR", val.c_str(), 1);
    } else if (key == "--child") {
      o.child = val;
    } else if (key == "--per-cluster") {
      o.perCluster = static_cast<int>(Number(a, val));
    } else if (key == "--dir") {
      o.dir = val;
    } else {
      Usage("unknown argument " + a);
    }
  }
  return o;
}

Shape ShapeOf(const Options& o, int clusters, int perCluster) {
  return Shape{clusters, perCluster, o.groupEvery, o.contentBytes};
}

// A child's work: its result line on standard output, anything else is progress.
int RunChild(const Options& o) {
  Shape shape = ShapeOf(o, o.clusters.at(0), o.perCluster);
  if (o.child == "write") {
    if (auto err = bench::replay::WriteStores(shape, o.dir + "/stores")) {
      std::fprintf(stderr, "write: %s\n", err.Text().c_str());
      std::_Exit(1);
    }
    std::fflush(stdout);
    std::_Exit(0);
  }
  auto r = o.child == "import" ? bench::replay::RunImport(shape, o.dir)
                               : bench::replay::RunDirect(shape, o.dir);
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", o.child.c_str(), r.error().Text().c_str());
    std::fflush(stdout);
    std::_Exit(1);
  }
  std::printf("RESULT %s\n", bench::replay::Format(*r).c_str());
  std::fflush(stdout);
  // Nothing is torn down: the stores and clients end with the process, as in the program.
  std::_Exit(0);
}

// Runs this program as a child and returns its result line (empty for "write").
std::string Spawn(const Options& o, const std::string& child, int clusters, int perCluster,
                  const std::string& dir) {
  std::vector<std::string> args = {
      "/proc/self/exe",
      "--child=" + child,
      fmt::format("--clusters={}", clusters),
      fmt::format("--per-cluster={}", perCluster),
      fmt::format("--group-every={}", o.groupEvery),
      fmt::format("--content={}", o.contentBytes),
      "--dir=" + dir,
  };
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
  if (pipe(fds) != 0) Usage("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  pid_t pid;
  int rc = posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  if (rc != 0) Usage("cannot start a child: " + std::string(strerror(rc)));
  // The progress totals go on to standard error as they come; the result line is kept.
  std::string pending, result;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) {
    pending.append(buf, static_cast<size_t>(n));
    for (size_t eol; (eol = pending.find('\n')) != std::string::npos; pending.erase(0, eol + 1)) {
      std::string line = pending.substr(0, eol);
      if (line.rfind("RESULT ", 0) == 0) {
        result = line.substr(7);
      } else if (line.rfind("总:", 0) == 0) {
        // Of the progress task's lines only the totals: the per-cluster ones would flood.
        std::fprintf(stderr, "  [%s %d] %s\n", child.c_str(), clusters, line.c_str());
      }
    }
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "bench_replay_import: the %s run of %d clusters failed\n", child.c_str(),
                 clusters);
    std::exit(1);
  }
  return result;
}

RunResult Result(const std::string& line) {
  auto r = bench::replay::Parse(line);
  if (!r) {
    std::fprintf(stderr, "bench_replay_import: %s\n", r.error().Text().c_str());
    std::exit(1);
  }
  return *r;
}

double Rate(const RunResult& r) { return r.seconds > 0 ? r.stored / r.seconds : 0; }

}  // namespace

int main(int argc, char** argv) {
  Options o = ParseArgs(argc, argv);
  if (!o.child.empty()) return RunChild(o);

  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf("machine: %u cores, load average %.2f at start\n",
              std::thread::hardware_concurrency(), load[0]);
  std::printf("entries: %ld in all per cluster count, every %d-th a group message, %d-byte texts\n",
              static_cast<long>(o.entries), o.groupEvery, o.contentBytes);
  std::printf("%8s %8s %12s %12s %7s %12s %12s %10s %10s\n", "clusters", "entries", "import/s",
              "direct/s", "ratio", "import conns", "direct conns", "import MB", "direct MB");
  std::fflush(stdout);

  std::string tmp = platform::testenv::TempDir("bench-replay");
  bool short_ = false;
  for (int n : o.clusters) {
    int perCluster = static_cast<int>(std::max<int64_t>(1, o.entries / n));
    std::string dir = fmt::format("{}/c{}", tmp, n);
    std::filesystem::create_directories(dir);
    Spawn(o, "write", n, perCluster, dir);
    RunResult imp = Result(Spawn(o, "import", n, perCluster, dir));
    RunResult dir_ = Result(Spawn(o, "direct", n, perCluster, dir));
    std::filesystem::remove_all(dir);
    for (const auto* r : {&imp, &dir_}) {
      if (r->stored != r->entries) {
        std::fprintf(stderr, "%d clusters: %ld of %ld entries stored\n", n,
                     static_cast<long>(r->stored), static_cast<long>(r->entries));
        short_ = true;
      }
    }
    double ratio = Rate(imp) > 0 ? Rate(dir_) / Rate(imp) : 0;
    std::printf("%8d %8ld %12.0f %12.0f %7.2f %5ld (%3ld) %5ld (%3ld) %10.1f %10.1f\n", n,
                static_cast<long>(imp.entries), Rate(imp), Rate(dir_), ratio,
                static_cast<long>(imp.maxUsedConnections), static_cast<long>(imp.threadsConnected),
                static_cast<long>(dir_.maxUsedConnections),
                static_cast<long>(dir_.threadsConnected), imp.maxRssKb / 1024.0,
                dir_.maxRssKb / 1024.0);
    std::fflush(stdout);
  }
  std::filesystem::remove_all(tmp);
  std::printf(
      "ratio: direct rate / import rate (time of the import over time of the direct run)\n"
      "conns: most MariaDB connections at once (still open at the end)\n");
  return short_ ? 1 : 0;
}
