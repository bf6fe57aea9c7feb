#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "wuzoim/filestore/filestore.h"
#include "wuzoim/filestore/record.h"
#include "wuzoim/filestore/ttl.h"
#include "wuzoim/filestore/util.h"
#include "wuzoim/filestore/varint.h"

namespace wuzoim::filestore {

uint64_t fileStoreMsgSize(std::string_view subj, std::span<const uint8_t> hdr,
                          std::span<const uint8_t> msg) {
  uint64_t rl = subj.size() + msg.size() + emptyRecordLen;
  if (!hdr.empty()) rl += hdr.size() + 4;
  return rl;
}

std::shared_ptr<msgBlock> FileStore::initMsgBlock(uint32_t index) {
  auto mb = std::make_shared<msgBlock>();
  mb->fs = this;
  mb->index = index;
  mb->cexp = fcfg.CacheExpire;
  mb->fexp = fcfg.SubjectStateExpire;
  mb->syncAlways = fcfg.SyncAlways;
  mb->noTrack = noTrackSubjects();
  mb->mfn = fmt::format("{}/{}.blk", msgsDir(), index);
  mb->hh = HashKeyedBy(fmt::format("{}-{}", cfg.cfg.Name, index));
  // Removing an encrypted block also removes its key file, keys loaded or not.
  if (prf) mb->kfn = fmt::format("{}/{}.key", msgsDir(), index);
  return mb;
}

bool FileStore::noTrackSubjects() const {
  // Every caller holds the store lock, so psim is read consistently.
  const StreamConfig& c = cfg.cfg;
  return psim.Size() == 0 && c.Subjects.empty() && !c.Mirror && c.Sources.empty();
}

Result<StoreMsg*> msgBlock::msgFromBuf(std::span<const uint8_t> buf, StoreMsg* sm,
                                       HighwayHash64* hasher) {
  RecordShape s;
  if (buf.size() < emptyRecordLen || !readShape(buf, s)) return platform::error::Fail(errBadMsg);
  uint64_t hl = 0;
  if (s.hasHdr) {
    hl = le32(buf.data() + 22 + s.slen);
    if (hl > s.rl - 34 - s.slen) return platform::error::Fail(errBadMsg);
    // The length word is outside the checksum: a damaged one would split headers and payload in
    // the wrong place, so the headers must still read as a whole header block ("X/1.0\r\n",
    // fields, a blank line).
    std::string_view h(reinterpret_cast<const char*>(buf.data() + s.dataOff), hl);
    size_t eol = h.find("\r\n");
    if (eol == std::string_view::npos || h.substr(0, eol).find('/') == std::string_view::npos ||
        !h.ends_with("\r\n\r\n")) {
      return platform::error::Fail(errBadMsg);
    }
  }
  if (hasher) {
    uint64_t want = le64(buf.data() + s.rl - 8);
    if (recordChecksum(*hasher, buf, s) != want) return platform::error::Fail(errBadMsg);
  }
  if (!sm) sm = new StoreMsg();
  sm->clear();
  auto data = buf.subspan(s.dataOff, s.rl - 8 - s.dataOff);
  sm->buf.assign(reinterpret_cast<const char*>(data.data()), data.size());
  auto all = bytesOf(sm->buf);
  sm->hdr = all.first(hl);
  sm->Msg = all.subspan(hl);
  sm->Seq = (s.seqWord & ebit) ? 0 : s.seqWord;
  sm->ts = s.ts;
  if (s.slen > 0) sm->Subj.assign(reinterpret_cast<const char*>(buf.data() + 22), s.slen);
  return sm;
}

LostStreamData msgBlock::lostFromTo(uint64_t from, uint64_t to, uint64_t lostBytes) const {
  LostStreamData ld;
  ld.Bytes = lostBytes;
  for (uint64_t q = from; q != 0 && q <= to; q++) {
    if (!dmap.Exists(q)) ld.Msgs.push_back(q);
  }
  return ld;
}

void msgBlock::truncateAt(uint64_t i) {
  settleFlightLocked();
  // A file whose very first record is damaged is never cut to nothing: it is set aside, so a
  // store opened with the wrong key material or a stray file loses no data for good.
  if (i == 0) {
    struct stat st;
    if (::stat(mfn.c_str(), &st) == 0 && st.st_size > 0) {
      if (mfd >= 0) {
        ::close(mfd);
        mfd = -1;
      }
      std::string bad = freeBadName(mfn);
      if (!kfn.empty()) (void)::link(kfn.c_str(), (bad + ".key").c_str());
      (void)renameSynced(mfn, bad);
      return;
    }
  }
  DiosToken tok;
  int fd = mfd;
  if (fd < 0) fd = ::open(mfn.c_str(), O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (::ftruncate(fd, static_cast<off_t>(i)) == 0) ::fsync(fd);
  if (fd != mfd) ::close(fd);
}

void msgBlock::addToWheel(std::span<const uint8_t> rec, const RecordShape& s, uint64_t seq) {
  // The wheel is only replaced while the store opens, before any other task runs, so reading
  // the store's handle under the block lock alone is safe; the wheel serialises the Add itself.
  HashWheel* wheel = fs ? fs->ttls.get() : nullptr;
  if (!wheel || !s.hasHdr) return;
  uint64_t hl = le32(rec.data() + 22 + s.slen);
  if (hl == 0 || hl > s.rl - 34 - s.slen) return;
  auto ttl = getMessageTTL(rec.subspan(s.dataOff, hl));
  if (!ttl || *ttl <= 0) return;
  (void)wheel->Add(seq, s.ts + *ttl * 1'000'000'000);
  ttls++;
}

LoadResult msgBlock::rebuildStateLocked() {
  settleFlightLocked();
  LoadResult res;
  uint64_t S = lastSeq.load();
  const uint64_t F0 = firstSeq.load();
  clearCacheAndOffset();
  auto loaded = loadBlock(Buffer());
  if (!loaded || loaded->empty()) {
    if (msgs > 0) res.ld = lostFromTo(firstSeq.load(), lastSeq.load(), bytes);
    msgs = bytes = rbytes = 0;
    fss.reset();
    dmap.Empty();
    firstSeq = lastSeq.load() + 1;
    fileFirst = firstSeq.load();
    if (!loaded) res.err = loaded.error();
    if (loaded) recycleMsgBlockBuf(std::move(*loaded));
    return res;
  }
  const uint64_t fileSize = loaded->size();
  msgs = bytes = rbytes = 0;
  fss.reset();
  lastSeq = 0;
  lastTs = 0;
  bool firstNeedsSet = true;
  if (Error err = decryptLoaded(*loaded)) {
    recycleMsgBlockBuf(std::move(*loaded));
    res.err = err;
    return res;
  }
  auto plain = decompressBlock(std::move(*loaded));
  if (!plain) {
    // Nothing of it can be read: the whole file is set aside and everything it held is lost.
    truncateAt(0);
    res.ld = lostFromTo(F0, S, fileSize);
    if (res.ld->Msgs.empty() && res.ld->Bytes == 0) res.ld.reset();
    dmap.Empty();
    if (S > 0) {
      firstSeq = S + 1;
      lastSeq = S;
    }
    fileFirst = firstSeq.load();
    res.err = plain.error();
    return res;
  }
  Buffer buf = std::move(*plain);
  rbytes = buf.size();
  auto all = bytesOf(buf);
  const uint64_t L = buf.size();
  uint64_t prev = 0;
  bool haveTomb = false;
  msgId maxTomb;
  // The lowest record the file holds, removed or not.
  uint64_t lowest = 0;

  // Damaged runs of the content, [from, to), and the sequences found missing around them.
  std::vector<std::pair<uint64_t, uint64_t>> gaps;
  bool gapBeforeNext = false;
  std::vector<uint64_t> lost;
  auto verifies = [&](uint64_t at, RecordShape& s) {
    return at + msgHdrSize <= L && readShape(all.subspan(at), s) &&
           recordChecksum(hh, all.subspan(at, s.rl), s) == le64(all.data() + at + s.rl - 8);
  };

  for (uint64_t i = 0; i < L;) {
    RecordShape s;
    if (!verifies(i, s)) {
      if (i + msgHdrSize > L && gaps.empty()) {
        // A torn last write: only the partial header goes.
        gaps.push_back({i, L});
        break;
      }
      res.err = errBadMsg;
      // Resume at the next offset where a whole record verifies under this stream's key; only
      // the bytes in between are lost.
      uint64_t j = i + 1;
      RecordShape t;
      while (j < L && !verifies(j, t)) ++j;
      gaps.push_back({i, j});
      gapBeforeNext = true;
      i = j;
      continue;
    }
    auto rec = all.subspan(i, s.rl);
    std::memcpy(lchk.data(), rec.data() + s.rl - 8, 8);
    uint64_t raw = s.seqWord;
    uint64_t seq = raw & ~(tbit | ebit);
    i += s.rl;
    if (raw & tbit) {
      res.tombs.push_back({seq, s.ts});
      if (!haveTomb || seq > maxTomb.seq) {
        maxTomb = {seq, s.ts};
        haveTomb = true;
      }
      continue;
    }
    // Records follow each other in ascending order: the first is the lowest.
    if (lowest == 0 && seq != 0 && (raw & ebit) == 0) lowest = seq;
    if (gapBeforeNext && seq != 0 && !(raw & ebit)) {
      // The sequences the damaged bytes held: after the last one kept, before this one. Without
      // a known first sequence, damage before the first record kept names no sequence.
      uint64_t from = prev == 0 && F0 == 0 ? seq : std::max<uint64_t>({prev + 1, F0, 1});
      for (uint64_t q = from; q < seq; q++) {
        if (!dmap.Exists(q)) lost.push_back(q);
      }
      gapBeforeNext = false;
    }
    uint64_t F = firstSeq.load();
    if (seq == 0 || (raw & ebit) || seq < F) {
      if (seq >= F) {
        lastSeq = seq;
        lastTs = s.ts;
        if (msgs == 0) {
          firstSeq = seq + 1;
          firstTs = 0;
        } else if (seq != 0) {
          dmap.Insert(seq);
        }
      }
      continue;
    }
    if (firstNeedsSet) {
      firstSeq = seq;
      firstTs = s.ts;
      firstNeedsSet = false;
    }
    if (!dmap.Exists(seq)) {
      msgs++;
      bytes += s.rl;
      addToWheel(rec, s, seq);
    }
    if (prev > 0 && seq > prev + 1) {
      for (uint64_t q = prev + 1; q < seq; q++) dmap.Insert(q);
    }
    prev = seq;
    lastSeq = seq;
    lastTs = s.ts;
  }

  if (!gaps.empty()) {
    uint64_t lostBytes = 0;
    std::string kept;
    uint64_t at = 0;
    for (auto [from, to] : gaps) {
      kept.append(buf, at, from - at);
      lostBytes += to - from;
      at = to;
    }
    kept.append(buf, at, L - at);
    if (gapBeforeNext || gaps.back().second == L) {
      // Damage up to the end: every sequence after the last one kept is gone.
      uint64_t from = std::max(lastSeq.load() + 1, std::max<uint64_t>(F0, 1));
      for (uint64_t q = from; q != 0 && q <= S; q++) {
        if (!dmap.Exists(q)) lost.push_back(q);
      }
    }
    std::sort(lost.begin(), lost.end());
    lost.erase(std::unique(lost.begin(), lost.end()), lost.end());
    if (kept.empty()) {
      truncateAt(0);
    } else {
      // The original is kept beside the block before anything is cut or rewritten.
      if (mfd >= 0) {
        ::close(mfd);
        mfd = -1;
      }
      std::string bad = freeBadName(mfn);
      std::string tmp = mfn + ".tmp";
      if (bek) {
        // Ciphertext is never cut at an offset of the plain content: the intact records are
        // written again whole under fresh keys, and the original keeps its key file beside it.
        if (::link(mfn.c_str(), bad.c_str()) == 0) {
          if (!kfn.empty()) (void)::link(kfn.c_str(), (bad + ".key").c_str());
          (void)rewriteEncryptedLocked(bytesOf(kept));
        }
      } else if (::link(mfn.c_str(), bad.c_str()) == 0 &&
                 writeFileWithSync(tmp, bytesOf(kept), 0600).ok()) {
        (void)renameSynced(tmp, mfn);
      }
    }
    rbytes = kept.size();
    if (!lost.empty() || lostBytes != 0) res.ld = LostStreamData{std::move(lost), lostBytes};
    if (msgs == 0 && S > 0 && lastSeq.load() < S && firstNeedsSet) {
      firstSeq = S + 1;
      lastSeq = S;
    }
  }
  if (msgs == 0) {
    // A block of tombstones only accounts for the largest of them: it may be what keeps the
    // store's last sequence, which a sequence handed out again would contradict.
    uint64_t last = firstSeq.load() > 0 ? firstSeq.load() - 1 : 0;
    if (haveTomb && maxTomb.seq > last) {
      last = maxTomb.seq;
      lastTs = maxTomb.ts;
    }
    if (last > 0 || firstSeq.load() > 0) {
      lastSeq = last;
      firstSeq = last + 1;
      firstTs = 0;
    }
  }
  fileFirst = lowest != 0 ? lowest : firstSeq.load();
  pruneDmapLocked();
  recycleMsgBlockBuf(std::move(buf));
  return res;
}

void msgBlock::pruneDmapLocked() {
  const uint64_t f = firstSeq.load(), l = lastSeq.load();
  std::vector<uint64_t> outside;
  dmap.Range([&](uint64_t s) {
    if (s < f || s > l) outside.push_back(s);
    return true;
  });
  for (uint64_t s : outside) dmap.Delete(s);
}

LoadResult msgBlock::rebuildState() {
  std::unique_lock lk(mu);
  return rebuildStateLocked();
}

std::optional<std::array<uint8_t, 8>> msgBlock::lastChecksum() {
  auto fd = openBlock();
  if (!fd) return std::nullopt;
  std::array<uint8_t, 8> out{};
  struct stat st;
  if (::fstat(*fd, &st) == 0) {
    rbytes = static_cast<uint64_t>(st.st_size);
    if (st.st_size < 8) {
      ::close(*fd);
      return out;
    }
  }
  ::close(*fd);
  if (fs->prf && (!aek || !bek) && fs->loadEncryptionForMsgBlock(*this)) return std::nullopt;
  if (bek) return decryptedLastChecksum();
  fd = openBlock();
  if (!fd) return std::nullopt;
  if (::fstat(*fd, &st) == 0 && st.st_size >= 8) {
    if (::pread(*fd, out.data(), 8, st.st_size - 8) != 8) out = {};
  }
  ::close(*fd);
  return out;
}

std::optional<std::array<uint8_t, 8>> msgBlock::decryptedLastChecksum() {
  std::array<uint8_t, 8> out{};
  auto loaded = loadBlock(Buffer());
  if (!loaded) return std::nullopt;
  if (loaded->size() >= 8) {
    if (decryptLoaded(*loaded)) {
      recycleMsgBlockBuf(std::move(*loaded));
      return std::nullopt;
    }
    std::memcpy(out.data(), loaded->data() + loaded->size() - 8, 8);
  }
  recycleMsgBlockBuf(std::move(*loaded));
  return out;
}

void msgBlock::ensureLastChecksumLoaded() {
  if (lchk == std::array<uint8_t, 8>{}) {
    if (auto c = lastChecksum()) lchk = *c;
  }
}

Error msgBlock::readIndexInfo() {
  std::string ifn = fmt::format("{}/{}.idx", fs->msgsDir(), index);
  std::string data;
  {
    DiosToken tok;
    int fd = ::open(ifn.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return ErrnoError("open", ifn, errno);
    char chunk[65536];
    for (;;) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int e = errno;
        ::close(fd);
        return ErrnoError("read", ifn, e);
      }
      if (n == 0) break;
      data.append(chunk, static_cast<size_t>(n));
    }
    ::close(fd);
  }
  if (liwsz == 0) liwsz = static_cast<int64_t>(data.size());
  if (aek) {
    auto opened = aek->Open(nonce, bytesOf(data));
    if (!opened) return opened.error();
    data = std::move(*opened);
  }
  auto drop = [&](const char* why) {
    std::error_code ec;
    std::filesystem::remove(ifn, ec);
    return Error::New(why);
  };
  auto b = bytesOf(data);
  if (b.size() < 2 || b[0] != 22 || (b[1] != 1 && b[1] != 2)) return drop("bad index file");
  uint8_t ver = b[1];
  size_t pos = 2;
  bool bad = false;
  auto u = [&]() -> uint64_t {
    if (bad) return 0;
    auto r = Uvarint(b.subspan(pos));
    if (r.n <= 0) {
      bad = true;
      return 0;
    }
    pos += static_cast<size_t>(r.n);
    return r.value & ~ebit;
  };
  auto v = [&]() -> int64_t {
    if (bad) return 0;
    auto r = Varint(b.subspan(pos));
    if (r.n <= 0) {
      bad = true;
      return 0;
    }
    pos += static_cast<size_t>(r.n);
    return r.value;
  };
  uint64_t nmsgs = u();
  uint64_t nbytes = u();
  uint64_t fseq = u();
  int64_t fts = v();
  uint64_t lseq = u();
  int64_t lts = v();
  uint64_t dcount = u();
  if (bad || b.size() - pos < 8) return drop("short index file");
  if (nmsgs != (lseq - fseq + 1) - dcount) return drop("accounting inconsistent");
  msgs = nmsgs;
  bytes = nbytes;
  firstSeq = fseq;
  firstTs = fts;
  lastSeq = lseq;
  lastTs = lts;
  std::memcpy(lchk.data(), b.data() + pos, 8);
  pos += 8;
  if (dcount > 0) {
    if (ver == 2) {
      auto d = avl::SequenceSet::Decode(b.subspan(pos));
      if (!d) return Error::WithCause("could not decode avl dmap: " + d.error().Text(), d.error());
      dmap = std::move(d->set);
    } else {
      for (uint64_t k = 0; k < dcount && pos < b.size(); k++) {
        auto r = Uvarint(b.subspan(pos));
        if (r.n <= 0 || r.value == 0) break;
        pos += static_cast<size_t>(r.n);
        dmap.Insert(fseq + r.value);
      }
    }
  }
  return Error();
}

Duration msgBlock::sinceLastActivity() const {
  if (closed) return Duration(0);
  int64_t last = std::max({lwts, llts, lrts, lsts});
  return Duration(fs->now() - last);
}

Duration msgBlock::sinceLastWriteActivity() const {
  if (closed) return Duration(0);
  return Duration(fs->now() - std::max(lwts, lrts));
}

Result<std::shared_ptr<msgBlock>> FileStore::recoverMsgBlock(uint32_t index) {
  auto mb = initMsgBlock(index);
  auto fd = mb->openBlock();
  if (!fd) return platform::error::Fail(fd.error());
  struct stat st;
  if (::fstat(*fd, &st) != 0) {
    int e = errno;
    ::close(*fd);
    return platform::error::Fail(ErrnoError("stat", mb->mfn, e));
  }
  mb->rbytes = static_cast<uint64_t>(st.st_size);
  if (prf) {
    // An encrypted block whose keys cannot be loaded is never scanned as plain.
    ::close(*fd);
    std::unique_lock lk(mb->mu);
    if (Error err = loadEncryptionForMsgBlock(*mb)) return platform::error::Fail(err);
    fd = mb->openBlock();
    if (!fd) return platform::error::Fail(fd.error());
    if (::fstat(*fd, &st) == 0) mb->rbytes = static_cast<uint64_t>(st.st_size);
  }
  std::array<uint8_t, 8> fileLchk{};
  if (mb->rbytes >= 8 && mb->bek) {
    std::unique_lock lk(mb->mu);
    auto c = mb->decryptedLastChecksum();
    if (c) fileLchk = *c;
  } else if (mb->rbytes >= 8) {
    if (::pread(*fd, fileLchk.data(), 8, st.st_size - 8) != 8) fileLchk = {};
  }
  ::close(*fd);
  Error ierr = mb->readIndexInfo();
  bool indexStands = ierr.ok() && ((mb->rbytes == 0 && mb->msgs == 0) || mb->lchk == fileLchk);
  if (!indexStands) {
    auto r = mb->rebuildState();
    if (r.err && !platform::error::Is(r.err, errNoBlkData)) {
      spdlog::warn("filestore {}: rebuilding {}: {}", fcfg.StoreDir, mb->mfn, r.err.Text());
    }
    addLostData(std::move(r.ld));
    tombs.insert(tombs.end(), r.tombs.begin(), r.tombs.end());
  }
  if (mb->msgs > 0 && !mb->noTrack) {
    populateGlobalPerSubjectInfo(*mb);
    std::unique_lock lk(mb->mu);
    mb->tryForceExpireCacheLocked();
  } else {
    untracked += mb->msgs;
  }
  if (!indexStands) mb->closeFDs();
  addMsgBlock(mb);
  return mb;
}

Error FileStore::checkBlocksAreOurs(const std::vector<uint32_t>& indexes) {
  bool anyBytes = false;
  for (uint32_t index : indexes) {
    auto mb = initMsgBlock(index);
    auto loaded = mb->loadBlock(Buffer());
    if (!loaded || loaded->empty()) continue;
    if (prf) {
      // Read only: nothing is settled here. The block reads under its key file, or under a
      // pending one a crash left, or as plain when it has neither.
      std::vector<std::string> keys;
      for (const char* ext : {".key", ".key.new"}) {
        std::ifstream kin(fmt::format("{}/{}{}", msgsDir(), index, ext), std::ios::binary);
        if (kin)
          keys.emplace_back(std::istreambuf_iterator<char>(kin), std::istreambuf_iterator<char>());
      }
      if (!keys.empty()) {
        bool any = false, ours = false;
        for (const auto& key : keys) {
          for (StoreCipher sc : {fcfg.Cipher, fcfg.Cipher == ChaCha ? AES : ChaCha}) {
            auto p = mb->plainUnder(sc, bytesOf(key), *loaded);
            if (!p) continue;
            any = true;
            ours = ours || mb->firstRecordVerifies(std::move(*p));
          }
        }
        recycleMsgBlockBuf(std::move(*loaded));
        if (ours) return Error();
        anyBytes = anyBytes || any;
        continue;
      }
    }
    anyBytes = true;
    auto plain = decompressBlock(std::move(*loaded));
    if (!plain) continue;
    auto all = bytesOf(*plain);
    RecordShape s;
    bool ours = all.size() >= msgHdrSize && readShape(all, s) &&
                recordChecksum(mb->hh, all.subspan(0, s.rl), s) == le64(all.data() + s.rl - 8);
    recycleMsgBlockBuf(std::move(*plain));
    if (ours) return Error();
  }
  if (!anyBytes) return Error();
  return Error::New(fmt::format(
      "store directory {}: no block verifies as stream \"{}\" (written for another stream?)",
      fcfg.StoreDir, cfg.cfg.Name));
}

void FileStore::addMsgBlock(const std::shared_ptr<msgBlock>& mb) {
  blks.push_back(mb);
  lmb = mb;
  bim[mb->index] = mb;
}

}  // namespace wuzoim::filestore
