// Seeded random runs of the store's own operations against a plain in-memory model of what the
// store must hold: after every operation the store's state, its deleted sequences, its filtered
// counts and every record's bytes agree with the model.
//
// FILESTORE_MODEL_SEEDS ("7" or "100-199") and FILESTORE_MODEL_OPS choose other runs than the
// fixed set; scripts/filestore-model runs many of them and prints the first diverging operation.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/testenv/testenv.h"
#include "wuzoim/filestore/store_fixture.h"

namespace wuzoim::filestore {
namespace model_test {

namespace fsys = std::filesystem;
using testing::TestStore;

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kMinute = 60'000 * kMs;

struct Rec {
  std::string subj, hdr, msg;
  int64_t ts = 0;
};

// What the store must hold.
struct Model {
  // Kept in sequence order, so begin() is both the first sequence the store must report and the
  // record that limits and age remove first.
  std::map<uint64_t, Rec> live;
  uint64_t last = 0;
  int64_t lastTs = 0;  // of the last sequence handed out

  // Counts the subject's records first, then erases from the lowest sequence up until keep are
  // left. With foo.a at 3, 5 and 9 and keep 2, only 3 goes.
  void dropOldestOf(const std::string& subj, uint64_t keep) {
    uint64_t n = 0;
    for (auto& [s, r] : live) n += r.subj == subj;
    for (auto it = live.begin(); n > keep && it != live.end();) {
      if (it->second.subj == subj) {
        it = live.erase(it);
        n--;
      } else {
        ++it;
      }
    }
  }
  // Stops at the first record newer than minAge, which is enough because the run's clock only
  // moves forward and timestamps rise with the sequences. A record exactly at minAge goes too.
  void expire(int64_t minAge) {
    while (!live.empty() && live.begin()->second.ts <= minAge) live.erase(live.begin());
  }
};

bool matches(std::string_view subj, std::string_view filter) {
  if (subj.empty()) return false;
  std::vector<std::string_view> s, f;
  tokenizeSubjectIntoSlice(s, subj);
  tokenizeSubjectIntoSlice(f, filter);
  return isSubsetMatchTokenized(s, f);
}

class ModelRun {
 public:
  ModelRun(uint64_t seed, int ops) : seed_(seed), ops_(ops), rng_(seed) {}

  // Empty when the store agreed with the model throughout, else what diverged first.
  std::string Go() {
    dir_ = platform::testenv::TempDir("model");
    // A fixed start instead of the real time, so that a seed gives the same timestamps each time
    // it is run.
    clock_->store(1'700'000'000'000 * kMs);
    subjects_ = pick(3) != 0;
    StreamConfig sc;
    if (subjects_) {
      sc.Subjects = {">"};
      if (pick(2)) sc.MaxMsgsPer = static_cast<int64_t>(1 + pick(4));
    }
    if (pick(3) == 0) sc.MaxAge = std::chrono::hours(1);
    if (pick(4) == 0) sc.MaxMsgs = static_cast<int64_t>(20 + pick(100));
    const uint64_t sizes[] = {512, 2048, 8192, 65536};
    blockSize_ = sizes[pick(4)];
    t_ = std::make_unique<TestStore>(dir_, FileStoreConfig{}, sc);
    config_ = fmt::format("subjects {} max_msgs_per {} max_age {} max_msgs {} block {}", subjects_,
                          sc.MaxMsgsPer, sc.MaxAge.count() > 0, sc.MaxMsgs, blockSize_);
    if (std::string d = open(); !d.empty()) return report(d);
    for (op_ = 0; op_ < ops_; op_++) {
      clock_->fetch_add(kMs);
      std::string d = step();
      if (d.empty()) d = verify();
      if (!d.empty()) return report(d);
    }
    t_->Release();
    std::error_code ec;
    fsys::remove_all(dir_, ec);
    return "";
  }

 private:
  // The run's draws all come from rng_, so adding, dropping or reordering a call changes what a
  // seed does from there on, and a reported seed no longer replays the same run. A zero n gives 0
  // without a draw.
  uint64_t pick(uint64_t n) { return n == 0 ? 0 : rng_() % n; }

  // Shows at most the last 12 log lines and releases the store, but leaves its directory in place.
  // Go() uses it for a failed first opening as well, when op_ is still 0.
  std::string report(const std::string& what) {
    std::string out = fmt::format("seed {} ({}), operation {} of {}: {}\nlast operations:\n", seed_,
                                  config_, op_, ops_, what);
    size_t from = log_.size() > 12 ? log_.size() - 12 : 0;
    for (size_t k = from; k < log_.size(); k++) out += "  " + log_[k] + "\n";
    out += "store directory kept: " + dir_;
    if (t_) t_->Release();
    return out;
  }
  // Called before the operation it names, so that a failing operation is the last line of the log.
  void note(std::string what) { log_.push_back(fmt::format("{}: {}", op_, std::move(what))); }

