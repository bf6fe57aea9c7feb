// A writer process killed at random points of its work, its store then reopened with and
// without the state file: nothing the writer had stored and synced is lost, and nothing it had
// removed comes back. The writer announces each operation before it starts and once it ended,
// so the one operation cut short is known and may have happened or not, but nothing between.

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/testenv/testenv.h"
#include "wuzoim/filestore/store_fixture.h"

namespace wuzoim::filestore {
namespace kill_test {

namespace fsys = std::filesystem;
using testing::TestStore;

constexpr int kRoundsPerStore = 50;
constexpr int kWriterFd = 100;

std::string Body(uint64_t seq) {
  std::string b = fmt::format("record {} ", seq);
  b.resize(b.size() + seq * 37 % 400, static_cast<char>('a' + seq % 26));
  return b;
}
std::string Subject(uint64_t seq) { return seq % 3 == 0 ? "foo.a" : ""; }

// The settings of one round: the writer and the checks open the store alike. The limit is the
// store's for all its rounds.
TestStore Store(const std::string& dir, uint64_t round, int64_t maxMsgs) {
  std::mt19937_64 rng(round);
  FileStoreConfig fc;
  fc.AsyncFlush = rng() % 2 != 0;
  fc.Compression = rng() % 2 ? S2Compression : NoCompression;
  const uint64_t blocks[] = {1024, 4096, 65536};
  fc.BlockSize = blocks[rng() % 3];
  fc.sleep = [](Duration) {};
  StreamConfig sc;
  sc.Subjects = {">"};
  sc.MaxMsgs = maxMsgs;
  return TestStore(dir, fc, sc);
}

void Say(const std::string& line) {
  std::string l = line + "\n";
  if (::write(kWriterFd, l.data(), l.size()) != static_cast<ssize_t>(l.size())) _exit(4);
}

// The writer: works on the store until it is killed.
TEST(KillWriter, Child) {
  const char* dir = std::getenv("FILESTORE_KILL_DIR");
  const char* round = std::getenv("FILESTORE_KILL_ROUND");
  const char* limit = std::getenv("FILESTORE_KILL_MAXMSGS");
  if (!dir || !round || !limit) return;  // the writer runs only inside the test below
  const uint64_t r = std::strtoull(round, nullptr, 10);
  auto t = Store(dir, r, std::atoll(limit));
  if (Error err = t.Open()) {
    Say("X " + err.Text());
    _exit(3);
  }
  std::mt19937_64 rng(r * 7919 + 1);
  for (int i = 0; i < 100000; i++) {
    const uint64_t dice = rng() % 100;
    if (dice < 55) {
      uint64_t seq;
      {
        std::shared_lock lk(t.fs->mu);
        seq = t.fs->state.LastSeq + 1;
      }
      Say(fmt::format("B S {}", seq));
      auto s = t.Put(Subject(seq), Body(seq));
      if (!s || *s != seq) _exit(5);
      // Synced: an asynchronous store's appends are in their files once flushed.
      if (t.fc.AsyncFlush && t.fs->lmb->flushPendingMsgs()) _exit(6);
      Say(fmt::format("E S {}", seq));
    } else if (dice < 82) {
      StreamState st = t.fs->State();
      if (st.Msgs == 0) continue;
      uint64_t seq = st.FirstSeq + rng() % (st.LastSeq - st.FirstSeq + 1);
      Say(fmt::format("B R {}", seq));
      auto removed = t.Remove(seq);
      Say(fmt::format("E R {} {}", seq, removed && *removed ? 1 : 0));
    } else if (dice < 84) {
      Say("B P");
      if (!t.Purge()) _exit(7);
      Say("E P");
    } else if (dice < 92) {
      Say("B Y");
      t.fs->syncBlocks();
      Say("E Y");
    } else {
      Say("B W");
      (void)t.fs->_writeFullState(true);
      Say("E W");
    }
  }
  _exit(0);
}

// What the store must hold, and the operation that was cut short.
struct Model {
  std::map<uint64_t, bool> live;  // the sequences held
  uint64_t last = 0;
  int64_t maxMsgs = 0;
  std::string inflight;  // "S 12", "R 7", "P", "Y", "W" or empty

