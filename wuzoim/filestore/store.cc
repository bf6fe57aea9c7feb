#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <rapidjson/reader.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

#include "platform/sched/scheduler.h"
#include "wuzoim/filestore/filestore.h"
#include "wuzoim/filestore/record.h"

namespace wuzoim::filestore {

using platform::error::Fail;
namespace fsys = std::filesystem;

namespace {

// Reads a whole small file; nullopt when it cannot be read.
std::optional<std::string> readSmallFile(const std::string& path) {
  DiosToken tok;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string hexOf(const std::array<uint8_t, 8>& b) {
  std::string out;
  for (uint8_t c : b) out += fmt::format("{:02x}", c);
  return out;
}

// A file name "<decimal>.<ext>", giving the number.
std::optional<uint32_t> indexOf(std::string_view name, std::string_view ext) {
  if (name.size() <= ext.size() || name.substr(name.size() - ext.size()) != ext)
    return std::nullopt;
  std::string_view num = name.substr(0, name.size() - ext.size());
  if (num.empty() ||
      !std::all_of(num.begin(), num.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
  if (ec != std::errc() || p != num.data() + num.size()) return std::nullopt;
  return v;
}

// The top-level "name" of a "meta.inf" JSON object, when it is readable as one.
std::optional<std::string> storedName(const std::string& json) {
  struct Handler : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Handler> {
    int depth = 0;
    bool nameNext = false;
    std::optional<std::string> name;
    bool Default() {
      nameNext = false;
      return true;
    }
    bool String(const char* str, rapidjson::SizeType len, bool) {
      if (nameNext && depth == 1 && !name) name.emplace(str, len);
      nameNext = false;
      return true;
    }
    bool Key(const char* str, rapidjson::SizeType len, bool) {
      nameNext = depth == 1 && std::string_view(str, len) == "name";
      return true;
    }
    bool StartObject() {
      depth++;
      nameNext = false;
      return true;
    }
    bool EndObject(rapidjson::SizeType) {
      depth--;
      return true;
    }
    bool StartArray() {
      depth++;
      nameNext = false;
      return true;
    }
    bool EndArray(rapidjson::SizeType) {
      depth--;
      return true;
    }
  } h;
  // In place, so that the reader never grows its own stack: Debian's RapidJSON does pointer
  // arithmetic on that stack while it is still null.
  std::string text = json;
  rapidjson::Reader reader;
  rapidjson::InsituStringStream ss(text.data());
  if (reader.Parse<rapidjson::kParseInsituFlag>(ss, h).IsError()) return std::nullopt;
  return h.name;
}

// The stream name a store directory was written for must match before anything is repaired:
// every checksum is keyed by it, so a wrong name makes every block look damaged.
Error checkStoredIdentity(const std::string& dir, const std::string& name) {
  auto inf = readSmallFile(dir + "/meta.inf");
  if (!inf || inf->empty()) return Error();
  if (auto stored = storedName(*inf)) {
    if (*stored != name) {
      return Error::New(
          fmt::format("store directory {} holds stream \"{}\", not \"{}\"", dir, *stored, name));
    }
    return Error();
  }
  auto sum = readSmallFile(dir + "/meta.sum");
  if (!sum) return Error();
  HighwayHash64 h = HashKeyedBy(name);
  h.Write(bytesOf(*inf));
  if (hexOf(h.Sum()) != *sum) {
    return Error::New(
        fmt::format("store directory {} was not written for stream \"{}\"", dir, name));
  }
  return Error();
}

}  // namespace

FileStore::~FileStore() {
  if (claim) claim->Releasing();
  // Background work holds no reference of its own: once the work inside has left, none runs.
  gate->Close();
  if (syncTmr) syncTmr->Stop();
  if (stateTmr) stateTmr->Stop();
  if (ageChk) ageChk->Stop();
  // Appends the store accepted reach their files before it goes, and its files are let go.
  for (auto& mb : blks) {
    std::unique_lock bl(mb->mu);
    if (!mb->closed) (void)mb->flushPendingMsgsLocked();
    mb->dropResourcesLocked();
    mb->closed = true;
  }
}

void FileStore::go(std::function<void()> fn) {
  if (fcfg.go) {
    fcfg.go(std::move(fn));
  } else {
    platform::sched::Scheduler::Default().AfterFunc(std::chrono::seconds(0), std::move(fn));
  }
}

std::function<void()> FileStore::guarded(std::function<void(FileStore&)> fn) {
  return [g = gate, self = this, fn = std::move(fn)] {
    Gate::Pass pass(*g);
    if (pass) fn(*self);
  };
}

void FileStore::goWith(std::function<void(FileStore&)> fn) { go(guarded(std::move(fn))); }

Result<std::shared_ptr<FileStore>> NewFileStoreWithCreated(FileStoreConfig fcfg, StreamConfig cfg,
                                                           Time created, keyGen prf,
                                                           keyGen oldprf) {
  if (cfg.Name.empty()) return Fail("name required");
  if (cfg.Storage != FileStorage) return Fail("FileStore requires file storage type in config");
  if (fcfg.BlockSize == 0) {
    fcfg.BlockSize = dynBlkSize(cfg.Retention, cfg.MaxBytes, prf != nullptr);
  }
  if (fcfg.BlockSize > maxBlockSize) {
    return Fail(fmt::format("filestore max block size is {}", friendlyBytes(maxBlockSize)));
  }
  if (fcfg.CacheExpire.count() == 0) fcfg.CacheExpire = std::chrono::seconds(10);
  if (fcfg.SubjectStateExpire.count() == 0) fcfg.SubjectStateExpire = std::chrono::minutes(2);
  if (fcfg.SyncInterval.count() == 0) fcfg.SyncInterval = std::chrono::minutes(2);

  const std::string& dir = fcfg.StoreDir;
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return Fail("storage directory is not a directory");
    std::error_code ec;
    fsys::create_directories(dir, ec);
    if (ec) return Fail("could not create storage directory - " + ec.message());
    fsys::permissions(dir, fsys::perms::owner_all, fsys::perm_options::replace, ec);
  } else if (!S_ISDIR(st.st_mode)) {
    return Fail("storage directory is not a directory");
  }
  auto claim = DirClaim::Take(dir);
  if (!claim) return Fail(claim.error());
  if (Error err = checkStoredIdentity(dir, cfg.Name)) return Fail(err);

  {
    std::string probe = dir + "/_test_XXXXXX";
    int fd = ::mkstemp(probe.data());
    if (fd < 0) return Fail("storage directory is not writable");
    ::close(fd);
    DiosToken tok;
    ::unlink(probe.c_str());
  }

  auto fs = std::make_shared<FileStore>();
  fs->claim = std::move(*claim);
  fs->fcfg = fcfg;
  fs->cfg = FileStreamInfo{created, cfg};
  fs->prf = prf;
  fs->oldprf = oldprf;
  fs->fip = !fcfg.AsyncFlush;
  fs->srv_ = fcfg.srv;
  if (cfg.AllowMsgTTL) fs->ttls = NewHashWheel();

  for (auto [sub, what] : {std::pair{"/msgs", "message"}, std::pair{"/obs", "consumer"}}) {
    std::error_code ec;
    fsys::create_directories(dir + sub, ec);
    if (ec) {
      return Fail(fmt::format("could not create {} storage directory - {}", what, ec.message()));
    }
    fsys::permissions(dir + sub, fsys::perms::owner_all, fsys::perm_options::replace, ec);
  }
  fs->hh = HashKeyedBy(cfg.Name);
  if (!prf && ::access((dir + "/meta.key").c_str(), F_OK) == 0) return Fail(errNoMainKey);

  // The state file first; whatever it cannot vouch for is rebuilt by scanning the blocks, with
  // the totals it did read as the prior state. Lost data it found stays, and so does the last
  // block it knew, so that a new write block is numbered above it.
  // A purge cut short leaves its old tree behind, which carries the last sequence.
  const auto purgedLast = purgedTreesLast(dir);
  StreamState prior;
  if (fs->recoverFullState(&prior)) {
    std::unique_lock lk(fs->mu);
    fs->state = StreamState{};
    fs->psim.Empty();
    fs->tsl = 0;
    fs->untracked = 0;
    fs->bim.clear();
    fs->blks.clear();
    fs->tombs.clear();
    if (Error err = fs->recoverMsgs()) return Fail(err);
    if (Error err = fs->applyPriorStateLocked(prior)) return Fail(err);
    fs->dirty++;
  }
  {
    std::unique_lock lk(fs->mu);
    if (Error err = fs->keepLastSeqLocked(purgedLast.first, purgedLast.second)) return Fail(err);
  }

  // Whatever happens from here on, the older layout's index files go. On the shared scheduler:
  // opening a thousand stores must not start a thousand threads.
  fs->goWith([](FileStore& self) { self.cleanupOldMeta(); });

  if (cfg.AllowMsgTTL) {
    std::unique_lock lk(fs->mu);
    (void)fs->recoverTTLState();
  }

  uint64_t fseq;
  {
    std::unique_lock lk(fs->mu);
    fs->replaying = true;
    for (const msgId& t : fs->tombs) {
      (void)fs->removeMsgViaLimits(lk, t.seq);
      fs->removeFromLostData(t.seq);
    }
    fs->replaying = false;
    fs->tombs.clear();
    fs->enforceMsgLimit(lk);
    fs->enforceBytesLimit(lk);
    if (cfg.MaxAge.count() != 0) {
      Error err = fs->expireMsgsOnRecover(lk);
      if (err && IsPermission(err)) return Fail(err);
      fs->startAgeChk();
    }
    if (cfg.MaxMsgsPer > 0) fs->enforceMsgPerSubjectLimit(lk, true);
    fseq = fs->state.FirstSeq;
  }
  if (cfg.FirstSeq > 0 && fseq <= cfg.FirstSeq) {
    if (auto r = fs->purge(cfg.FirstSeq); !r) return Fail(r.error());
  }

  std::string inf = dir + "/meta.inf";
  if (::stat(inf.c_str(), &st) != 0 ? errno == ENOENT : st.st_size == 0) {
    if (Error err = fs->writeStreamMeta()) return Fail(err);
  }
  if (prf && ::access((dir + "/meta.key").c_str(), F_OK) != 0) {
    if (Error err = fs->writeStreamMeta()) return Fail(err);
  }
  fs->setSyncTimer();
  fs->flushStreamStateLoop();
  return fs;
}

Error FileStore::applyPriorStateLocked(const StreamState& prior) {
  // Numbering never goes back behind what an earlier state recorded, even when the blocks that
  // held the last records were lost.
  if (!ld) return Error();
  return keepLastSeqLocked(prior.LastSeq, timestampNormalized(prior.LastTime));
}

Error FileStore::keepLastSeqLocked(uint64_t seq, int64_t ts) {
  if (seq <= state.LastSeq) return Error();
  state.LastSeq = seq;
  state.LastTime = fromNanos(ts);
  if (state.Msgs == 0) {
    state.FirstSeq = seq + 1;
    state.FirstTime = Time{};
  }
  auto nb = newMsgBlockForWrite();
  if (!nb) return nb.error();
  return writeTombstone(seq, ts);
}

Error FileStore::writeStreamMeta() {
  std::string inf = fcfg.StoreDir + "/meta.inf";
  struct stat st;
  if (Error err = setupAEK()) return err;
  if (::stat(inf.c_str(), &st) != 0 && errno != ENOENT) return ErrnoError("stat", inf, errno);
  std::string b = EncodeStreamInfo(cfg);
  if (aek) {
    auto sealed = sealWithAEK(bytesOf(b));
    if (!sealed) return sealed.error();
    b = std::move(*sealed);
  }
  if (Error err = writeFileWithOptionalSync(fcfg.SyncAlways, inf, bytesOf(b), 0600)) return err;
  hh.Reset();
  hh.Write(bytesOf(b));
  std::string sum = hexOf(hh.Sum());
  return writeFileWithOptionalSync(fcfg.SyncAlways, fcfg.StoreDir + "/meta.sum", bytesOf(sum),
                                   0600);
}

void FileStore::cleanupOldMeta() {
  std::string dir;
  {
    std::shared_lock lk(mu);
    dir = msgsDir();
  }
  std::vector<std::string> doomed;
  {
    DiosToken tok;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    while (struct dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n.ends_with(".idx") || n.ends_with(".fss")) doomed.emplace_back(n);
    }
    ::closedir(d);
  }
  for (const auto& n : doomed) ::unlink((dir + "/" + n).c_str());
}

Error FileStore::recoverMsgs() {
  std::vector<std::string> names;
  {
    DiosToken tok;
    removePurgedTrees(fcfg.StoreDir);
    DIR* d = ::opendir(msgsDir().c_str());
    if (!d) return errNotReadable;
    errno = 0;
    while (struct dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
    bool failed = errno != 0;
    ::closedir(d);
    if (failed) return errNotReadable;
  }
  std::vector<uint32_t> indexes;
  for (const auto& n : names) {
    if (auto i = indexOf(n, ".blk")) indexes.push_back(*i);
  }
  std::sort(indexes.begin(), indexes.end());
  if (Error err = checkBlocksAreOurs(indexes)) return err;
  for (uint32_t index : indexes) {
    auto mb = recoverMsgBlock(index);
    if (!mb) return mb.error();
    auto& b = *mb;
    if (b->firstSeq.load() == 0) {
      // Nothing usable. A file that still holds bytes (a body that does not decode) is set
      // aside instead of deleted, so that no data is destroyed for good.
      struct stat st;
      if (!b->mfn.empty() && ::stat(b->mfn.c_str(), &st) == 0 && st.st_size > 0) {
        b->dirtyCloseWithRemove(false);
        (void)setAside(b->mfn);
      } else {
        b->dirtyCloseWithRemove(true);
      }
      removeMsgBlockFromList(b);
      lmb = blks.empty() ? nullptr : blks.back();
      continue;
    }
    // A block of tombstones only holds no first message, and stands after the blocks before it:
    // its tombstones may all be for sequences below their last one, and the blocks are looked
    // up by ascending last sequences.
    if (b->msgs == 0 && b->lastSeq.load() < state.LastSeq) {
      b->lastSeq = state.LastSeq;
      b->firstSeq = state.LastSeq + 1;
      b->fileFirst = state.LastSeq + 1;
    }
    if (b->msgs > 0 && (state.FirstSeq == 0 || b->firstSeq.load() < state.FirstSeq)) {
      state.FirstSeq = b->firstSeq.load();
      state.FirstTime = fromNanos(b->firstTs);
    }
    if (b->lastSeq.load() > state.LastSeq) {
      state.LastSeq = b->lastSeq.load();
      state.LastTime = fromNanos(b->lastTs);
    }
    state.Msgs += b->msgs;
    state.Bytes += b->bytes;
  }
  if (state.Msgs == 0 && state.LastSeq > 0) state.FirstSeq = state.LastSeq + 1;
  Error held;
  if (!blks.empty()) {
    lmb = blks.back();
  } else {
    auto nb = newMsgBlockForWrite();
    if (!nb) held = nb.error();
  }
  if (ld) {
    auto copy = blks;
    for (auto& b : copy) {
      std::unique_lock lk(b->mu);
      if (b->msgs == 0 && b->rbytes == 0) (void)removeMsgBlock(b);
    }
  }
  if (held) return held;
  for (const auto& n : names) {
    auto i = indexOf(n, ".key");
    if (n.ends_with(".key") && (!i || !bim.contains(*i))) ::unlink((msgsDir() + "/" + n).c_str());
  }
  return Error();
}

void FileStore::rebuildState(std::optional<LostStreamData> lost) {
  std::unique_lock lk(mu);
  rebuildStateLocked(std::move(lost));
}

void FileStore::rebuildStateLocked(std::optional<LostStreamData> lost) {
  addLostData(std::move(lost));
  state.Msgs = state.Bytes = state.FirstSeq = state.LastSeq = 0;
  for (auto& mb : blks) {
    std::shared_lock lk(mb->mu);
    state.Msgs += mb->msgs;
    state.Bytes += mb->bytes;
    uint64_t fseq = mb->firstSeq.load();
    if (mb->msgs > 0 && (state.FirstSeq == 0 || fseq < state.FirstSeq)) {
      state.FirstSeq = fseq;
      state.FirstTime = Time{} + std::chrono::nanoseconds(mb->firstTs);
    }
    // The largest counts: a block that lost its tail never takes numbering back.
    if (mb->lastSeq.load() >= state.LastSeq) {
      state.LastSeq = mb->lastSeq.load();
      state.LastTime = Time{} + std::chrono::nanoseconds(mb->lastTs);
    }
  }
  if (state.Msgs == 0 && state.LastSeq > 0) state.FirstSeq = state.LastSeq + 1;
}

void FileStore::rebuildStateAsync(std::optional<LostStreamData> lost) {
  // Lost data of blocks that a purge has since removed is no concern of the state after it.
  goWith([gen = purges, lost = std::move(lost)](FileStore& fs) mutable {
    std::unique_lock lk(fs.mu);
    if (fs.purges == gen) fs.rebuildStateLocked(std::move(lost));
  });
}

void FileStore::addLostData(std::optional<LostStreamData> lost) {
  if (!lost) return;
  if (!ld) {
    ld = std::move(lost);
    return;
  }
  bool added = false;
  for (uint64_t s : lost->Msgs) {
    if (std::find(ld->Msgs.begin(), ld->Msgs.end(), s) == ld->Msgs.end()) {
      ld->Msgs.push_back(s);
      added = true;
    }
  }
  if (added) {
    avl::SortSequences(ld->Msgs);
    ld->Bytes += lost->Bytes;
  }
}

void FileStore::removeFromLostData(uint64_t seq) {
  if (!ld) return;
  auto it = std::find(ld->Msgs.begin(), ld->Msgs.end(), seq);
  if (it == ld->Msgs.end()) return;
  ld->Msgs.erase(it);
  if (ld->Msgs.empty()) ld.reset();
}

std::optional<LostStreamData> FileStore::lostData() {
  std::shared_lock lk(mu);
  return ld;
}

int FileStore::numConsumers() {
  std::shared_lock lk(cmu);
  return 0;
}

StreamState FileStore::State() {
  StreamState out;
  {
    std::shared_lock lk(mu);
    out.Msgs = state.Msgs;
    out.Bytes = state.Bytes;
    out.FirstSeq = state.FirstSeq;
    out.FirstTime = state.FirstTime;
    out.LastSeq = state.LastSeq;
    out.LastTime = state.LastTime;
    out.Consumers = numConsumers();
    out.NumSubjects = static_cast<int>(psim.Size());
    // Sequences start at 1: a store that never held a record has nothing missing.
    uint64_t first = std::max<uint64_t>(out.FirstSeq, 1);
    int64_t D =
        out.LastSeq >= first ? static_cast<int64_t>((out.LastSeq - first + 1) - out.Msgs) : 0;
    if (D > 0) {
      out.Deleted.reserve(static_cast<size_t>(std::min<int64_t>(D, 1 << 20)));
      // Each sequence at most once: what no block covers, and each block's deleted set within
      // its own range, past what earlier blocks covered.
      uint64_t cur = first;
      for (auto& mb : blks) {
        std::unique_lock bl(mb->mu);
        uint64_t f = mb->firstSeq.load(), l = mb->lastSeq.load();
        for (uint64_t q = cur; q < f && q <= out.LastSeq; q++) out.Deleted.push_back(q);
        const uint64_t from = std::max(cur, f);
        mb->dmap.Range([&](uint64_t s) {
          if (s > l) return false;
          if (s >= from) out.Deleted.push_back(s);
          return true;
        });
        if (l >= cur) cur = l + 1;
      }
      for (uint64_t q = cur; q <= out.LastSeq; q++) out.Deleted.push_back(q);
    }
  }
  out.Lost = lostData();
  if (!out.Deleted.empty()) {
    avl::SortSequences(out.Deleted);
    out.NumDeleted = static_cast<int>(out.Deleted.size());
  }
  return out;
}

void FileStore::FastState(StreamState* st) {
  std::shared_lock lk(mu);
  st->Msgs = state.Msgs;
  st->Bytes = state.Bytes;
  st->FirstSeq = state.FirstSeq;
  st->FirstTime = state.FirstTime;
  st->LastSeq = state.LastSeq;
  st->LastTime = state.LastTime;
  st->Consumers = 0;
}

std::shared_ptr<msgBlock> FileStore::selectMsgBlockWithIndex(uint64_t seq, int* index) {
  if (index) *index = -1;
  if (seq < state.FirstSeq || seq > state.LastSeq || state.Msgs == 0) return nullptr;
  const int n = static_cast<int>(blks.size());
  if (n <= 32) {
    for (int i = 0; i < n; i++) {
      if (blks[i]->lastSeq.load() >= seq) {
        if (index) *index = i;
        return blks[i];
      }
    }
    return nullptr;
  }
  int low = 0, high = n - 1;
  while (low <= high) {
    int mid = (low + high) / 2;
    auto& mb = blks[mid];
    if (seq > mb->lastSeq.load()) {
      low = mid + 1;
    } else if (seq < mb->firstSeq.load()) {
      if (mid == 0 || seq > blks[mid - 1]->lastSeq.load()) {
        if (index) *index = mid;
        return mb;
      }
      high = mid - 1;
    } else {
      if (index) *index = mid;
      return mb;
    }
  }
  return nullptr;
}

Result<StoreMsg*> FileStore::msgForSeq(uint64_t seq, StoreMsg* sm) {
  std::shared_ptr<msgBlock> mb;
  uint64_t lastSeq;
  {
    std::shared_lock lk(mu);
    if (closed) return Fail(ErrStoreClosed);
    if (seq == 0) seq = state.FirstSeq;
    mb = selectMsgBlockWithIndex(seq, nullptr);
    lastSeq = state.LastSeq;
  }
  if (!mb) return Fail(seq > lastSeq ? ErrStoreEOF : ErrStoreMsgNotFound);
  auto f = mb->fetchMsg(seq, sm);
  if (f.err) return Fail(f.err);
  if (f.expireOk) mb->tryForceExpireCache();
  return f.sm;
}

void FileStore::setSyncTimer() {
  auto half = fcfg.SyncInterval / 2;
  std::mt19937_64 rng(std::random_device{}());
  Duration first =
      half + Duration(half.count() > 0
                          ? static_cast<int64_t>(rng() % static_cast<uint64_t>(half.count()))
                          : 0);
  auto run = guarded([](FileStore& fs) {
    fs.syncBlocks();
    if (fs.syncTmr) fs.syncTmr->Reset(fs.fcfg.SyncInterval);
  });
  syncTmr = fcfg.after ? fcfg.after(first, run) : AfterFunc(first, run);
}

}  // namespace wuzoim::filestore