  // Serves the first opening and each reopen(). The block size stays that of the run, while
  // flushing and compression are drawn again, so a store can be reopened under other settings than
  // its files were written with.
  std::string open() {
    t_->fc.BlockSize = blockSize_;
    t_->fc.AsyncFlush = pick(2) != 0;
    t_->fc.Compression = pick(2) ? S2Compression : NoCompression;
    // The captured copy of the shared pointer keeps the clock alive for as long as the store holds
    // this function.
    t_->fc.now = [c = clock_] { return c->load(); };
    t_->fc.sleep = [](Duration) {};
    if (Error err = t_->Open()) return "opening: " + err.Text();
    // The opening applies the age limit with the clock as it is now.
    if (t_->sc.MaxAge.count() > 0) model_.expire(clock_->load() - t_->sc.MaxAge.count());
    return "";
  }

  // With nothing live it gives last + 1, a sequence not stored yet, so the removal that follows
  // must not report success.
  uint64_t someLive() {
    if (model_.live.empty()) return model_.last + 1;
    auto it = model_.live.begin();
    std::advance(it, static_cast<long>(pick(model_.live.size())));
    return it->first;
  }

  std::string store() {
    Rec r;
    if (subjects_) {
      // The empty subject makes a record that NumSubjects does not count and that the per-subject
      // limit below does not touch.
      const char* subjects[] = {"", "foo.a", "foo.b", "bar.x"};
      r.subj = subjects[pick(4)];
    }
    if (pick(8) == 0) r.hdr = fmt::format("MLOG/1.0\r\nX-Model: {}\r\n\r\n", op_);
    size_t size = pick(20) == 0 ? 1500 + pick(4000) : pick(300);
    r.msg = fmt::format("{}:{}:", seed_, op_);
    // The seed and operation in front make each message of a run different; the rest is one
    // letter, 'b' for operation 27. std::max keeps that prefix whole when the drawn size is
    // shorter.
    r.msg.resize(std::max(r.msg.size(), size), static_cast<char>('a' + op_ % 26));
    r.ts = clock_->load();
    note(fmt::format("store {} subject \"{}\" {} B{}", model_.last + 1, r.subj, r.msg.size(),
                     r.hdr.empty() ? "" : " with headers"));
    auto seq = t_->Put(r.subj, r.msg, r.hdr, r.ts);
    if (!seq) return "store failed: " + seq.error().Text();
    model_.last++;
    model_.lastTs = r.ts;
    if (*seq != model_.last) return fmt::format("stored as {}, want {}", *seq, model_.last);
    model_.live[model_.last] = r;
    const StreamConfig& sc = t_->sc;
    // The per-subject limit goes first, then the total. With MaxMsgs 20 and 20 live records, a
    // store that pushes out an older record of its subject ends at 20 and the total limit removes
    // nothing; the other way round, two records could go.
    if (sc.MaxMsgsPer > 0 && !r.subj.empty()) {
      model_.dropOldestOf(r.subj, static_cast<uint64_t>(sc.MaxMsgsPer));
    }
    while (sc.MaxMsgs > 0 && model_.live.size() > static_cast<uint64_t>(sc.MaxMsgs)) {
      model_.live.erase(model_.live.begin());
    }
    return "";
  }

  // The limit path calls the store's internal removal with fs->mu already held. The model's erase
  // decides what to expect: a held sequence must give true, one not held may give false or an
  // error.
  std::string remove(uint64_t seq, bool viaLimits) {
    note(fmt::format("remove {}{}", seq, viaLimits ? " as a limit" : ""));
    Result<bool> r = viaLimits ? [&] {
      std::unique_lock lk(t_->fs->mu);
      return t_->fs->removeMsgViaLimits(lk, seq);
    }()
                               : t_->Remove(seq);
    const bool want = model_.live.erase(seq) > 0;
    if (want && !(r && *r)) {
      return fmt::format("remove {} gave {}", seq, r ? "false" : r.error().Text());
    }
    if (!want && r && *r) return fmt::format("remove {} of a sequence not held gave true", seq);
    return "";
  }

  std::string reopen() {
    // Only 1 and 3 touch the files; 0 and 2 both reopen with whatever Release() left. Case 3 needs
    // the copy that step() keeps aside, and falls back to 0 until there is one.
    int how = static_cast<int>(pick(4));
    if (how == 3 && !fsys::exists(dir_ + "/stale.db")) how = 0;
    const char* names[] = {"with its state file", "without a state file", "with the state file",
                           "with a stale state file"};
    note(fmt::format("release and reopen {}", names[how]));
    t_->Release();
    if (how == 1) t_->DropStateFile();
    if (how == 3) {
      std::error_code ec;
      fsys::copy_file(dir_ + "/stale.db", t_->stateFile(), fsys::copy_options::overwrite_existing,
                      ec);
    }
    return open();
  }

