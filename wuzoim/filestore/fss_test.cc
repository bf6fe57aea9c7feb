/*
 * Tests the subject rules, the per-subject state of blocks and the store-wide index built from it.
 * Most cases write block files by hand and open a store over them, so the index comes from
 * recovery, while the last one uses the write path. Several tests reach into psim, fss and the
 * time fields, either to check them or to set up a stale state that would otherwise need careful
 * timing. They take the store lock before a block's lock, as the store does.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include "platform/testenv/testenv.h"
#include "wuzoim/filestore/blockfile_fixture.h"
#include "wuzoim/filestore/filestore.h"
#include "wuzoim/filestore/record.h"

namespace wuzoim::filestore {
namespace {

using testing::Block;
using testing::Rec;
using testing::WriteFile;
namespace fsys = std::filesystem;

// Used both for the block files and for the stream config, so that the store opened over the files
// belongs to the same stream.
const std::string kName = "db-global";

// Opens a store over dir, recovering the blocks found there. A failure is recorded and gives null,
// so callers assert the pointer before using it. The subjects matter: with an empty list the
// blocks keep no subject state.
std::shared_ptr<FileStore> Open(const std::string& dir, std::vector<std::string> subjects) {
  FileStoreConfig fc;
  fc.StoreDir = dir;
  fc.Cipher = NoCipher;
  StreamConfig sc;
  sc.Name = kName;
  sc.Subjects = std::move(subjects);
  auto fs = NewFileStoreWithCreated(fc, sc, std::chrono::system_clock::now());
  EXPECT_TRUE(fs.has_value()) << fs.error().Text();
  return fs ? *fs : nullptr;
}

// Lays out a store directory by hand. The map key is the block number and names the file, which
// lets a test choose exactly which block holds which sequence.
std::string StoreWith(const std::map<uint32_t, std::vector<Rec>>& blocks) {
  std::string dir = platform::testenv::TempDir("fss");
  fsys::create_directories(dir + "/msgs");
  for (const auto& [index, recs] : blocks) {
    WriteFile(dir + "/msgs/" + std::to_string(index) + ".blk", Block(kName, index, recs));
  }
  return dir;
}

// Numbers the messages consecutively from the given sequence, one for each subject, with an empty
// header and a body of one byte.
std::vector<Rec> Subjects(uint64_t from, std::vector<std::string> subjects) {
  std::vector<Rec> out;
  for (auto& s : subjects) out.push_back({from++, s, "", "x"});
  return out;
}

std::vector<std::string_view> Tokens(std::string_view s) {
  std::vector<std::string_view> out;
  return tokenizeSubjectIntoSlice(out, s);
}

TEST(Subjects, Rules) {
  struct {
    std::string subject;
    bool valid;
  } valid[] = {{"foo.bar", true},    {"foo.*.bar", true}, {"foo.>", true},   {"*.a", true},
               {"", false},          {".foo", false},     {"foo.", false},   {"foo..bar", false},
               {"foo.>.bar", false}, {"foo bar", false},  {"a.b\tc", false}, {"a\rb", false}};
  // The stricter check must agree on these, as they break or keep the rules on tokens and white
  // space, not those on encoding.
  for (const auto& c : valid) {
    EXPECT_EQ(isValidSubject(c.subject, false), c.valid) << c.subject;
    EXPECT_EQ(isValidSubject(c.subject, true), c.valid) << c.subject;
  }
  // Bytes that only the rune check refuses.
  for (std::string s : {std::string("a\0b", 3), std::string("a.\xff"), std::string("\xc3"),
                        std::string("a.\xef\xbf\xbd"), std::string("\xed\xa0\x80")}) {
    EXPECT_TRUE(isValidSubject(s, false)) << s;
    EXPECT_FALSE(isValidSubject(s, true)) << s;
  }
  EXPECT_TRUE(isValidSubject("caf\xc3\xa9.\xe2\x82\xac", true));

  // A wildcard counts only as a whole token, so "foo.*bar" and "a.>b" are literal subjects.
  struct {
    const char* filter;
    bool wc;
  } wild[] = {{"foo.*", true},     {"*", true},     {">", true},   {"foo.*.bar", true},
              {"foo.*bar", false}, {"a.>b", false}, {"foo", false}};
  for (const auto& c : wild) EXPECT_EQ(subjectHasWildcard(c.filter), c.wc) << c.filter;

  // The first column may itself hold wildcards. "foo.*" is not within "foo.bar", since it covers
  // more, and "foo.>" is not within "foo.*", since it reaches deeper.
  struct {
    const char* tokens;
    const char* test;
    bool subset;
  } subset[] = {{"foo.bar", "foo.*", true},     {"foo.*", "foo.bar", false},
                {"foo.bar.baz", "foo.>", true}, {"foo.bar", "*.>", true},
                {"foo", "foo.>", false},        {"foo.xbar", "foo.*bar", false},
                {"foo.*", "foo.*", true},       {"foo.>", "foo.*", false}};
  for (const auto& c : subset) {
    EXPECT_EQ(isSubsetMatchTokenized(Tokens(c.tokens), Tokens(c.test)), c.subset)
        << c.tokens << " in " << c.test;
  }
  // An empty token is kept, so the positions of the later ones do not shift.
  EXPECT_EQ(Tokens("a..b"), (std::vector<std::string_view>{"a", "", "b"}));
}

// "*" takes one token, a last ">" one or more, any other token itself.
bool BruteMatch(std::string_view subject, std::string_view filter) {
  auto st = Tokens(subject), ft = Tokens(filter);
  for (size_t i = 0; i < ft.size(); i++) {
    // For "foo" against "foo.>" the sizes are 1 and i is 1, so the match fails: the ">" needs a
    // token of its own.
    if (ft[i] == ">" && i + 1 == ft.size()) return st.size() > i;
    if (i >= st.size()) return false;
    if (ft[i] != "*" && ft[i] != st[i]) return false;
  }
  return st.size() == ft.size();
}

// Compares the matcher with the plain one above on random pairs. The fixed seed makes a failure
// repeatable.
TEST(Subjects, SubsetAgreesWithTokenMatcher) {
  std::mt19937 rng(3);
  // Few and short words make matches frequent, and "a" beside "ab" catches a comparison by prefix.
  const char* literals[] = {"a", "b", "ab", "foo"};
  auto gen = [&](bool wild) {
    int n = 1 + static_cast<int>(rng() % 4);
    std::string s;
    for (int i = 0; i < n; i++) {
      if (i) s += ".";
      unsigned r = rng() % 5;
      if (wild && r == 0) {
        // A wildcard of one token may stand anywhere, whereas ">" is generated at the end alone,
        // where it has its special meaning.
        s += "*";
      } else if (wild && r == 1 && i + 1 == n) {
        s += ">";
      } else {
        s += literals[rng() % std::size(literals)];
      }
    }
    return s;
  };
  for (int k = 0; k < 20000; k++) {
    std::string subject = gen(false), filter = gen(true);
    ASSERT_EQ(isSubsetMatchTokenized(Tokens(subject), Tokens(filter)), BruteMatch(subject, filter))
        << subject << " in " << filter;
  }
}

TEST(PerSubject, BlockStateAndStoreIndex) {
  // 'a' at 1, 3, 5 and 'b' at 2, 4, 6 in block 1; 'a' and 'c' in block 2.
  auto dir = StoreWith(
      {{1, Subjects(1, {"a", "b", "a", "b", "a", "b"})}, {2, Subjects(7, {"c", "a", "c"})}});
  auto fs = Open(dir, {"a", "b", "c"});
  ASSERT_TRUE(fs);
  EXPECT_EQ(fs->State().NumSubjects, 3);
  // The lengths of three subjects of one letter add up to 3.
  EXPECT_EQ(fs->tsl, 3);
  struct {
    const char* subj;
    uint64_t total;
    uint32_t fblk, lblk;
  } want[] = {{"a", 4, 1, 2}, {"b", 3, 1, 1}, {"c", 2, 2, 2}};
  for (const auto& w : want) {
    psi* p = fs->psim.Find(w.subj);
    ASSERT_NE(p, nullptr) << w.subj;
    EXPECT_EQ(p->total, w.total) << w.subj;
    EXPECT_EQ(p->fblk, w.fblk) << w.subj;
    EXPECT_EQ(p->lblk, w.lblk) << w.subj;
  }

  auto& mb = *fs->blks[0];
  StoreMsg sm;
  struct {
    const char* filter;
    bool wc;
    uint64_t start;
    uint64_t seq;  // 0: not found
  } cases[] = {{"a", false, 4, 5}, {"a", false, 0, 1}, {"b", false, 3, 4},
               {"c", false, 0, 0}, {"*", true, 2, 2},  {">", true, 6, 6},
               {"", false, 0, 1},  {"a", false, 6, 0}, {"x.*", true, 0, 0}};
  for (const auto& c : cases) {
    auto m = mb.firstMatching(c.filter, c.wc, c.start, &sm);
    if (c.seq == 0) {
      EXPECT_EQ(m.err, ErrStoreMsgNotFound) << c.filter << " " << c.start;
    } else {
      ASSERT_TRUE(m.err.ok()) << c.filter << ": " << m.err.Text();
      EXPECT_EQ(m.sm->Seq, c.seq) << c.filter << " " << c.start;
    }
  }

  {
    // Removing the first 'a' flags its first sequence; the repair finds the next one.
    std::unique_lock lk(fs->mu);
    // Sequence 3 is the middle 'a', so the count drops to 2 and neither end is flagged.
    ASSERT_TRUE(fs->removeMsgViaLimits(lk, 3).value());
    std::unique_lock bl(mb.mu);
    ASSERT_TRUE(mb.ensurePerSubjectInfoLoaded().ok());
    SimpleState* a = mb.fss->Find("a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->Msgs, 2u);
    EXPECT_FALSE(a->firstNeedsUpdate);
    ASSERT_TRUE(mb.dmap.Exists(3));
    bl.unlock();
    // Now the first one goes. The entry must skip the deleted 3 and land on 5, which is also the
    // last since one message is left.
    ASSERT_TRUE(fs->removeMsgViaLimits(lk, 1).value());
    bl.lock();
    a = mb.fss->Find("a");
    EXPECT_TRUE(a->firstNeedsUpdate);
    mb.recalculateForSubj("a", *a);
    EXPECT_FALSE(a->firstNeedsUpdate);
    EXPECT_EQ(a->First, 5u);
    EXPECT_EQ(a->Last, 5u);
    // Four 'a' less the two removed.
    EXPECT_EQ(fs->psim.Find("a")->total, 2u);
  }
  {
    // The last 'b' of block 1 at its last sequence, then the only 'a' left there.
    std::unique_lock lk(fs->mu);
    // Sequence 6 is the end of 'b' and of the block, so the backward search has to settle on 4.
    ASSERT_TRUE(fs->removeMsgViaLimits(lk, 6).value());
    std::unique_lock bl(mb.mu);
    SimpleState* b = mb.fss->Find("b");
    ASSERT_TRUE(b->lastNeedsUpdate);
    mb.recalculateForSubj("b", *b);
    EXPECT_EQ(b->Last, 4u);
    EXPECT_FALSE(b->lastNeedsUpdate);
    bl.unlock();
    // The block's last 'a' takes its entry with it. The store still counts the one in block 2, and
    // the range no longer includes block 1.
    ASSERT_TRUE(fs->removeMsgViaLimits(lk, 5).value());
    bl.lock();
    EXPECT_EQ(mb.fss->Find("a"), nullptr);
    psi* pa = fs->psim.Find("a");
    ASSERT_NE(pa, nullptr);
    EXPECT_EQ(pa->total, 1u);
    EXPECT_EQ(pa->fblk, 2u);
  }
}

TEST(PerSubject, FirstSeqForSubjRaisesFblk) {
  // 'a' first appears in block 2 at sequence 4, and blocks 1 to 3 all hold 'b', so passing over a
  // block requires looking into its state.
  auto dir = StoreWith(
      {{1, Subjects(1, {"b", "b"})}, {2, Subjects(3, {"b", "a"})}, {3, Subjects(5, {"a", "b"})}});
  auto fs = Open(dir, {">"});
  ASSERT_TRUE(fs);
  std::unique_lock lk(fs->mu);
  psi* p = fs->psim.Find("a");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->fblk, 2u);
  // Sets the index back by hand, so the search visits block 1 in vain and has to raise the value
  // again.
  p->fblk = 1;
  auto f = fs->firstSeqForSubj(lk, "a");
  ASSERT_TRUE(f.has_value());
  EXPECT_TRUE(lk.owns_lock());
  EXPECT_EQ(*f, 4u);
  EXPECT_EQ(fs->psim.Find("a")->fblk, 2u);
  // A subject unknown to the index is sought in the whole range of blocks and gives 0, not an
  // error. The lock must be held again afterwards in this case too.
  auto none = fs->firstSeqForSubj(lk, "zzz");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, 0u);
  EXPECT_TRUE(lk.owns_lock());
}

TEST(PerSubject, FilteredPendingRepairsStaleFblk) {
  // The expected state lists count, first and last. Without the request for the last sequence that
  // field stays 0, and the wildcard case spans both subjects, from 3 to 6.
  struct Case {
    std::string filter;
    bool last;
    SimpleState want;
  } cases[] = {
      {"x.a", true, {2, 4, 5}},
      {"x.a", false, {2, 4, 0}},
      {"x.*", true, {4, 3, 6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter + (c.last ? " with last" : " without last"));
    auto dir = StoreWith({{1, Subjects(1, {"c", "c"})},
                          {2, Subjects(3, {"x.b", "x.a"})},
                          {3, Subjects(5, {"x.a", "x.b"})}});
    auto fs = Open(dir, {">"});
    ASSERT_TRUE(fs);
    std::unique_lock lk(fs->mu);
    // Block 1 no longer holds either subject, as after a removal whose repair has not run.
    fs->psim.Find("x.a")->fblk = 1;
    fs->psim.Find("x.b")->fblk = 1;
    SimpleState ss;
    // Block 1 has no match, so the search moves on to block 2 and queues the repair. The expected
    // values must be right at once, before that task has run.
    fs->numFilteredPendingWithLast(c.filter, c.last, ss);
    EXPECT_EQ(ss.Msgs, c.want.Msgs);
    EXPECT_EQ(ss.First, c.want.First);
    EXPECT_EQ(ss.Last, c.want.Last);
    // The repair runs as a task once the store lock is free; it raises only the subjects
    // the filter matched.
    while (fs->psim.Find("x.a")->fblk != 2) {
      // The task needs the store lock exclusively, so it has to be let go between the checks.
      lk.unlock();
      std::this_thread::yield();
      lk.lock();
    }
    // A wildcard repair raises both entries under one lock, so once "x.a" is seen at 2, "x.b" is
    // as well. The exact filter leaves "x.b" at 1.
    EXPECT_EQ(fs->psim.Find("x.b")->fblk, c.filter == "x.*" ? 2u : 1u);
    EXPECT_EQ(fs->psim.Find("c")->fblk, 1u);
  }
}

TEST(PerSubject, SizeForSeqAndGaps) {
  // "/\r\n\r\n" is the smallest whole header block: five bytes, as the size rule counts them.
  auto dir = StoreWith({{1, {{1, "a.b", "", "0123456789"}, {2, "a.b", "/\r\n\r\n", "0123456789"}}},
                        {2, {{21, "a", "", "x"}, {22, "a", "", "x"}}}});
  auto fs = Open(dir, {});
  ASSERT_TRUE(fs);
  std::unique_lock lk(fs->mu);
  struct {
    uint64_t seq;
    // Subject and body take 3 and 10 bytes of the 43, which leaves 30 of fixed cost. The header
    // adds 9: its own five bytes and four more. Sequence 15 falls in the gap between the blocks
    // and 23 lies past the end, so both give 0.
    int64_t size;
  } sizes[] = {{1, 43}, {2, 52}, {0, 0}, {15, 0}, {23, 0}};
  for (auto c : sizes) EXPECT_EQ(fs->sizeForSeq(c.seq), c.size) << c.seq;
  int idx = 0;
  // A sequence in the gap selects the block after it, while one past the last block selects none.
  EXPECT_EQ(fs->selectMsgBlockWithIndex(15, &idx), fs->blks[1]);
  EXPECT_EQ(idx, 1);
  EXPECT_EQ(fs->selectMsgBlock(23), nullptr);
}

// A store without configured subjects builds no subject state. Searching for "a" then finds
// nothing, even though the record exists, because the search relies on that state to collect its
// candidates. A filter that takes everything needs none and still works.
TEST(PerSubject, NoTrackBlockAnswersOnlyAllFilters) {
  auto dir = StoreWith({{1, Subjects(1, {"a", "b"})}});
  auto fs = Open(dir, {});
  ASSERT_TRUE(fs);
  EXPECT_EQ(fs->State().NumSubjects, 0);
  auto& mb = *fs->blks[0];
  EXPECT_TRUE(mb.noTrack);
  StoreMsg sm;
  EXPECT_EQ(mb.firstMatching("a", false, 0, &sm).err, ErrStoreMsgNotFound);
  EXPECT_EQ(mb.firstMatching("*", true, 0, &sm).err, ErrStoreMsgNotFound);
  auto all = mb.firstMatching(">", true, 2, &sm);
  ASSERT_TRUE(all.err.ok());
  EXPECT_EQ(all.sm->Seq, 2u);
  std::unique_lock bl(mb.mu);
  // The searches above asked for the state, and none may have been created for this block.
  EXPECT_FALSE(mb.fss);
}

// Follows the subject state of a block through its life: kept up to date by writes, rebuilt by a
// load, outliving the records and dropped at last.
TEST(PerSubject, WritingLoadingAndExpiry) {
  std::string dir = platform::testenv::TempDir("fssw");
  auto fs = Open(dir, {"s.>"});
  ASSERT_TRUE(fs);
  {
    std::unique_lock lk(fs->mu);
    for (uint64_t seq = 1; seq <= 4; seq++) {
      std::string subj = seq % 2 ? "s.odd" : "s.even";
      std::string body = "m";
      ASSERT_TRUE(fs->writeMsgRecord(seq, int64_t(seq), subj, {}, bytesOf(body)).has_value());
      // These counters are set by hand, as the record is written directly and not through the
      // usual way of storing a message.
      fs->state.Msgs++;
      fs->state.LastSeq = seq;
      if (fs->state.FirstSeq == 0) fs->state.FirstSeq = 1;
    }
  }
  auto mb = fs->blks.back();
  {
    std::unique_lock bl(mb->mu);
    ASSERT_TRUE(mb->fss);
    SimpleState* odd = mb->fss->Find("s.odd");
    ASSERT_NE(odd, nullptr);
    EXPECT_EQ(odd->Msgs, 2u);
    EXPECT_EQ(odd->First, 1u);
    EXPECT_EQ(odd->Last, 3u);
    // A full load of the block builds the state again when it is missing.
    mb->fss.reset();
    // The records must go as well. A load that finds them in memory would not read the block and
    // so would not rebuild the state.
    mb->clearCacheAndOffset();
    ASSERT_TRUE(mb->loadMsgsWithLock().ok());
    ASSERT_TRUE(mb->fss);
    EXPECT_EQ(mb->fss->Find("s.even")->Last, 4u);
    // The records expire after cexp; the state stays until fexp after the last activity.
    mb->llts = mb->lwts = mb->lrts = 0;
    // Old times for the records and a fresh one for the state make just the records expire.
    // Setting lsts to 0 afterwards lets the second call drop the state.
    mb->lsts = nowNanos();
    mb->expireCacheLocked();
    EXPECT_TRUE(mb->cacheNotLoaded());
    EXPECT_TRUE(mb->fss);
    mb->lsts = 0;
    mb->expireCacheLocked();
    EXPECT_FALSE(mb->fss);
    // A rebuild from the file drops it as well.
    ASSERT_TRUE(mb->ensurePerSubjectInfoLoaded().ok());
    ASSERT_TRUE(mb->fss);
    (void)mb->rebuildStateLocked();
    EXPECT_FALSE(mb->fss);
  }
}

}  // namespace
}  // namespace wuzoim::filestore
