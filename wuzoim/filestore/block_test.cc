#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/testenv/testenv.h"
#include "wuzoim/filestore/blockfile_fixture.h"
#include "wuzoim/filestore/filestore.h"

namespace wuzoim::filestore {
namespace {

using testing::Block;
using testing::ReadFile;
using testing::Rec;
using testing::Record;
using testing::WriteFile;

using namespace std::chrono_literals;

const std::string kName = "db-global";

std::span<const uint8_t> B(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::shared_ptr<FileStore> OpenStore(const std::string& dir) {
  // Opening sweeps older index files away on a thread of its own. A placeholder index file shows
  // when that sweep has listed the folder, so the index files the tests write later survive it.
  std::filesystem::create_directories(dir + "/msgs");
  const std::string placeholder = dir + "/msgs/0.idx";
  WriteFile(placeholder, "");
  FileStoreConfig fc;
  fc.StoreDir = dir;
  fc.Cipher = NoCipher;
  fc.Compression = S2Compression;
  StreamConfig sc;
  sc.Name = kName;
  auto fs = NewFileStoreWithCreated(fc, sc, std::chrono::system_clock::now());
  EXPECT_TRUE(fs.has_value()) << fs.error().Text();
  while (std::filesystem::exists(placeholder)) std::this_thread::sleep_for(1ms);
  return *fs;
}

std::vector<uint64_t> Members(const avl::SequenceSet& ss) {
  std::vector<uint64_t> out;
  ss.Range([&](uint64_t s) {
    out.push_back(s);
    return true;
  });
  return out;
}

struct BlockFixture : ::testing::Test {
  std::string dir = platform::testenv::TempDir("block");
  std::shared_ptr<FileStore> fs = OpenStore(dir);
  // A block handle of index 5 over the given bytes, not yet part of the store.
  std::shared_ptr<msgBlock> Blk(const std::string& bytes, uint64_t first = 0, uint64_t last = 0) {
    for (const auto& e : std::filesystem::directory_iterator(dir + "/msgs")) {
      if (e.path().filename().string().starts_with("5.blk.bad")) std::filesystem::remove(e.path());
    }
    WriteFile(dir + "/msgs/5.blk", bytes);
    auto mb = fs->initMsgBlock(5);
    mb->firstSeq = first;
    mb->lastSeq = last;
    return mb;
  }
};

TEST_F(BlockFixture, RecordDecoding) {
  auto mb = fs->initMsgBlock(5);
  std::string plain = Record(kName, 5, {7, "abc", "", "hello"});
  EXPECT_EQ(plain.size(), 38u);
  std::string withHdr = Record(kName, 5, {7, "abc", "MLOG/1.0\r\n\r\n", "hello"});
  EXPECT_EQ(withHdr.size(), 54u);  // 12 header bytes
  EXPECT_EQ(uint8_t(withHdr[3]) & 0x80, 0x80);

  StoreMsg sm;
  auto r = mb->msgFromBuf(B(withHdr), &sm, &mb->hh);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(sm.Seq, 7u);
  EXPECT_EQ(sm.Subj, "abc");
  EXPECT_EQ(std::string(sm.hdr.begin(), sm.hdr.end()), "MLOG/1.0\r\n\r\n");
  EXPECT_EQ(std::string(sm.Msg.begin(), sm.Msg.end()), "hello");

  auto mutate = [](std::string s, size_t at, uint8_t v) {
    s[at] = char(v);
    return s;
  };
  auto withLen = [](std::string s, uint32_t rl) {
    std::memcpy(s.data(), &rl, 4);
    return s;
  };
  // The header length is not covered by the checksum: a length that does not end the headers
  // after their blank line is refused rather than splitting them from the payload elsewhere.
  auto withHl = [&](uint32_t v) {
    std::string s = withHdr;
    std::memcpy(s.data() + 25, &v, 4);
    return s;
  };
  struct {
    const char* name;
    std::string buf;
  } refused[] = {
      {"29 bytes", std::string(29, '\0')},
      {"length 21", withLen(plain, 21)},
      {"length 25 (below the fixed part)", withLen(plain, 25)},
      {"length 33554433", withLen(plain + std::string(33554433, '\0'), 33554433)},
      {"length past buffer", withLen(plain, 39)},
      {"subject past record", mutate(plain, 20, 200)},
      {"flag bit flipped", mutate(plain, 11, uint8_t(plain[11]) ^ 0x40)},
      {"payload byte", mutate(plain, 33, 'X')},
      {"header length past record", mutate(withHdr, 28, 1)},
      {"header length 2", withHl(2)},
      {"header length 0", withHl(0)},
      {"header length 14 (into the payload)", withHl(14)},
      {"no version line", Record(kName, 5, {7, "abc", "\r\n\r\n", "hello"})},
      {"no blank line", Record(kName, 5, {7, "abc", "MLOG/1.0\r\nA: b\r\n", "hello"})},
  };
  for (auto& c : refused) {
    auto res = mb->msgFromBuf(B(c.buf), &sm, &mb->hh);
    ASSERT_FALSE(res.has_value()) << c.name;
    EXPECT_EQ(res.error(), errBadMsg) << c.name;
  }
  auto erased = Record(kName, 5, {9, "", "", "x", 0, false, true});
  ASSERT_TRUE(mb->msgFromBuf(B(erased), &sm, &mb->hh).has_value());
  EXPECT_EQ(sm.Seq, 0u);
}

TEST_F(BlockFixture, RebuildKeepsIntactRecordsAndReportsLoss) {
  {  // gaps become deleted sequences
    auto mb = Blk(Block(kName, 5, {{10, "", "", "a"}, {11, "", "", "b"}, {14, "", "", "c"}}));
    auto r = mb->rebuildState();
    EXPECT_TRUE(r.err.ok());
    EXPECT_FALSE(r.ld);
    EXPECT_EQ(Members(mb->dmap), (std::vector<uint64_t>{12, 13}));
    EXPECT_EQ(mb->firstSeq.load(), 10u);
    EXPECT_EQ(mb->lastSeq.load(), 14u);
    EXPECT_EQ(mb->msgs, 3u);
  }
  {  // a partial header at the end is cut without error
    std::string good = Block(kName, 5, {{1, "", "", "a"}, {2, "", "", "b"}});
    auto mb = Blk(good + std::string(10, '\x01'), 1, 2);
    auto r = mb->rebuildState();
    EXPECT_TRUE(r.err.ok());
    ASSERT_TRUE(r.ld);
    EXPECT_EQ(r.ld->Bytes, 10u);
    EXPECT_TRUE(r.ld->Msgs.empty());
    EXPECT_EQ(ReadFile(dir + "/msgs/5.blk"), good);
    EXPECT_EQ(mb->msgs, 2u);
  }
  {  // a bad checksum in the third record: only it is lost, the records after it are kept, and
     // the original is set aside first
    std::string two = Block(kName, 5, {{1, "", "", "a"}, {2, "", "", "b"}});
    std::string third = Record(kName, 5, {3, "", "", "c"});
    third[30] ^= 1;
    std::string rest = Block(kName, 5, {{4, "", "", "d"}, {6, "", "", "f"}});
    auto mb = Blk(two + third + rest, 1, 6);
    mb->dmap.Insert(5);
    auto r = mb->rebuildState();
    EXPECT_EQ(r.err, errBadMsg);
    ASSERT_TRUE(r.ld);
    EXPECT_EQ(r.ld->Msgs, (std::vector<uint64_t>{3}));
    EXPECT_EQ(r.ld->Bytes, third.size());
    EXPECT_EQ(ReadFile(dir + "/msgs/5.blk"), two + rest);
    EXPECT_EQ(ReadFile(dir + "/msgs/5.blk.bad"), two + third + rest);
    EXPECT_EQ(mb->lastSeq.load(), 6u);
    EXPECT_EQ(mb->msgs, 4u);
    EXPECT_EQ(std::memcmp(mb->lchk.data(), rest.data() + rest.size() - 8, 8), 0);
    // A second damage of the same block keeps the first file set aside as it was.
    WriteFile(dir + "/msgs/5.blk", two + third);
    auto again = fs->initMsgBlock(5);
    again->firstSeq = 1;
    again->lastSeq = 3;
    r = again->rebuildState();
    ASSERT_TRUE(r.ld);
    EXPECT_EQ(r.ld->Msgs, (std::vector<uint64_t>{3}));
    EXPECT_EQ(ReadFile(dir + "/msgs/5.blk.bad"), two + third + rest);
    EXPECT_EQ(ReadFile(dir + "/msgs/5.blk.bad.1"), two + third);
  }
  {  // a record cut short in the middle of its payload
    std::string one = Record(kName, 5, {1, "", "", "a"});
    std::string two = Record(kName, 5, {2, "", "", "bbbbbbbb"});
    auto mb = Blk(one + two.substr(0, 25), 1, 2);
    auto r = mb->rebuildState();
    EXPECT_EQ(r.err, errBadMsg);
    ASSERT_TRUE(r.ld);
    EXPECT_EQ(r.ld->Msgs, std::vector<uint64_t>{2});
    EXPECT_EQ(r.ld->Bytes, 25u);
    EXPECT_EQ(ReadFile(dir + "/msgs/5.blk"), one);
  }
  {  // only tombstones
    auto mb = Blk(Block(kName, 5, {{40, "", "", "", 0, true}, {35, "", "", "", 0, true}}));
    auto r = mb->rebuildState();
    // The largest is the block's last sequence: it may be what keeps the store's.
    EXPECT_EQ(mb->firstSeq.load(), 41u);
    EXPECT_EQ(mb->lastSeq.load(), 40u);
    ASSERT_EQ(r.tombs.size(), 2u);
    EXPECT_EQ(r.tombs[0].seq, 40u);
    EXPECT_EQ(r.tombs[1].seq, 35u);
  }
  {  // a file whose first record is damaged is set aside, never cut to nothing
    std::string bytes = Block(kName, 5, {{1, "", "", "a"}});
    bytes[25] ^= 1;
    auto mb = Blk(bytes);
    auto r = mb->rebuildState();
    EXPECT_EQ(r.err, errBadMsg);
    EXPECT_FALSE(std::filesystem::exists(dir + "/msgs/5.blk"));
    EXPECT_EQ(ReadFile(dir + "/msgs/5.blk.bad"), bytes);
  }
  {  // a missing file declares the block's live records lost
    std::filesystem::remove(dir + "/msgs/5.blk");
    auto mb = fs->initMsgBlock(5);
    mb->firstSeq = 3;
    mb->lastSeq = 6;
    mb->msgs = 3;
    mb->bytes = 90;
    mb->dmap.Insert(4);
    auto r = mb->rebuildState();
    EXPECT_EQ(r.err, errNoBlkData);
    ASSERT_TRUE(r.ld);
    EXPECT_EQ(r.ld->Msgs, (std::vector<uint64_t>{3, 5, 6}));
    EXPECT_EQ(r.ld->Bytes, 90u);
    EXPECT_EQ(mb->msgs, 0u);
    EXPECT_EQ(mb->firstSeq.load(), 7u);
  }
}

TEST_F(BlockFixture, IndexingSlotsAndDeletedSet) {
  struct {
    const char* name;
    std::vector<Rec> recs;
    std::vector<bool> live;  // per slot from sequence 5
    std::vector<uint64_t> dmap;
  } cases[] = {
      {"gap inside",
       {{5, "", "", "a"}, {6, "", "", "b"}, {9, "", "", "c"}},
       {true, true, false, false, true},
       {7, 8}},
      {"tail missing",
       {{5, "", "", "a"}, {6, "", "", "b"}, {7, "", "", "c"}},
       {true, true, true, false, false},
       {8, 9}},
      {"tombstone after the last record",
       {{5, "", "", "a"}, {7, "", "", "c"}, {6, "", "", "", 0, true}},
       {true, false, true, false, false},
       {6, 8, 9}},
  };
  for (auto& c : cases) {
    auto mb = Blk(Block(kName, 5, c.recs), 5, 9);
    std::unique_lock lk(mb->mu);
    ASSERT_TRUE(mb->indexCacheBuf(ReadFile(mb->mfn)).ok()) << c.name;
    ASSERT_EQ(mb->cache_->idx.size(), c.live.size()) << c.name;
    for (size_t i = 0; i < c.live.size(); i++) {
      EXPECT_EQ(mb->cache_->idx[i] != dbit, c.live[i]) << c.name << " slot " << i;
    }
    EXPECT_EQ(Members(mb->dmap), c.dmap) << c.name;
    StoreMsg sm;
    EXPECT_TRUE(mb->cacheLookup(c.name[0] == 'g' ? 9 : 7, &sm).has_value()) << c.name;
  }
}

TEST_F(BlockFixture, IndexingRefusesRecordsBeyondTheBlock) {
  // Checksums are not verified while indexing: a sequence far beyond the block's last one must
  // not make the slot index grow to it.
  auto mb = Blk(Block(kName, 5, {{5, "", "", "a"}, {uint64_t{1} << 40, "", "", "b"}}), 5, 9);
  std::unique_lock lk(mb->mu);
  EXPECT_EQ(mb->indexCacheBuf(ReadFile(mb->mfn)), errCorruptState);
  EXPECT_LT(mb->cache_->idx.size(), 10u);
}

// A block of sequences 5..9 written on disk and known to the handle.
std::shared_ptr<msgBlock> FiveToNine(BlockFixture& f) {
  std::vector<Rec> recs;
  for (uint64_t s = 5; s <= 9; s++) recs.push_back({s, "", "", "m" + std::to_string(s)});
  auto mb = f.Blk(Block(kName, 5, recs), 5, 9);
  mb->msgs = 5;
  return mb;
}

TEST_F(BlockFixture, FetchScanDirectionAndChecksumOnce) {
  auto mb = FiveToNine(*this);
  StoreMsg sm;
  std::vector<bool> expire;
  for (uint64_t s = 5; s <= 9; s++) expire.push_back(mb->fetchMsg(s, &sm).expireOk);
  EXPECT_EQ(expire, (std::vector<bool>{false, false, false, false, true}));
  expire.clear();
  mb->llseq = 0;
  for (uint64_t s = 9; s >= 5; s--) expire.push_back(mb->fetchMsg(s, &sm).expireOk);
  EXPECT_EQ(expire, (std::vector<bool>{false, false, false, false, true}));
  EXPECT_EQ(mb->cloads, 1u);
  // Every slot was verified once and remembers it; damage after that goes unnoticed until the
  // cache reloads, while an unverified slot is checked.
  for (uint32_t v : mb->cache_->idx) EXPECT_NE(v & cbit, 0u);
  mb->cache_->idx[2] &= ~cbit;
  mb->cache_->buf[mb->cache_->idx[2] + 30] ^= 1;
  auto f = mb->fetchMsg(7, &sm);
  EXPECT_EQ(f.err, errBadMsg);
}

TEST_F(BlockFixture, DeletedAndMissing) {
  auto mb = FiveToNine(*this);
  mb->dmap.Insert(6);
  mb->msgs = 4;
  StoreMsg sm;
  EXPECT_EQ(mb->fetchMsg(6, &sm).err, errDeletedMsg);
  EXPECT_EQ(mb->cache_, nullptr);  // answered without loading
  EXPECT_EQ(mb->fetchMsg(4, &sm).err, ErrStoreMsgNotFound);
  EXPECT_EQ(mb->fetchMsg(10, &sm).err, ErrStoreMsgNotFound);
  std::filesystem::remove(mb->mfn);
  EXPECT_EQ(mb->fetchMsg(5, &sm).err, errNoBlkData);
  EXPECT_EQ(mb->msgs, 0u);
}

TEST_F(BlockFixture, SequenceMismatchDropsOnlyWrittenBytes) {
  auto mb = FiveToNine(*this);
  StoreMsg sm;
  ASSERT_TRUE(mb->fetchMsg(5, &sm).err.ok());
  std::unique_lock lk(mb->mu);
  std::swap(mb->cache_->idx[1], mb->cache_->idx[2]);
  auto r = mb->cacheLookup(6, &sm);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "sequence numbers for cache load did not match, 6 vs 7");
  EXPECT_TRUE(mb->cacheNotLoaded());
  lk.unlock();
  EXPECT_TRUE(mb->fetchMsg(6, &sm).err.ok());  // reloaded
  EXPECT_EQ(mb->cloads, 2u);

  // With bytes still pending on the writing side, nothing is dropped.
  lk.lock();
  mb->mfd = ::open(mb->mfn.c_str(), O_RDWR);
  mb->cache_->buf += "pending";
  std::swap(mb->cache_->idx[1], mb->cache_->idx[2]);
  EXPECT_FALSE(mb->cacheLookup(6, &sm).has_value());
  EXPECT_EQ(mb->bytesPending().size(), 7u);
  mb->cache_->buf.resize(mb->cache_->buf.size() - 7);
  ::close(mb->mfd);
  mb->mfd = -1;
}

TEST_F(BlockFixture, OlderIndexFile) {
  std::vector<Rec> recs;
  for (uint64_t s = 5; s <= 9; s++) recs.push_back({s, "", "", "m"});
  std::string blk = Block(kName, 5, recs);
  auto idxFile = [&](uint64_t msgs) {
    std::string b = {22, 1};
    for (uint64_t v : {msgs, uint64_t(blk.size()), uint64_t(5)}) b.push_back(char(v));
    b.push_back(char(5000 * 2 % 128 | 0x80));
    b.push_back(char(5000 * 2 / 128));
    b.push_back(9);
    b.push_back(char(9000 * 2 % 128 | 0x80));
    b.push_back(char(9000 * 2 / 128));
    b.push_back(0);  // deleted count
    b += blk.substr(blk.size() - 8);
    return b;
  };
  // Consistent: the index stands and no rebuild is needed.
  std::string idxPath = dir + "/msgs/5.idx";
  WriteFile(dir + "/msgs/5.blk", blk);
  WriteFile(idxPath, idxFile(5));
  {
    std::unique_lock lk(fs->mu);
    auto mb = fs->recoverMsgBlock(5);
    ASSERT_TRUE(mb.has_value());
    EXPECT_EQ((*mb)->msgs, 5u);
    EXPECT_EQ((*mb)->firstTs, 5000);
    fs->removeMsgBlockFromList(*mb);
  }
  // Version 2 carries the deleted set as an encoded sequence set.
  {
    std::vector<Rec> gap;
    for (uint64_t s : {5, 6, 8, 9}) gap.push_back({s, "", "", "m"});
    std::string gblk = Block(kName, 5, gap);
    WriteFile(dir + "/msgs/5.blk", gblk);
    avl::SequenceSet del;
    del.Insert(7);
    auto enc = del.Encode({});
    std::string b = {22, 2, 4, char(gblk.size()), 5, 0, 9, 0, 1};
    b += gblk.substr(gblk.size() - 8);
    b.append(enc.begin(), enc.end());
    WriteFile(idxPath, b);
    std::unique_lock lk(fs->mu);
    auto mb = fs->recoverMsgBlock(5);
    ASSERT_TRUE(mb.has_value());
    EXPECT_EQ((*mb)->msgs, 4u);
    EXPECT_EQ(Members((*mb)->dmap), std::vector<uint64_t>{7});
    EXPECT_EQ((*mb)->firstTs, 0);  // from the index file, not from a rescan
    fs->removeMsgBlockFromList(*mb);
    WriteFile(dir + "/msgs/5.blk", blk);
  }
  // Counts that disagree with the range: the file is deleted and the block rebuilt.
  WriteFile(idxPath, idxFile(4));
  {
    std::unique_lock lk(fs->mu);
    auto mb = fs->recoverMsgBlock(5);
    ASSERT_TRUE(mb.has_value());
    EXPECT_EQ((*mb)->msgs, 5u);
    EXPECT_FALSE(std::filesystem::exists(idxPath));
    fs->removeMsgBlockFromList(*mb);
  }
}

}  // namespace
}  // namespace wuzoim::filestore