  std::string step() {
    // The bounds are shares of 100: 40 for stores, 12 for single removals, down to the 17 left for
    // reopening. A sync pass, a state write, a flush or a copied state file leaves the model
    // alone, so verify() then expects an unchanged store.
    const uint64_t dice = pick(100);
    if (dice < 40) return store();
    // One removal in ten aims at the end: last + 1, last or last - 1. Before the first store this
    // can be 0 or wrap to the largest value, neither of which is held.
    if (dice < 52) return remove(pick(10) == 0 ? model_.last + 1 - pick(3) : someLive(), false);
    if (dice < 56) return remove(someLive(), true);
    if (dice < 60) {
      // A run of removals that empties blocks.
      uint64_t from = someLive(), n = 5 + pick(30);
      for (uint64_t s = from; s < from + n && s <= model_.last; s++) {
        if (!model_.live.contains(s)) continue;
        if (std::string d = remove(s, pick(3) == 0); !d.empty()) return d;
      }
      return "";
    }
    if (dice < 62) {
      // A purge to 0 keeps the numbering; an fseq above last + 1 raises it. With last 50 and fseq
      // 56 the model's last becomes 55 and the next store must get 56. lastTs stays, as the purge
      // carries the last time over.
      uint64_t fseq = pick(4) == 0 ? model_.last + 1 + pick(10) : 0;
      note(fmt::format("purge to {}", fseq));
      auto r = t_->Purge(fseq);
      if (!r) return "purge failed: " + r.error().Text();
      model_.live.clear();
      if (fseq > model_.last + 1) model_.last = fseq - 1;
      return "";
    }
    if (dice < 68) {
      note("sync pass");
      t_->fs->syncBlocks();
      return "";
    }
    if (dice < 72) {
      note("state file written");
      if (Error err = t_->fs->_writeFullState(true)) return "state write: " + err.Text();
      return "";
    }
    if (dice < 75) {
      note("state file kept aside");
      std::error_code ec;
      fsys::copy_file(t_->stateFile(), dir_ + "/stale.db", fsys::copy_options::overwrite_existing,
                      ec);
      return "";
    }
    if (dice < 80) {
      if (t_->sc.MaxAge.count() == 0) return store();
      // A jump is 39 minutes at most against a limit of one hour, so one jump alone does not
      // expire a record just stored; it takes two or more.
      clock_->fetch_add(static_cast<int64_t>(pick(40)) * kMinute);
      note("age expiry");
      t_->fs->expireMsgs();
      model_.expire(clock_->load() - t_->sc.MaxAge.count());
      return "";
    }
    if (dice < 83) {
      note("flush");
      if (Error err = t_->fs->lmb->flushPendingMsgs()) return "flush: " + err.Text();
      return "";
    }
    return reopen();
  }

