// The replay benchmark: N clusters of M single-chat and group-chat entries, written as cluster
// stores and imported through the "sync" road against MariaDB, Redis and the MongoDB server;
// beside each import, the same id allocations and document inserts issued directly, with no
// store and no decoding, at the same concurrency. The ratio of the two rates is what the import
// adds to the databases' own cost.
//
//   bench_replay_import [--clusters=1,8,64] [--entries=TOTAL] [--group-every=K]
//                       [--content=BYTES] [--repeat=R] [--no-road] [--scan] [--services=DIR]
//
// By default: 38400 entries at each cluster count (M = 38400 / N), every second one a group
// message, 100-byte texts, 3 runs of each kind; the table shows the median rates. The stores
// have their state files, as the message server leaves them; with --scan they have none, and
// every opening scans the blocks.
//
// The services are those of `scripts/services start DIR` (read from DIR/env, or from
// MORVELA_SERVICES_DIR/env), or the MORVELA_MYSQL_*, MORVELA_REDIS_ADDR and MORVELA_MONGO_URI
// variables. Every step runs in a child process of its own (this program with --child=...).

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
  int64_t entries = 38400;
  int groupEvery = 2;
  int contentBytes = 100;
  int repeat = 3;     // runs of each kind per cluster count
  bool road = true;   // also time the replay road without the databases
  bool scan = false;  // stores without state files
  std::string child;  // write, import, road or direct
  int perCluster = 0;
  std::string dir;
};

constexpr const char* kUsage =
    "usage: bench_replay_import [--clusters=1,8,64] [--entries=TOTAL] [--group-every=K] "
    "[--content=BYTES] [--repeat=R] [--no-road] [--scan] [--services=DIR]\n";

[[noreturn]] void Usage(const std::string& what) {
  std::fprintf(stderr, "bench_replay_import: %s\n%s", what.c_str(), kUsage);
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
    if (key == "--help" || key == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (key == "--clusters") {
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
    } else if (key == "--repeat") {
      o.repeat = static_cast<int>(std::max<int64_t>(1, Number(a, val)));
    } else if (key == "--no-road") {
      o.road = false;
    } else if (key == "--scan") {
      o.scan = true;
    } else if (key == "--services") {
      std::error_code ec;
      if (!std::filesystem::is_directory(val, ec))
        Usage("--services: " + val + ": not a directory");
      setenv("MORVELA_SERVICES_DIR", val.c_str(), 1);
    } else if (key == "--child") {
      if (val != "write" && val != "import" && val != "road" && val != "direct") {
        Usage("unknown child run " + a);
      }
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
    if (auto err = bench::replay::WriteStores(shape, o.dir + "/stores", !o.scan)) {
      std::fprintf(stderr, "write: %s\n", err.Text().c_str());
      std::_Exit(1);
    }
    std::fflush(stdout);
    std::_Exit(0);
  }
  auto r = o.child == "direct" ? bench::replay::RunDirect(shape, o.dir)
                               : bench::replay::RunImport(shape, o.dir, o.child == "road");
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
  if (o.scan) args.push_back("--scan");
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

// The runs of one kind at one cluster count: the median rate, the largest counts.
struct Runs {
  std::vector<double> rates;
  std::vector<double> cpuPerEntry;  // microseconds
  RunResult most;

  void Add(const RunResult& r) {
    rates.push_back(Rate(r));
    cpuPerEntry.push_back(r.stored > 0 ? r.cpuSeconds * 1e6 / static_cast<double>(r.stored) : 0);
    most.entries = r.entries;
    most.maxUsedConnections = std::max(most.maxUsedConnections, r.maxUsedConnections);
    most.threadsConnected = std::max(most.threadsConnected, r.threadsConnected);
    most.maxRssKb = std::max(most.maxRssKb, r.maxRssKb);
  }
  double Median() const { return MedianOf(rates); }
  double CpuMedian() const { return MedianOf(cpuPerEntry); }

  static double MedianOf(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
  }
};

}  // namespace

int main(int argc, char** argv) {
  Options o = ParseArgs(argc, argv);
  if (!o.child.empty()) return RunChild(o);
  // The MongoDB driver's shared-memory counters only add a notice per child where /dev/shm is
  // small.
  setenv("MONGOC_DISABLE_SHM", "1", 1);

  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf("machine: %u cores, load average %.2f at start\n",
              std::thread::hardware_concurrency(), load[0]);
  std::printf("entries: %ld in all per cluster count, every %d-th a group message, %d-byte texts\n",
              static_cast<long>(o.entries), o.groupEvery, o.contentBytes);
  fmt::print("{:>8} {:>8} {:>10} {:>10} {:>6} {:>10} {:>13} {:>13} {:>9} {:>9} {:>10}\n",
             "clusters", "entries", "import/s", "direct/s", "ratio", "road/s", "import conns",
             "direct conns", "import MB", "direct MB", "cpu us/e");
  std::fflush(stdout);

  std::string tmp = platform::testenv::TempDir("bench-replay");
  bool short_ = false;
  for (int n : o.clusters) {
    int perCluster = static_cast<int>(std::max<int64_t>(1, o.entries / n));
    std::string dir = fmt::format("{}/c{}", tmp, n);
    std::filesystem::create_directories(dir);
    Spawn(o, "write", n, perCluster, dir);
    Runs imp, direct, road;
    auto run = [&](const char* kind, Runs& into) {
      RunResult r = Result(Spawn(o, kind, n, perCluster, dir));
      if (r.stored != r.entries) {
        std::fprintf(stderr, "%s, %d clusters: %ld of %ld entries stored\n", kind, n,
                     static_cast<long>(r.stored), static_cast<long>(r.entries));
        short_ = true;
      }
      into.Add(r);
      std::fprintf(stderr, "  %s, %d clusters: %.0f entries/s (%.2f s)\n", kind, n, Rate(r),
                   r.seconds);
    };
    // Alternating, so that a busy moment of the machine does not fall on one kind only.
    for (int k = 0; k < o.repeat; ++k) {
      run("import", imp);
      run("direct", direct);
    }
    if (o.road) run("road", road);
    std::filesystem::remove_all(dir);
    double ratio = imp.Median() > 0 ? direct.Median() / imp.Median() : 0;
    auto conns = [](const RunResult& r) {
      return fmt::format("{} ({})", r.maxUsedConnections, r.threadsConnected);
    };
    fmt::print(
        "{:>8} {:>8} {:>10.0f} {:>10.0f} {:>6.2f} {:>10} {:>13} {:>13} {:>9.1f} {:>9.1f} {:>10}\n",
        n, imp.most.entries, imp.Median(), direct.Median(), ratio,
        o.road ? fmt::format("{:.0f}", road.Median()) : "-", conns(imp.most), conns(direct.most),
        imp.most.maxRssKb / 1024.0, direct.most.maxRssKb / 1024.0,
        fmt::format("{:.0f}/{:.0f}", imp.CpuMedian(), direct.CpuMedian()));
    std::fflush(stdout);
  }
  std::filesystem::remove_all(tmp);
  std::printf(
      "ratio: direct rate / import rate (time of the import over time of the direct run)\n"
      "road: the stores, decoding and driver alone, the handlers only counting\n"
      "cpu us/e: processor time of the import / direct process per stored entry\n"
      "conns: most MariaDB connections at once (still open at the end)\n"
      "rates: median of the runs of each kind\n");
  return short_ ? 1 : 0;
}