  void stored(uint64_t seq) {
    live[seq] = true;
    last = std::max(last, seq);
    while (maxMsgs > 0 && live.size() > static_cast<size_t>(maxMsgs)) live.erase(live.begin());
  }
  void apply(const std::string& op) {
    std::istringstream in(op);
    char kind;
    uint64_t seq = 0;
    in >> kind >> seq;
    if (kind == 'S') stored(seq);
    if (kind == 'R') live.erase(seq);
    if (kind == 'P') live.clear();
  }
};

bool Reads(FileStore& fs, uint64_t seq, std::string* why) {
  StoreMsg sm;
  auto m = fs.msgForSeq(seq, &sm);
  if (!m) return false;
  std::string body(reinterpret_cast<const char*>(sm.Msg.data()), sm.Msg.size());
  if (sm.Seq != seq || body != Body(seq) || sm.Subj != Subject(seq)) {
    *why = fmt::format("sequence {} reads back other bytes", seq);
  }
  return true;
}

// Checks the store against the model, settling first what the operation cut short did.
std::string Check(FileStore& fs, Model& m) {
  std::string why;
  std::istringstream in(m.inflight);
  char kind = 0;
  uint64_t seq = 0;
  in >> kind >> seq;
  if (kind == 'S') {
    if (Reads(fs, seq, &why)) m.stored(seq);
  } else if (kind == 'R') {
    if (m.live.contains(seq) && !Reads(fs, seq, &why)) m.live.erase(seq);
  } else if (kind == 'P') {
    size_t gone = 0;
    for (auto& [s, v] : m.live) gone += !Reads(fs, s, &why);
    if (gone > 0 && gone != m.live.size()) {
      return fmt::format("a purge cut short took {} of {} records", gone, m.live.size());
    }
    if (gone > 0) m.live.clear();
  }
  m.inflight.clear();
  StreamState st = fs.State();
  if (st.LastSeq < m.last) return fmt::format("last sequence {}, want {}", st.LastSeq, m.last);
  m.last = st.LastSeq;
  for (uint64_t s = st.FirstSeq > 5 ? st.FirstSeq - 5 : 1; s <= m.last + 1; s++) {
    const bool want = m.live.contains(s);
    const bool got = Reads(fs, s, &why);
    if (!why.empty()) return why;
    if (want && !got) return fmt::format("sequence {} stored and synced, but lost", s);
    if (!want && got) return fmt::format("sequence {} was removed, but came back", s);
  }
  if (st.Msgs != m.live.size()) {
    return fmt::format("{} messages, want {}", st.Msgs, m.live.size());
  }
  if (!m.live.empty() && st.FirstSeq != m.live.begin()->first) {
    return fmt::format("first sequence {}, want {}", st.FirstSeq, m.live.begin()->first);
  }
  return "";
}

// Runs the writer of one round and kills it after `ends` operations and a little more; gives
// what it announced.
std::vector<std::string> KilledWriter(const std::string& dir, uint64_t round, int64_t maxMsgs,
                                      int ends, int spinUs) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {"pipe"};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], kWriterFd);
    ::setenv("FILESTORE_KILL_DIR", dir.c_str(), 1);
    ::setenv("FILESTORE_KILL_ROUND", std::to_string(round).c_str(), 1);
    ::setenv("FILESTORE_KILL_MAXMSGS", std::to_string(maxMsgs).c_str(), 1);
    ::execl("/proc/self/exe", "kill_test", "--gtest_filter=KillWriter.Child", nullptr);
    _exit(2);
  }
  ::close(fds[1]);
  std::vector<std::string> lines;
  std::string partial;
  bool killed = false;
  int seen = 0;
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    // A writer that says nothing for this long is stuck: the round ends, and fails below.
    if (::poll(&p, 1, 20000) <= 0) break;
    char buf[4096];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    partial.append(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = partial.find('\n')) != std::string::npos;) {
      lines.push_back(partial.substr(0, nl));
      partial.erase(0, nl + 1);
      if (lines.back()[0] == 'E' && ++seen == ends && !killed) {
        // Somewhere inside one of the next operations.
        for (auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(spinUs);
             std::chrono::steady_clock::now() < until;) {
        }
        ::kill(pid, SIGKILL);
        killed = true;
      }
    }
  }
  if (!killed) ::kill(pid, SIGKILL);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!killed || !WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) {
    lines.push_back(
        fmt::format("X writer ended with status {} after {} lines", status, lines.size()));
  }
  return lines;
}

TEST(Kill, WriterKilledAtRandomPointsLosesNothingAndRevivesNothing) {
  for (int64_t maxMsgs : {0, 80}) {
    const std::string dir = platform::testenv::TempDir("killed");
    Model m;
    m.maxMsgs = maxMsgs;
    std::mt19937_64 rng(static_cast<uint64_t>(maxMsgs) + 11);
    for (int r = 0; r < kRoundsPerStore; r++) {
      const uint64_t round = static_cast<uint64_t>(maxMsgs) * 1000 + static_cast<uint64_t>(r);
      auto lines = KilledWriter(dir, round, maxMsgs, 1 + static_cast<int>(rng() % 200),
                                static_cast<int>(rng() % 2000));
      std::string begun;
      for (const auto& l : lines) {
        ASSERT_NE(l[0], 'X') << "round " << r << ": " << l;
        if (l[0] == 'B') begun = l.substr(2);
        if (l[0] == 'E') {
          m.apply(begun);
          begun.clear();
        }
      }
      m.inflight = begun;
      for (bool withState : {true, false}) {
        SCOPED_TRACE(fmt::format("round {} ({}), cut short: \"{}\"", r,
                                 withState ? "state file as left" : "no state file", begun));
        auto t = Store(dir, round, maxMsgs);
        if (!withState) t.DropStateFile();
        Error err = t.Open();
        ASSERT_TRUE(err.ok()) << err.Text();
        std::string d = Check(*t.fs, m);
        ASSERT_TRUE(d.empty()) << d << " (store in " << dir << ")";
      }
    }
    std::error_code ec;
    fsys::remove_all(dir, ec);
  }
}

}  // namespace kill_test
}  // namespace wuzoim::filestore
