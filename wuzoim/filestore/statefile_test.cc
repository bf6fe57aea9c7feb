/*
 * Checks the state file's writer and reader against block files made by hand and against stores
 * that wrote their own. A typical test lets one store write index.db and go out of scope, changes
 * something on disk, opens the directory again and looks at the result. Dirty at 0 after opening
 * shows that the state came from the file; a missing index.db shows that the reader rejected it
 * and the blocks were scanned. Some tests also reach into the store's fields under mu, to raise
 * dirty or to clear the blocks before a second recovery.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <thread>

#include "platform/testenv/testenv.h"
#include "wuzoim/filestore/blockfile_fixture.h"
#include "wuzoim/filestore/filestore.h"
#include "wuzoim/filestore/record.h"
#include "wuzoim/filestore/varint.h"

namespace wuzoim::filestore {
namespace {

using testing::Block;
using testing::ReadFile;
using testing::Rec;
using testing::WriteFile;
namespace fsys = std::filesystem;

// Block and Checksum get the same name, so that hand-made files carry checksums the opened store
// accepts.
const std::string kName = "db-global";

struct Settings {
  std::vector<std::string> subjects;
  uint64_t blockSize = 0;
  StoreCompression compression = S2Compression;
};

// Returns null after recording the failure, so callers assert the pointer before using it.
std::shared_ptr<FileStore> Open(const std::string& dir, const Settings& s = {}) {
  FileStoreConfig fc;
  fc.StoreDir = dir;
  fc.Cipher = NoCipher;
  fc.Compression = s.compression;
  fc.BlockSize = s.blockSize;
  StreamConfig sc;
  sc.Name = kName;
  sc.Subjects = s.subjects;
  auto fs = NewFileStoreWithCreated(fc, sc, std::chrono::system_clock::now());
  EXPECT_TRUE(fs.has_value()) << fs.error().Text();
  return fs ? *fs : nullptr;
}

// Only block files are written, so the first Open on the directory has no index.db to read and
// must scan.
std::string StoreWith(const std::map<uint32_t, std::vector<Rec>>& blocks) {
  std::string dir = platform::testenv::TempDir("state");
  fsys::create_directories(dir + "/msgs");
  for (const auto& [index, recs] : blocks) {
    WriteFile(dir + "/msgs/" + std::to_string(index) + ".blk", Block(kName, index, recs));
  }
  return dir;
}

std::vector<Rec> Seqs(uint64_t from, uint64_t to, const std::string& subj = "") {
  std::vector<Rec> out;
  for (uint64_t s = from; s <= to; s++) out.push_back({s, subj, "", "body-" + std::to_string(s)});
  return out;
}

std::string IndexDb(const std::string& dir) { return dir + "/msgs/index.db"; }

// A state file put together field by field, with the checksum from the hash library.
struct StateFile {
  std::string b;
  StateFile& u(uint64_t x) {
    AppendUvarint(b, x);
    return *this;
  }
  StateFile& v(int64_t x) {
    AppendVarint(b, x);
    return *this;
  }
  StateFile& raw(std::string_view s) {
    b.append(s);
    return *this;
  }
  // Leaves b as it is, so calling it again gives the same bytes for a later comparison.
  std::string Sealed() const {
    std::string out = b;
    testing::Put<uint64_t>(out, testing::Checksum(kName, b));
    return out;
  }
};

std::string Set(std::initializer_list<uint64_t> seqs) {
  avl::SequenceSet ss;
  for (uint64_t s : seqs) ss.Insert(s);
  auto enc = ss.Encode({});
  return std::string(enc.begin(), enc.end());
}

// Recovery compares the checksum kept in the state file with that of the last block's last record,
// which these 8 bytes supply. The file must hold at least 8 bytes, or the offset wraps and substr
// throws.
std::string Tail8(const std::string& path) {
  std::string f = ReadFile(path);
  return f.substr(f.size() - 8);
}

void ExpectSameState(const StreamState& a, const StreamState& b) {
  EXPECT_EQ(a.Msgs, b.Msgs);
  EXPECT_EQ(a.Bytes, b.Bytes);
  EXPECT_EQ(a.FirstSeq, b.FirstSeq);
  EXPECT_EQ(a.FirstTime, b.FirstTime);
  EXPECT_EQ(a.LastSeq, b.LastSeq);
  EXPECT_EQ(a.LastTime, b.LastTime);
  EXPECT_EQ(a.NumSubjects, b.NumSubjects);
  EXPECT_EQ(a.Deleted, b.Deleted);
  EXPECT_EQ(a.NumDeleted, b.NumDeleted);
}

std::vector<std::pair<std::string, std::string>> Psim(FileStore& fs) {
  std::vector<std::pair<std::string, std::string>> out;
  std::unique_lock lk(fs.mu);
  fs.psim.IterOrdered([&](std::string_view s, psi& p) {
    std::string v;
    DumpValue(v, p);
    out.emplace_back(s, v);
    return true;
  });
  return out;
}

int64_t Dirty(FileStore& fs) {
  std::unique_lock lk(fs.mu);
  return fs.dirty;
}

// The length is given because the bytes contain zeros, at which construction from a bare pointer
// would stop.
const std::string kFresh = std::string(
    "\x0b\x02\x00\x00\x00\x00\x00\x00\x00\x01\x01\x00\x01\x00\x00\x00\x00\x00\x01\x00\x00\x00"
    "\x00\x00\x00\x00\x00\xbe\x64\x41\x0c\x88\xd2\x5c\x13",
    35);

// Pins the exact bytes of a fresh store's first write, then shows that a version 1 file is
// accepted as it is and turns into version 2 only at the next write.
TEST(StateFile, FirstWriteOfFreshStoreAndVersionOne) {
  std::string dir = platform::testenv::TempDir("fresh");
  {
    auto fs = Open(dir);
    ASSERT_TRUE(fs);
    EXPECT_FALSE(fsys::exists(IndexDb(dir)));
    EXPECT_GT(Dirty(*fs), 0);
    // The periodic writer is one ticker of the shared scheduler, armed and not yet run.
    ASSERT_TRUE(fs->stateTmr);
    ASSERT_TRUE(fs->_writeFullState(false).ok());
    EXPECT_EQ(Dirty(*fs), 0);
  }
  ASSERT_EQ(ReadFile(IndexDb(dir)), kFresh);
  {
    auto fs = Open(dir);
    ASSERT_TRUE(fs);
    EXPECT_EQ(Dirty(*fs), 0);  // taken from the file, nothing to rewrite
    EXPECT_EQ(fs->blks.size(), 1u);
    EXPECT_EQ(ReadFile(IndexDb(dir)), kFresh);
  }

  // Version 1 has no TTL count per block entry (the block entry's last byte here).
  std::string v1 = kFresh.substr(0, 17) + kFresh.substr(18, 9);
  // Leaving out index 17 and stopping before the checksum keeps 17 + 9 = 26 bytes; Sealed then
  // adds 8 of its own.
  v1[1] = 1;
  StateFile old;
  old.raw(v1);
  WriteFile(IndexDb(dir), old.Sealed());
  auto fs = Open(dir);
  ASSERT_TRUE(fs);
  EXPECT_EQ(Dirty(*fs), 0);
  EXPECT_EQ(ReadFile(IndexDb(dir)), old.Sealed());
  {
    std::unique_lock lk(fs->mu);
    // Without this the write would return at once, as loading the file left nothing dirty.
    fs->dirty = 1;
  }
  ASSERT_TRUE(fs->_writeFullState(false).ok());
  EXPECT_EQ(ReadFile(IndexDb(dir)), kFresh);
}

// Flips one bit in each byte in turn, the checksum's own included. The reader has to refuse every
// variant, delete it and reach the scanned state again.
TEST(StateFile, AnyFlippedByteMeansRescan) {
  auto dir = StoreWith({{1, Seqs(1, 5, "a.b")}, {2, Seqs(8, 9, "c")}});
  StreamState want;
  {
    auto fs = Open(dir, {{">"}});
    ASSERT_TRUE(fs);
    want = fs->State();
    ASSERT_TRUE(fs->_writeFullState(false).ok());
  }
  const std::string good = ReadFile(IndexDb(dir));
  for (size_t i = 0; i < good.size(); i++) {
    std::string bad = good;
    bad[i] ^= 0x20;
    WriteFile(IndexDb(dir), bad);
    auto fs = Open(dir, {{">"}});
    ASSERT_TRUE(fs);
    EXPECT_FALSE(fsys::exists(IndexDb(dir))) << i;
    EXPECT_GT(Dirty(*fs), 0) << i;
    ExpectSameState(fs->State(), want);
  }
}

// Block 3 is numbered above the last block the state names, so recovery reports a prior state and
// must not delete the file.
TEST(StateFile, NewerBlockFileKeepsTheFile) {
  auto dir = StoreWith({{1, Seqs(1, 3)}});
  {
    auto fs = Open(dir);
    ASSERT_TRUE(fs);
    ASSERT_TRUE(fs->_writeFullState(false).ok());
  }
  const std::string file = ReadFile(IndexDb(dir));
  // A block appears after the write; reading again in the open store finds it.
  WriteFile(dir + "/msgs/3.blk", Block(kName, 3, Seqs(4, 6)));
  {
    auto fs = Open(dir);
    ASSERT_TRUE(fs);
    StreamState none;
    std::unique_lock lk(fs->mu);
    // Recovery adds blocks to the lists, so those from opening are cleared first; it also takes mu
    // itself, hence the unlock before the call.
    fs->blks.clear();
    fs->bim.clear();
    fs->lmb = nullptr;
    lk.unlock();
    EXPECT_EQ(fs->recoverFullState(&none), errPriorState);
    EXPECT_EQ(none.LastSeq, 3u);
  }
  EXPECT_EQ(ReadFile(IndexDb(dir)), file);
  auto fs = Open(dir);
  ASSERT_TRUE(fs);
  EXPECT_EQ(fs->State().LastSeq, 6u);
  EXPECT_EQ(ReadFile(IndexDb(dir)), file);
}

TEST(StateFile, PriorTotalsKeepTheLastSequence) {
  auto dir = StoreWith({{1, Seqs(1, 90)}, {2, Seqs(91, 100)}});
  {
    auto fs = Open(dir);
    ASSERT_TRUE(fs);
    ASSERT_TRUE(fs->_writeFullState(false).ok());
  }
  // The last block the file names is gone: its records are lost, and the scan alone would
  // number the next record 91 again.
  fsys::remove(dir + "/msgs/2.blk");
  {
    auto fs = Open(dir);
    ASSERT_TRUE(fs);
    auto st = fs->State();
    EXPECT_EQ(st.LastSeq, 100u);
    EXPECT_EQ(st.Msgs, 90u);
    ASSERT_TRUE(st.Lost);
    // Sequences 91 to 100 are the ten lost, while the last sequence comes from the file's header.
    EXPECT_EQ(st.Lost->Msgs.size(), 10u);
    EXPECT_TRUE(fsys::exists(IndexDb(dir)));
  }
  auto fs = Open(dir);
  ASSERT_TRUE(fs);
  EXPECT_EQ(fs->State().LastSeq, 100u);
}

// 1000003 - 1 + 1 - 2 leaves 1000001 missing sequences, one more than an unforced write allows.
TEST(StateFile, TooBigForThePeriodicWrite) {
  auto dir = StoreWith({{1, Seqs(1, 1)}, {2, Seqs(1000003, 1000003)}});
  auto fs = Open(dir);
  ASSERT_TRUE(fs);
  EXPECT_EQ(fs->_writeFullState(false), errStateTooBig);
  EXPECT_FALSE(fsys::exists(IndexDb(dir)));
  ASSERT_TRUE(fs->_writeFullState(true).ok());
  EXPECT_TRUE(fsys::exists(IndexDb(dir)));
}

// Builds files with valid checksums, so that refusals come from the later structural checks and
// not from the checksum.
TEST(StateFile, HandMadeFiles) {
  auto dir = StoreWith({{1, Seqs(1, 3)}, {2, Seqs(4, 5)}});
  const std::string b1 = dir + "/msgs/1.blk", b2 = dir + "/msgs/2.blk";
  const uint64_t bytes2 = ReadFile(b2).size();
  auto head = [](uint64_t msgs, uint64_t bytes, uint64_t first, uint64_t last) {
    StateFile f;
    f.raw("\x0b\x02").u(msgs).u(bytes).u(first).v(first * 1000).u(last).v(last * 1000);
    return f;
  };
  auto entry = [](StateFile& f, uint32_t index, uint64_t bytes, uint64_t first, uint64_t last,
                  std::initializer_list<uint64_t> deleted) {
    f.u(index).u(bytes).u(first).v(0).u(last).v(int64_t(last - first) * 1000);
    f.u(deleted.size()).u(0);
    if (deleted.size() > 0) f.raw(Set(deleted));
  };

  // A block whose deleted set covers it all is dropped, unless it is the last.
  {
    // Block 1 holds 3 sequences less 3 deleted, so it is dropped and dirty goes to 1; block 2
    // alone then accounts for the 2 messages and for first 4 and last 5.
    StateFile f = head(2, bytes2, 4, 5).u(0).u(2);
    entry(f, 1, 0, 1, 3, {1, 2, 3});
    entry(f, 2, bytes2, 4, 5, {});
    f.u(2).raw(Tail8(b2));
    WriteFile(IndexDb(dir), f.Sealed());
    auto fs = Open(dir);
    ASSERT_TRUE(fs);
    ASSERT_EQ(fs->blks.size(), 1u);
    EXPECT_EQ(fs->blks[0]->index, 2u);
    EXPECT_EQ(Dirty(*fs), 1);
    EXPECT_EQ(fs->State().FirstSeq, 4u);
    EXPECT_TRUE(fsys::exists(IndexDb(dir)));
  }
  // While 2.blk exists, its number above the state's last block would make the next file a prior
  // one.
  fsys::remove(b2);
  {
    // First 4 and last 3 describe an emptied stream, the form the totals check expects when no
    // block has messages.
    StateFile f = head(0, 0, 4, 3).u(0).u(1);
    entry(f, 1, 0, 1, 3, {1, 2, 3});
    f.u(1).raw(Tail8(b1));
    WriteFile(IndexDb(dir), f.Sealed());
    auto fs = Open(dir);
    ASSERT_TRUE(fs);
    ASSERT_EQ(fs->blks.size(), 1u);
    EXPECT_EQ(fs->blks[0]->msgs, 0u);
    EXPECT_EQ(Dirty(*fs), 0);
  }

  // Counts beyond what the bytes can hold, a bad subject, a last block of another index.
  std::vector<std::pair<const char*, StateFile>> bad;
  {
    StateFile f = head(0, 0, 4, 3).u(uint64_t{1} << 40);
    bad.emplace_back("subject count", f.u(1).raw(Tail8(b1)));
  }
  {
    StateFile f = head(0, 0, 4, 3).u(0).u(uint64_t{1} << 40);
    bad.emplace_back("block count", f.u(1).raw(Tail8(b1)));
  }
  {
    StateFile f = head(0, 0, 4, 3).u(1).u(1000).raw("abc").u(1).u(1).u(1);
    entry(f, 1, 0, 1, 3, {1, 2, 3});
    bad.emplace_back("subject length", f.u(1).raw(Tail8(b1)));
  }
  {
    StateFile f = head(0, 0, 4, 3).u(1).u(4).raw("a..b").u(1).u(1).u(1);
    entry(f, 1, 0, 1, 3, {1, 2, 3});
    bad.emplace_back("invalid subject", f.u(1).raw(Tail8(b1)));
  }
  {
    StateFile f = head(0, 0, 4, 3).u(0).u(1);
    entry(f, 1, 0, 1, 3, {1, 2, 3});
    bad.emplace_back("last block index", f.u(7).raw(Tail8(b1)));
  }
  {
    // 5 messages in the header stand against 0 from the block, which only the final totals check
    // notices.
    StateFile f = head(5, 0, 4, 3).u(0).u(1);
    entry(f, 1, 0, 1, 3, {1, 2, 3});
    bad.emplace_back("totals", f.u(1).raw(Tail8(b1)));
  }
  for (auto& [what, f] : bad) {
    WriteFile(IndexDb(dir), f.Sealed());
    auto fs = Open(dir);
    ASSERT_TRUE(fs) << what;
    EXPECT_FALSE(fsys::exists(IndexDb(dir))) << what;
    // The files claim no live message in block 1, so finding its 3 records proves that the scan
    // supplied the state.
    EXPECT_EQ(fs->State().Msgs, 3u) << what;
  }
}

TEST(StateFile, SubjectEntries) {
  auto dir = StoreWith({{1, {{1, "a", "", "x"}, {2, "b", "", "x"}}}, {2, {{3, "b", "", "x"}}}});
  {
    auto fs = Open(dir, {{">"}});
    ASSERT_TRUE(fs);
    ASSERT_TRUE(fs->_writeFullState(false).ok());
  }
  // Count 2; 'a' with total 1 has no last block; 'b' has 2 and its last block; then 2 blocks.
  const std::string entries(
      "\x02\x01"
      "a\x01\x01\x01"
      "b\x02\x01\x02\x02",
      11);
  // The literal is split because a hex escape would swallow a following a or b as another digit.
  EXPECT_NE(ReadFile(IndexDb(dir)).find(entries), std::string::npos);
  auto fs = Open(dir, {{">"}});
  ASSERT_TRUE(fs);
  EXPECT_EQ(Dirty(*fs), 0);
  EXPECT_EQ(Psim(*fs), (std::vector<std::pair<std::string, std::string>>{
                           {"a", "{total:1 fblk:1 lblk:1}"}, {"b", "{total:2 fblk:1 lblk:2}"}}));
  std::unique_lock lk(fs->mu);
  EXPECT_EQ(fs->tsl, 2);
  EXPECT_FALSE(fs->lmb->noTrack);
}

// Saves a store with gaps, several subjects and a compressed block, then compares opening from the
// file with scanning a copy of the directory.
TEST(StateFile, RoundTripMatchesScan) {
  std::string dir = platform::testenv::TempDir("round");
  // No background compression of finished blocks: the test compresses one itself.
  const Settings s{{"ev.>"}, 32000, NoCompression};
  {
    auto fs = Open(dir, s);
    ASSERT_TRUE(fs);
    std::unique_lock lk(fs->mu);
    std::string body(1000, 'b');
    for (uint64_t seq = 1; seq <= 90; seq++) {
      if (seq % 7 == 0) continue;  // gaps become deleted sets
      std::string subj = "ev." + std::to_string(seq % 5);
      // This call does not advance LastSeq and Msgs here, so the test does it by hand after each
      // record.
      ASSERT_TRUE(fs->writeMsgRecord(seq, int64_t(seq) * 1000, subj, {}, bytesOf(body)));
      fs->state.LastSeq = seq;
      fs->state.Msgs++;
    }
    // 90 sequences less 12 multiples of 7 leave 78 bodies of 1000 bytes, more than two blocks of
    // 32000 can take.
    ASSERT_GE(fs->blks.size(), 3u);
  }
  {
    // The scan's opening finds the blocks the writer left; the first is compressed.
    auto fs = Open(dir, s);
    ASSERT_TRUE(fs);
    {
      auto mb = fs->blks.front();
      std::unique_lock bl(mb->mu);
      ASSERT_TRUE(recompressOnDiskIfNeeded(*mb, S2Compression).ok());
    }
    ASSERT_EQ(ReadFile(dir + "/msgs/1.blk").substr(0, 3), "cmp");
    ASSERT_TRUE(fs->_writeFullState(false).ok());
  }
  std::string scanDir = platform::testenv::TempDir("round-scan");
  fsys::copy(dir, scanDir, fsys::copy_options::recursive | fsys::copy_options::overwrite_existing);
  fsys::remove(IndexDb(scanDir));

  auto fromFile = Open(dir, s);
  auto fromScan = Open(scanDir, s);
  ASSERT_TRUE(fromFile && fromScan);
  EXPECT_EQ(Dirty(*fromFile), 0);
  auto st = fromFile->State();
  EXPECT_EQ(st.NumSubjects, 5);
  EXPECT_GT(st.NumDeleted, 0);
  ExpectSameState(st, fromScan->State());
  EXPECT_EQ(Psim(*fromFile), Psim(*fromScan));
  StoreMsg a, b;
  for (uint64_t seq = 1; seq <= 90; seq++) {
    auto ra = fromFile->LoadMsg(seq, &a);
    auto rb = fromScan->LoadMsg(seq, &b);
    // Multiples of 7 must be missing from both, with the same error.
    ASSERT_EQ(ra.has_value(), rb.has_value()) << seq;
    if (!ra) {
      EXPECT_EQ(ra.error(), rb.error()) << seq;
      continue;
    }
    EXPECT_EQ(a.Subj, b.Subj);
    EXPECT_EQ(a.buf, b.buf);
    EXPECT_EQ(a.ts, b.ts);
  }
}

TEST(StateFile, OpeningReadsOnlyTheLastBlock) {
  auto dir = StoreWith({{1, Seqs(1, 10)}, {2, Seqs(11, 20)}});
  {
    auto fs = Open(dir);
    ASSERT_TRUE(fs);
    ASSERT_TRUE(fs->_writeFullState(false).ok());
  }
  // Damage a record in the middle of block 1; a scan would cut the block there.
  std::string b1 = ReadFile(dir + "/msgs/1.blk");
  b1[b1.size() / 2] ^= 0x55;
  WriteFile(dir + "/msgs/1.blk", b1);
  auto fs = Open(dir);
  ASSERT_TRUE(fs);
  EXPECT_EQ(Dirty(*fs), 0);
  // All 20 messages and an unchanged 1.blk show that the damaged block was not scanned.
  EXPECT_EQ(fs->State().Msgs, 20u);
  EXPECT_EQ(ReadFile(dir + "/msgs/1.blk"), b1);
}

TEST(StateFile, LaterEncodingWins) {
  std::string dir = platform::testenv::TempDir("order");
  auto fs = Open(dir);
  ASSERT_TRUE(fs);
  auto encodings = [&] {
    std::unique_lock lk(fs->mu);
    return fs->wfsEncoded;
  };
  // Holding wfsmu lets both writers encode but stops them before the file, so their order of
  // encoding is fixed while their order of writing is left open.
  std::unique_lock hold(fs->wfsmu);
  std::thread older([&] { EXPECT_TRUE(fs->_writeFullState(false).ok()); });
  while (encodings() < 1) std::this_thread::yield();
  {
    std::unique_lock lk(fs->mu);
    // Marks the newer encoding. The totals check ignores the subject index, so this extra entry
    // does not make the write fail.
    fs->psim.Insert("later", psi{1, 1, 1});
    fs->dirty++;
  }
  std::thread newer([&] { EXPECT_TRUE(fs->_writeFullState(false).ok()); });
  while (encodings() < 2) std::this_thread::yield();
  // Both wait for the file; whichever goes first, the newer encoding is what stays.
  hold.unlock();
  older.join();
  newer.join();
  EXPECT_NE(ReadFile(IndexDb(dir)).find("later"), std::string::npos);
}

TEST(StateFile, FailedWriteKeepsDirty) {
  std::string dir = platform::testenv::TempDir("dirwrite");
  auto fs = Open(dir);
  ASSERT_TRUE(fs);
  // A directory of that name makes opening the file for writing fail, even for a privileged user.
  fsys::create_directory(IndexDb(dir));
  Error err = fs->_writeFullState(false);
  EXPECT_FALSE(err.ok());
  EXPECT_GT(Dirty(*fs), 0);
  fsys::remove(IndexDb(dir));
  // Dirty stayed raised, so this call writes without any new change to the store.
  ASSERT_TRUE(fs->_writeFullState(false).ok());
  EXPECT_EQ(Dirty(*fs), 0);
  EXPECT_EQ(ReadFile(IndexDb(dir)), kFresh);
}

}  // namespace
}  // namespace wuzoim::filestore