  std::string verify() {
    FileStore& fs = *t_->fs;
    StreamState st = fs.State();
    uint64_t bytes = 0;
    std::set<std::string> subjects;
    for (auto& [s, r] : model_.live) {
      bytes += fileStoreMsgSize(r.subj, bytesOf(r.hdr), bytesOf(r.msg));
      if (!r.subj.empty()) subjects.insert(r.subj);
    }
    const uint64_t first = model_.live.empty() ? model_.last + 1 : model_.live.begin()->first;
    std::vector<uint64_t> deleted;
    // The gaps from the first live sequence up to last, and none at all when nothing is live. With
    // 3 and 5 live and last 7 they are 4, 6 and 7.
    for (uint64_t s = first; !model_.live.empty() && s <= model_.last; s++) {
      if (!model_.live.contains(s)) deleted.push_back(s);
    }
    if (st.Msgs != model_.live.size()) {
      return fmt::format("State().Msgs {}, want {}", st.Msgs, model_.live.size());
    }
    if (st.Bytes != bytes) return fmt::format("State().Bytes {}, want {}", st.Bytes, bytes);
    if (st.LastSeq != model_.last) {
      return fmt::format("State().LastSeq {}, want {}", st.LastSeq, model_.last);
    }
    if (model_.last > 0 && st.FirstSeq != first) {
      return fmt::format("State().FirstSeq {}, want {}", st.FirstSeq, first);
    }
    if (!model_.live.empty() &&
        timestampNormalized(st.FirstTime) != model_.live.begin()->second.ts) {
      return fmt::format("State().FirstTime {}, want {}", timestampNormalized(st.FirstTime),
                         model_.live.begin()->second.ts);
    }
    // lastTs belongs to the last number handed out, so the store must still report it after that
    // record is removed or purged.
    if (model_.last > 0 && timestampNormalized(st.LastTime) != model_.lastTs) {
      return fmt::format("State().LastTime {}, want {}", timestampNormalized(st.LastTime),
                         model_.lastTs);
    }
    if (st.Deleted != deleted || st.NumDeleted != static_cast<int>(deleted.size())) {
      return fmt::format("State().Deleted [{}] ({}), want [{}]", fmt::join(st.Deleted, " "),
                         st.NumDeleted, fmt::join(deleted, " "));
    }
    if (subjects_ && st.NumSubjects != static_cast<int>(subjects.size())) {
      return fmt::format("State().NumSubjects {}, want {}", st.NumSubjects, subjects.size());
    }
    {
      // The subject index and the messages outside it add up, or the next opening would
      // rebuild the index from every block.
      std::shared_lock lk(fs.mu);
      uint64_t indexed = 0;
      fs.psim.IterFast([&](std::string_view, psi& p) {
        indexed += p.total;
        return true;
      });
      if (indexed + fs.untracked != fs.state.Msgs) {
        return fmt::format("subject index {} and {} outside it, but {} messages", indexed,
                           fs.untracked, fs.state.Msgs);
      }
    }
    StoreMsg sm;
    // Reads from up to three below the first live sequence to one past the last, so that sequences
    // which must not read back are tried at both ends. With first 10 it starts at 7, with first 3
    // at 1.
    const uint64_t low = first > 3 ? first - 3 : 1;
    for (uint64_t s = low; s <= model_.last + 1; s++) {
      auto m = fs.msgForSeq(s, &sm);
      auto it = model_.live.find(s);
      if (it == model_.live.end()) {
        if (m) return fmt::format("sequence {} reads back, but was removed or never stored", s);
        continue;
      }
      if (!m) return fmt::format("sequence {} does not read back: {}", s, m.error().Text());
      const Rec& r = it->second;
      if (sm.Seq != s || sm.Subj != r.subj ||
          std::string_view(reinterpret_cast<const char*>(sm.hdr.data()), sm.hdr.size()) != r.hdr ||
          std::string_view(reinterpret_cast<const char*>(sm.Msg.data()), sm.Msg.size()) != r.msg) {
        return fmt::format("sequence {} reads back other bytes (seq {}, subject \"{}\")", s, sm.Seq,
                           sm.Subj);
      }
    }
    if (!subjects_) return "";
    for (const char* filter : {"foo.*", "foo.a", "bar.x", "*.b", "bar.>"}) {
      SimpleState want, got;
      for (auto& [s, r] : model_.live) {
        if (!matches(r.subj, filter)) continue;
        want.Msgs++;
        if (want.First == 0) want.First = s;
        want.Last = s;
      }
      {
        std::shared_lock lk(fs.mu);
        fs.numFilteredPendingWithLast(filter, true, got);
      }
      if (got.Msgs != want.Msgs || got.First != want.First || got.Last != want.Last) {
        return fmt::format("filter \"{}\": {} messages, first {}, last {}; want {}, {}, {}", filter,
                           got.Msgs, got.First, got.Last, want.Msgs, want.First, want.Last);
      }
    }
    return "";
  }

  const uint64_t seed_;
  const int ops_;
  std::mt19937_64 rng_;
  std::shared_ptr<std::atomic<int64_t>> clock_ = std::make_shared<std::atomic<int64_t>>(0);
  std::string dir_, config_;
  std::unique_ptr<TestStore> t_;
  bool subjects_ = false;
  uint64_t blockSize_ = 0;
  Model model_;
  int op_ = 0;
  std::vector<std::string> log_;
};

// The seeds and run length: the fixed set unless the environment names others.
std::vector<uint64_t> Seeds() {
  // A range includes both ends, so 100-199 gives 100 runs; without a dash the whole value is one
  // seed. Text that does not start with a number makes std::stoull throw.
  std::vector<uint64_t> out;
  if (const char* e = std::getenv("FILESTORE_MODEL_SEEDS")) {
    std::string v = e;
    auto dash = v.find('-');
    uint64_t a = std::stoull(v.substr(0, dash));
    uint64_t b = dash == std::string::npos ? a : std::stoull(v.substr(dash + 1));
    for (uint64_t s = a; s <= b; s++) out.push_back(s);
    return out;
  }
  for (uint64_t s = 1; s <= 8; s++) out.push_back(s);
  return out;
}

// std::atoi gives 0 for text that is no number, and a run then only opens the store and releases
// it.
int Ops() {
  const char* e = std::getenv("FILESTORE_MODEL_OPS");
  return e ? std::atoi(e) : 2000;
}

TEST(Model, SeededRunsAgreeWithTheModel) {
  for (uint64_t seed : Seeds()) {
    std::string d = ModelRun(seed, Ops()).Go();
    if (!d.empty()) ADD_FAILURE() << d;
  }
}

}  // namespace model_test
}  // namespace wuzoim::filestore
