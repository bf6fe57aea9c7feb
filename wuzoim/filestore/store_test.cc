/*
 * Checks opening, recovery, reading and writing of a file store against real directories. The
 * tests lay out block files byte by byte or let the store write them, open the directory through
 * NewFileStoreWithCreated, then compare counts, sequences, errors and the files left on disk.
 * Several tests reach into the store's own members, and then take its lock themselves where the
 * called method expects the caller to hold it. Tests that reopen a directory drop the first handle
 * beforehand, because closing the store is what flushes its pending appends and lets go of its
 * files.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/testenv/testenv.h"
#include "wuzoim/filestore/blockfile_fixture.h"
#include "wuzoim/filestore/filestore.h"

namespace wuzoim::filestore {
namespace {

using testing::Block;
using testing::ReadFile;
using testing::Rec;
using testing::WriteFile;
namespace fsys = std::filesystem;

// Serves both as the stream name and as the name the block builder is given. The two must agree,
// since record checksums are keyed by the stream name and blocks built under another name do not
// verify.
const std::string kName = "db-global";

// A view into the string without a copy, so the string must outlive every use of the span.
std::span<const uint8_t> B(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The result of one opening: either fs is set and err is empty, or fs is null and err says why.
// The handle here is the store's one owner, so resetting it runs the destructor at once.
struct Opened {
  std::shared_ptr<FileStore> fs;
  Error err;
};

// A blockSize of 0 leaves the choice to dynBlkSize. S2 compression is on, so a block file may
// later be rewritten in compressed form and need not keep its plain bytes.
Opened Open(const std::string& dir, const std::string& name = kName, uint64_t blockSize = 0) {
  FileStoreConfig fc;
  fc.StoreDir = dir;
  fc.Cipher = NoCipher;
  fc.Compression = S2Compression;
  fc.BlockSize = blockSize;
  StreamConfig sc;
  sc.Name = name;
  auto fs = NewFileStoreWithCreated(fc, sc, std::chrono::system_clock::now());
  if (!fs) return {nullptr, fs.error()};
  return {*fs, Error()};
}

// A store directory whose "msgs" holds the given blocks, built byte by byte.
std::string StoreWith(const std::map<uint32_t, std::vector<Rec>>& blocks) {
  std::string dir = platform::testenv::TempDir("store");
  // No meta.inf, meta.sum or state file is laid down, so the stored-name check has nothing to
  // compare and the first opening has to learn everything by scanning the blocks.
  fsys::create_directories(dir + "/msgs");
  for (const auto& [index, recs] : blocks) {
    WriteFile(dir + "/msgs/" + std::to_string(index) + ".blk", Block(kName, index, recs));
  }
  return dir;
}

// Both ends are included, and skipped numbers leave holes: Seqs(1, 10, {3}) gives nine records.
// Each body names its own sequence, so a read that returns the wrong record shows up.
std::vector<Rec> Seqs(uint64_t from, uint64_t to, std::initializer_list<uint64_t> skip = {}) {
  std::vector<Rec> out;
  for (uint64_t s = from; s <= to; s++) {
    if (std::find(skip.begin(), skip.end(), s) == skip.end()) {
      out.push_back({s, "", "", "body-" + std::to_string(s)});
    }
  }
  return out;
}

// Directories are entered too, so a comparison of two snapshots also notices a directory that was
// created or removed, not just changed bytes.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (auto& e : fsys::recursive_directory_iterator(dir)) {
    out[e.path().string()] = e.is_regular_file() ? ReadFile(e.path().string()) : "<dir>";
  }
  return out;
}

TEST(StoreState, DeletedAndReads) {
  auto dir = StoreWith({{1, Seqs(1, 10, {3})}, {2, Seqs(15, 20, {17})}});
  auto o = Open(dir);
  ASSERT_TRUE(o.err.ok()) << o.err.Text();
  auto st = o.fs->State();
  EXPECT_EQ(st.Msgs, 14u);
  EXPECT_EQ(st.FirstSeq, 1u);
  EXPECT_EQ(st.LastSeq, 20u);
  // Three sources meet here. 3 and 17 are holes inside a block, while 11 to 14 lie between the end
  // of block 1 at 10 and the start of block 2 at 15. The total agrees with the counts: 20
  // sequences less 14 messages is 6.
  EXPECT_EQ(st.Deleted, (std::vector<uint64_t>{3, 11, 12, 13, 14, 17}));
  EXPECT_EQ(st.NumDeleted, 6);
  EXPECT_FALSE(st.Lost);

  StoreMsg sm;
  // Sequence 0 stands for the first message. 3 and 17 are holes inside a block's range and count
  // as deleted; 12 falls between blocks, so block 2 is picked and does not find it; 21 lies above
  // the last sequence and gives the end-of-store error.
  struct {
    uint64_t seq;
    Error err;
  } cases[] = {{0, Error()},
               {3, errDeletedMsg},
               {12, ErrStoreMsgNotFound},
               {21, ErrStoreEOF},
               {17, errDeletedMsg}};
  for (auto c : cases) {
    auto r = o.fs->LoadMsg(c.seq, &sm);
    if (c.err.ok()) {
      ASSERT_TRUE(r.has_value()) << c.seq;
    } else {
      ASSERT_FALSE(r.has_value()) << c.seq;
      EXPECT_EQ(r.error(), c.err) << c.seq << ": " << r.error().Text();
    }
  }
  ASSERT_TRUE(o.fs->LoadMsg(0, &sm).has_value());
  EXPECT_EQ(sm.Seq, 1u);
  // One holder, reused: the second load replaces the first body.
  ASSERT_TRUE(o.fs->LoadMsg(16, &sm).has_value());
  EXPECT_EQ(std::string(sm.Msg.begin(), sm.Msg.end()), "body-16");
  EXPECT_EQ(sm.buf, "body-16");
}

TEST(StoreState, FreshStoreReportsNothingDeleted) {
  auto o = Open(platform::testenv::TempDir("fresh"));
  ASSERT_TRUE(o.err.ok());
  // First and last sequence are both 0 here. State() starts counting at 1, so the range is empty
  // and sequence 0 is not reported as deleted.
  auto st = o.fs->State();
  EXPECT_EQ(st.LastSeq, 0u);
  EXPECT_EQ(st.NumDeleted, 0);
  EXPECT_TRUE(st.Deleted.empty());
  StoreMsg sm;
  EXPECT_EQ(o.fs->LoadMsg(1, &sm).error(), ErrStoreEOF);
}

TEST(StoreState, SequentialReadKeepsOneBlockCached) {
  auto dir = StoreWith({{1, Seqs(1, 50)}, {2, Seqs(51, 100)}, {3, Seqs(101, 150)}});
  auto o = Open(dir);
  ASSERT_TRUE(o.err.ok());
  StoreMsg sm;
  size_t most = 0;
  for (uint64_t s = 1; s <= o.fs->State().LastSeq; s++) {
    ASSERT_TRUE(o.fs->LoadMsg(s, &sm).has_value()) << s;
    ASSERT_EQ(sm.Seq, s);
    size_t cached = 0;
    for (auto& mb : o.fs->blks) {
      std::shared_lock lk(mb->mu);
      // A cache object may remain after its buffer was let go, so only a filled buffer counts as
      // cached.
      if (mb->cache_ && !mb->cache_->buf.empty()) cached++;
    }
    most = std::max(most, cached);
  }
  EXPECT_EQ(most, 1u);
  // One load per block for 50 reads each: the cache stays while the block is being read and is
  // dropped once reading moves on, without being loaded a second time.
  for (auto& mb : o.fs->blks) EXPECT_EQ(mb->cloads, 1u);
}

TEST(StoreState, BlockSelectionOverManyBlocks) {
  // 40 blocks of two records each, with a gap of one sequence between blocks.
  std::map<uint32_t, std::vector<Rec>> blocks;
  // Block b holds 3b and 3b+1, so block 2 holds 6 and 7 and the gap before it is 5. Forty blocks
  // exceed the limit of 32 for the linear search, which makes the lookup take the binary search.
  for (uint32_t b = 1; b <= 40; b++) blocks[b] = Seqs(b * 3, b * 3 + 1);
  auto o = Open(StoreWith(blocks));
  ASSERT_TRUE(o.err.ok());
  // selectMsgBlockWithIndex reads the block list without locking, so the caller holds mu.
  std::shared_lock lk(o.fs->mu);
  for (uint32_t b = 1; b <= 40; b++) {
    int idx;
    EXPECT_EQ(o.fs->selectMsgBlockWithIndex(b * 3 + 1, &idx)->index, b);
    // The gap before a block selects that block, which then answers "no message found".
    if (b > 1) {
      EXPECT_EQ(o.fs->selectMsgBlockWithIndex(b * 3 - 1, &idx)->index, b);
    }
  }
  EXPECT_EQ(o.fs->selectMsgBlockWithIndex(200, nullptr), nullptr);
  // msgForSeq takes mu itself, so this thread lets go of its own hold before loading.
  lk.unlock();
  StoreMsg sm;
  // 35 is the gap before block 12, which holds 36 and 37. 100 is the second record of block 33.
  EXPECT_EQ(o.fs->LoadMsg(35, &sm).error(), ErrStoreMsgNotFound);
  EXPECT_TRUE(o.fs->LoadMsg(100, &sm).has_value());
}

TEST(Opening, FreshDirectoryLayoutAndMeta) {
  std::string dir = platform::testenv::TempDir("open") + "/a/b";
  auto o = Open(dir);
  ASSERT_TRUE(o.err.ok()) << o.err.Text();
  EXPECT_TRUE(fsys::is_directory(dir + "/obs"));
  // The scan finds no blocks and creates a first one for writing, which stays empty until a record
  // arrives.
  EXPECT_TRUE(fsys::exists(dir + "/msgs/1.blk"));
  EXPECT_EQ(fsys::file_size(dir + "/msgs/1.blk"), 0u);
  EXPECT_FALSE(fsys::exists(dir + "/msgs/index.db"));
  struct stat st;
  ASSERT_EQ(stat((dir + "/msgs").c_str(), &st), 0);
  // The mode is set explicitly after the directory is created, so it does not depend on the
  // process umask.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  std::string inf = ReadFile(dir + "/meta.inf");
  // ordered_json keeps the members in the file's order, which the test checks.
  auto doc = nlohmann::ordered_json::parse(inf, nullptr, false);
  ASSERT_TRUE(doc.is_object());
  std::vector<std::string> keys;
  for (auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "Created", "name", "retention", "max_consumers", "max_msgs", "max_bytes",
                      "max_age", "max_msgs_per_subject", "discard", "storage", "num_replicas",
                      "allow_direct", "mirror_direct", "sealed", "deny_delete", "deny_purge",
                      "allow_rollup_hdrs", "allow_msg_ttl"}));
  EXPECT_EQ(doc["name"].get<std::string>(), "db-global");
  EXPECT_EQ(doc["storage"].get<int>(), 22);
  for (auto& [k, v] : doc.items()) {
    if (v.is_boolean()) {
      EXPECT_FALSE(v.get<bool>()) << k;
    }
    if (v.is_number() && k != "storage") {
      EXPECT_EQ(v.get<int64_t>(), 0) << k;
    }
  }
  // Recomputed from the bytes on disk: the sum covers the file exactly as written and is keyed by
  // the stream name, so a change in either the encoding or the name changes it.
  HighwayHash64 h = HashKeyedBy(kName);
  h.Write(std::span(reinterpret_cast<const uint8_t*>(inf.data()), inf.size()));
  std::string hex;
  for (uint8_t c : h.Sum()) hex += fmt::format("{:02x}", c);
  EXPECT_EQ(ReadFile(dir + "/meta.sum"), hex);

  // Reopening keeps meta.inf; an empty one is written again.
  o.fs.reset();
  // The store opened here is a temporary and is closed by the end of the statement, before the
  // files are read or overwritten below.
  ASSERT_TRUE(Open(dir).err.ok());
  EXPECT_EQ(ReadFile(dir + "/meta.inf"), inf);
  WriteFile(dir + "/meta.inf", "");
  ASSERT_TRUE(Open(dir).err.ok());
  EXPECT_FALSE(ReadFile(dir + "/meta.inf").empty());
}

TEST(Opening, RefusedSettingsAndDirectories) {
  std::string base = platform::testenv::TempDir("refuse");
  WriteFile(base + "/plain", "x");
  fsys::create_directories(base + "/keyed");
  WriteFile(base + "/keyed/meta.key", "k");
  struct {
    std::string dir, name;
    uint64_t blockSize;
    std::string want;  // empty: opens
  } cases[] = {
      {base + "/ok8", kName, 8388608, ""},
      {base + "/big", kName, 8388609, "filestore max block size is 8.00 MB"},
      {base + "/noname", "", 0, "name required"},
      {base + "/plain", kName, 0, "storage directory is not a directory"},
      {base + "/keyed", kName, 0, "encrypted store encountered with no main key"},
  };
  for (auto& c : cases) {
    auto o = Open(c.dir, c.name, c.blockSize);
    EXPECT_EQ(o.err.Text(), c.want) << c.dir;
  }
  FileStoreConfig fc;
  fc.StoreDir = base + "/mem";
  StreamConfig sc;
  sc.Name = kName;
  sc.Storage = MemoryStorage;
  // The storage type is checked before the directory is touched, so "/mem" need not exist.
  EXPECT_EQ(NewFileStoreWithCreated(fc, sc, {}).error().Text(),
            "FileStore requires file storage type in config");
}

TEST(Opening, ScanOrderTombstonesAndCleanup) {
  // As text "10.blk" sorts before "2.blk". The blocks must be taken in numeric order, since
  // lookups rely on last sequences that rise along the list.
  auto dir = StoreWith({{2, Seqs(1, 4)}, {10, Seqs(5, 6)}});
  // Block 10 also carries a tombstone that removes record 3 of block 2.
  WriteFile(dir + "/msgs/10.blk",
            ReadFile(dir + "/msgs/10.blk") + testing::Record(kName, 10, {3, "", "", "", 0, true}));
  WriteFile(dir + "/msgs/notes.txt", "keep me");
  WriteFile(dir + "/msgs/2.fss", "old");
  // No block 7 exists, so its key file is an orphan. The scan removes it before Open returns,
  // whereas the .fss file goes in a background task, which is why the check for that one waits up
  // to two seconds.
  WriteFile(dir + "/msgs/7.key", "orphan");
  auto o = Open(dir);
  ASSERT_TRUE(o.err.ok()) << o.err.Text();
  ASSERT_EQ(o.fs->blks.size(), 2u);
  EXPECT_EQ(o.fs->blks[0]->index, 2u);
  EXPECT_EQ(o.fs->blks[1]->index, 10u);
  auto st = o.fs->State();
  // Six records less the one named by the tombstone. Tombstones are collected during the scan and
  // applied after it, so one in block 10 can remove a record of block 2.
  EXPECT_EQ(st.Msgs, 5u);
  EXPECT_EQ(st.Deleted, std::vector<uint64_t>{3});
  EXPECT_EQ(ReadFile(dir + "/msgs/notes.txt"), "keep me");
  EXPECT_FALSE(fsys::exists(dir + "/msgs/7.key"));
  for (int i = 0; i < 200 && fsys::exists(dir + "/msgs/2.fss"); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(fsys::exists(dir + "/msgs/2.fss"));
}

TEST(Opening, DamageIsRecordedAndSetAside) {
  auto dir = StoreWith({{1, Seqs(1, 5)}, {2, Seqs(6, 8)}, {3, Seqs(9, 9)}});
  std::string b2 = ReadFile(dir + "/msgs/2.blk");
  WriteFile(dir + "/msgs/2.blk", b2.substr(0, b2.size() - 3));  // last record cut short
  std::string b3 = ReadFile(dir + "/msgs/3.blk");
  b3[25] ^= 1;  // the only record of block 3 is damaged
  WriteFile(dir + "/msgs/3.blk", b3);
  auto o = Open(dir);
  ASSERT_TRUE(o.err.ok()) << o.err.Text();
  auto st = o.fs->State();
  EXPECT_EQ(st.Msgs, 7u);
  ASSERT_TRUE(st.Lost);
  // A scan has no earlier record of the cut sequences, only of the bytes.
  EXPECT_TRUE(st.Lost->Msgs.empty());
  // A record with a six-byte body takes 36 bytes, and 33 of them remain of record 8 after the cut.
  // Block 3 does not raise the total, because addLostData adds the bytes of a later report only
  // when it brings a new sequence.
  EXPECT_EQ(st.Lost->Bytes, 36u - 3);
  EXPECT_EQ(ReadFile(dir + "/msgs/3.blk.bad"), b3);
  EXPECT_FALSE(fsys::exists(dir + "/msgs/3.blk"));
  StoreMsg sm;
  EXPECT_TRUE(o.fs->LoadMsg(7, &sm).has_value());
}

// Every file under dir with its bytes.
std::map<std::string, std::string> Files(const std::string& dir) {
  // Unlike Snapshot this leaves directories out. Open creates "obs" before it looks at the blocks,
  // so a refused opening may add a directory while every file stays as it was.
  std::map<std::string, std::string> out;
  for (const auto& e : fsys::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out[fsys::relative(e.path(), dir).string()] = ReadFile(e.path());
  }
  return out;
}

TEST(Opening, DamagedStoresLoseOnlyTheirDamagedRecords) {
  using testing::Record;
  const std::string b1 = Block(kName, 1, Seqs(1, 4));
  const std::string r5 = Record(kName, 2, {5, "", "", "m5"});
  std::string r6 = Record(kName, 2, {6, "", "", "m6"});
  r6[24] ^= 1;  // the payload: the checksum no longer matches
  const std::string r7 = Record(kName, 2, {7, "", "", "m7"});
  auto compressed = [](const std::string& plain) {
    std::string image;
    EXPECT_TRUE(CompressWithHeader(S2Compression, B(plain), image).ok());
    return image;
  };
  std::string huge = compressed(r5 + r7);
  huge[4] = '\x80', huge[5] = '\x80', huge[6] = '\x80', huge[7] = '\x80', huge[8] = '\x80';
  huge.insert(9, "\x80\x80\x10", 3);  // 2^40 bytes declared
  const std::string text = "just some text that is no record at all";
  // lostBytes counts plain record bytes where the block can be decoded, even if it was stored
  // compressed. Where nothing can be decoded it is the size of the whole file.
  struct Case {
    const char* name;
    std::string block2;  // the bytes of 2.blk after block 1 holding 1 to 4
    std::vector<uint64_t> remain;
    std::vector<uint64_t> lostSeqs;
    uint64_t lostBytes;
    bool setAside;  // 2.blk.bad holds the original bytes
  };
  const Case cases[] = {
      {"bad record mid-block", r5 + r6 + r7, {1, 2, 3, 4, 5, 7}, {6}, r6.size(), true},
      {"bad record mid-block, compressed",
       compressed(r5 + r6 + r7),
       {1, 2, 3, 4, 5, 7},
       {6},
       r6.size(),
       true},
      {"zero-filled tail", r5 + r7 + std::string(64, '\0'), {1, 2, 3, 4, 5, 7}, {}, 64, true},
      {"cut header", r5 + r7 + r5.substr(0, 10), {1, 2, 3, 4, 5, 7}, {}, 10, true},
      {"not a block", text, {1, 2, 3, 4}, {}, text.size(), true},
      {"huge declared size", huge, {1, 2, 3, 4}, {}, huge.size(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Block 1 stays intact in each case, so the directory still proves to belong to this stream
    // and block 2 is treated as damage rather than as a stranger's data.
    auto dir = StoreWith({{1, Seqs(1, 4)}});
    WriteFile(dir + "/msgs/2.blk", c.block2);
    auto o = Open(dir);
    ASSERT_TRUE(o.err.ok()) << o.err.Text();
    std::vector<uint64_t> remain;
    StoreMsg sm;
    // Runs one past the highest sequence in use, 7, so a record made up from damaged bytes would
    // show as well.
    for (uint64_t q = 1; q <= 8; q++) {
      if (o.fs->LoadMsg(q, &sm).has_value()) remain.push_back(q);
    }
    EXPECT_EQ(remain, c.remain);
    auto lost = o.fs->lostData();
    ASSERT_TRUE(lost);
    EXPECT_EQ(lost->Msgs, c.lostSeqs);
    EXPECT_EQ(lost->Bytes, c.lostBytes);
    EXPECT_EQ(fsys::exists(dir + "/msgs/2.blk.bad"), c.setAside);
    if (c.setAside) {
      EXPECT_EQ(ReadFile(dir + "/msgs/2.blk.bad"), c.block2);
    }
    EXPECT_EQ(ReadFile(dir + "/msgs/1.blk"), b1);
  }

  // Blocks of another stream, without meta files: refused, every file as it was.
  auto dir = platform::testenv::TempDir("store");
  // With no meta.inf the name check passes, and the refusal has to come from checkBlocksAreOurs.
  // That runs before any block is recovered, so nothing has been set aside or cut yet.
  fsys::create_directories(dir + "/msgs");
  WriteFile(dir + "/msgs/1.blk", Block("db-other", 1, Seqs(1, 4)));
  WriteFile(dir + "/msgs/2.blk", compressed(Block("db-other", 2, Seqs(5, 7))));
  auto before = Files(dir);
  auto o = Open(dir);
  ASSERT_FALSE(o.err.ok());
  EXPECT_NE(o.err.Text().find("no block verifies as stream \"db-global\""), std::string::npos)
      << o.err.Text();
  EXPECT_EQ(Files(dir), before);
}

TEST(Opening, CompressedBlocks) {
  auto dir = StoreWith({{1, Seqs(1, 20)}, {2, Seqs(21, 30)}});
  std::string plain = ReadFile(dir + "/msgs/1.blk");
  std::string image;
  ASSERT_TRUE(CompressWithHeader(S2Compression, B(plain), image).ok());
  WriteFile(dir + "/msgs/1.blk", image);
  // Takes block 1's compressed image with a byte in the middle altered, so the header still marks
  // it as compressed while the body fails to decode.
  std::string bad = image;
  bad[bad.size() / 2] ^= 0x55;
  WriteFile(dir + "/msgs/2.blk", bad);
  auto o = Open(dir);
  ASSERT_TRUE(o.err.ok()) << o.err.Text();
  StoreMsg sm;
  for (uint64_t s = 1; s <= 20; s++) {
    ASSERT_TRUE(o.fs->LoadMsg(s, &sm).has_value()) << s;
    EXPECT_EQ(sm.buf, "body-" + std::to_string(s));
  }
  // A compressed body that does not decode is set aside whole, never cut or deleted.
  EXPECT_EQ(ReadFile(dir + "/msgs/2.blk.bad"), bad);
  // Block 2 yields no usable sequence, so numbering ends with block 1.
  EXPECT_EQ(o.fs->State().LastSeq, 20u);
}

TEST(Opening, WrongNameTouchesNothing) {
  auto dir = StoreWith({{1, Seqs(1, 5)}});
  // This first opening writes meta.inf and creates "obs", so the snapshot below already holds
  // everything a normal opening adds.
  ASSERT_TRUE(Open(dir).err.ok());
  auto before = Snapshot(dir);
  auto o = Open(dir, "db-other");
  ASSERT_FALSE(o.err.ok());
  EXPECT_NE(o.err.Text().find("db-global"), std::string::npos) << o.err.Text();
  EXPECT_EQ(Snapshot(dir), before);
  // Without a readable name the checksum file decides.
  WriteFile(dir + "/meta.inf", "\x01\x02 not json");
  // meta.inf no longer gives a name, so its bytes are hashed under the requested name and compared
  // with this file. A mismatch refuses the opening before the directory is written to.
  WriteFile(dir + "/meta.sum", "0000000000000000");
  before = Snapshot(dir);
  EXPECT_FALSE(Open(dir, "db-other").err.ok());
  EXPECT_EQ(Snapshot(dir), before);
}

TEST(Opening, LostDataBookkeeping) {
  auto o = Open(platform::testenv::TempDir("lost"));
  ASSERT_TRUE(o.err.ok());
  auto& fs = *o.fs;
  // The lost-data methods do not lock, so the test holds mu. Declared after o, the lock is
  // released before the store is destroyed.
  std::unique_lock lk(fs.mu);
  fs.addLostData(LostStreamData{{6}, 50});
  // Sequence 5 is new and 6 is already known. The list is merged and sorted, and the report's
  // bytes are added whole: 50 + 100 = 150.
  fs.addLostData(LostStreamData{{5, 6}, 100});
  EXPECT_EQ(fs.ld->Msgs, (std::vector<uint64_t>{5, 6}));
  EXPECT_EQ(fs.ld->Bytes, 150u);
  // Brings no new sequence, so its 40 bytes are not counted again.
  fs.addLostData(LostStreamData{{6}, 40});
  EXPECT_EQ(fs.ld->Bytes, 150u);
  fs.removeFromLostData(5);
  fs.removeFromLostData(6);
  // Removing the last sequence drops the whole record, so the store no longer reports any loss.
  EXPECT_FALSE(fs.ld);
}

TEST(Opening, PriorStateKeepsLastSequence) {
  auto dir = StoreWith({{1, Seqs(1, 90)}});
  auto o = Open(dir);
  ASSERT_TRUE(o.err.ok());
  StreamState prior;
  prior.LastSeq = 100;
  prior.LastTime = Time{} + std::chrono::seconds(1000);
  {
    std::unique_lock lk(o.fs->mu);
    ASSERT_TRUE(o.fs->applyPriorStateLocked(prior).ok());  // nothing lost: no change
    EXPECT_EQ(o.fs->state.LastSeq, 90u);
    // The prior state counts only once some loss is on record. Then the last sequence rises from
    // 90 to 100, a new block is started and a tombstone for 100 is written to it.
    o.fs->addLostData(LostStreamData{{95}, 10});
    ASSERT_TRUE(o.fs->applyPriorStateLocked(prior).ok());
    EXPECT_EQ(o.fs->state.LastSeq, 100u);
  }
  // The tombstone in the new last block carries 100 over to the next opening.
  o.fs.reset();
  auto again = Open(dir);
  ASSERT_TRUE(again.err.ok());
  EXPECT_EQ(again.fs->State().LastSeq, 100u);
  // The tombstone carries a sequence but is no message, so the count stays at 90.
  EXPECT_EQ(again.fs->State().Msgs, 90u);
  EXPECT_TRUE(fsys::exists(dir + "/msgs/2.blk"));
}

TEST(Writing, RecordsRollOverAndReadBack) {
  std::string dir = platform::testenv::TempDir("write");
  {
    auto o = Open(dir, kName, 32000);
    ASSERT_TRUE(o.err.ok());
    // Held to the end of this scope, including the wait below, so the background rewrite has to
    // finish without taking the store's mu.
    std::unique_lock lk(o.fs->mu);
    std::string body(1000, 'b');
    for (uint64_t s = 1; s <= 100; s++) {
      auto hdr = s % 10 == 0 ? std::string("MLOG/1.0\r\nMlog-TTL: 5\r\n\r\n") : std::string();
      auto r = o.fs->writeMsgRecord(s, int64_t(s), "", B(hdr), B(body));
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      // writeMsgRecord leaves the store's totals to its caller, so the test moves them on itself.
      o.fs->state.LastSeq = s;
      o.fs->state.Msgs++;
    }
    // A record here takes about 1030 bytes, so some 31 fit into a block of 32000 and 100 records
    // need a fourth block.
    EXPECT_GT(o.fs->blks.size(), 3u);
    // The finished first block is rewritten compressed in the background.
    for (int i = 0; i < 500 && ReadFile(dir + "/msgs/1.blk").substr(0, 3) != "cmp"; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(ReadFile(dir + "/msgs/1.blk").substr(0, 3), "cmp");
    // A record larger than the block size goes alone into a block without messages.
    std::string huge(40000, 'h');
    o.fs->state.LastSeq = 101;
    auto before = o.fs->blks.size();
    // 40000 bytes exceed the block size of 32000, so the record cannot share a block and opens a
    // new one.
    ASSERT_TRUE(o.fs->writeMsgRecord(101, 101, "", {}, B(huge)).has_value());
    EXPECT_EQ(o.fs->blks.size(), before + 1);
    EXPECT_EQ(o.fs->lmb->msgs, 1u);
  }
  // The scope above has ended, so the first store has flushed its appends and released the
  // directory.
  auto o = Open(dir, kName, 32000);
  ASSERT_TRUE(o.err.ok());
  auto st = o.fs->State();
  // The test added only 100 to the first store's message count, so the 101st must come from what
  // the blocks hold.
  EXPECT_EQ(st.Msgs, 101u);
  EXPECT_EQ(st.LastSeq, 101u);
  StoreMsg sm;
  for (uint64_t s = 1; s <= 101; s++) {
    auto r = o.fs->LoadMsg(s, &sm);
    ASSERT_TRUE(r.has_value()) << s << ": " << r.error().Text();
    EXPECT_EQ(sm.Msg.size(), s == 101 ? 40000u : 1000u);
    EXPECT_EQ(sm.hdr.empty(), s % 10 != 0);
  }
}

}  // namespace
}  // namespace wuzoim::filestore
