#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/crypto/cipher.h"
#include "wuzoim/filestore/avl/seqset.h"
#include "wuzoim/filestore/compression.h"
#include "wuzoim/filestore/dirclaim.h"
#include "wuzoim/filestore/errors.h"
#include "wuzoim/filestore/gate.h"
#include "wuzoim/filestore/hash.h"
#include "wuzoim/filestore/pool.h"
#include "wuzoim/filestore/stree/stree.h"
#include "wuzoim/filestore/subject.h"
#include "wuzoim/filestore/thw.h"
#include "wuzoim/filestore/timer.h"
#include "wuzoim/filestore/util.h"

namespace wuzoim::filestore {

using Duration = std::chrono::nanoseconds;

enum StoreCipher : int { ChaCha = 0, AES = 1, NoCipher = 2 };

enum RetentionPolicy : int { LimitsPolicy = 0, InterestPolicy = 1, WorkQueuePolicy = 2 };
enum DiscardPolicy : int { DiscardOld = 0, DiscardNew = 1 };
enum StorageType : int { FileStorage = 22, MemoryStorage = 33, AnyStorage = 44 };

struct FileStoreConfig {
  std::string StoreDir;
  uint64_t BlockSize = 0;
  Duration CacheExpire{0};
  Duration SubjectStateExpire{0};
  Duration SyncInterval{0};
  bool SyncAlways = false;
  bool AsyncFlush = false;
  StoreCipher Cipher = ChaCha;
  StoreCompression Compression = NoCompression;
  const void* srv = nullptr;
  // Seams for tests: the clock (Unix nanoseconds) and the flush task's sleep, the real ones
  // when empty; hook is called at named points of compaction ("compact.new", "compact.renamed"),
  // of the flush task ("flush.write", without the block lock), of a purge ("purge.moving" and
  // "purge.moved", around the move of the old tree, with no block lock) and of a recompression
  // ("recompress.disk", before each of its file operations).
  std::function<int64_t()> now;
  std::function<void(Duration)> sleep;
  std::function<void(std::string_view)> hook;
  // Arms the periodic sync pass's timer; the shared scheduler's when empty.
  std::function<std::shared_ptr<Timer>(Duration, std::function<void()>)> after;
  // Starts one-shot background work (repairs, recompressions, the removal of a purged tree); on
  // the shared scheduler when empty.
  std::function<void(std::function<void()>)> go;
};

struct StreamSource {
  std::string Name;
  uint64_t OptStartSeq = 0;
  std::optional<Time> OptStartTime;
  std::string FilterSubject;
};

struct StreamConfig {
  std::string Name;
  std::string Description;
  std::vector<std::string> Subjects;
  RetentionPolicy Retention = LimitsPolicy;
  int MaxConsumers = 0;
  int64_t MaxMsgs = 0;
  int64_t MaxBytes = 0;
  Duration MaxAge{0};
  int64_t MaxMsgsPer = 0;
  int32_t MaxMsgSize = 0;
  DiscardPolicy Discard = DiscardOld;
  StorageType Storage = FileStorage;
  int Replicas = 0;
  bool NoAck = false;
  std::string Template;
  Duration Duplicates{0};
  std::optional<StreamSource> Mirror;
  std::vector<StreamSource> Sources;
  uint64_t FirstSeq = 0;
  bool AllowDirect = false;
  bool MirrorDirect = false;
  bool DiscardNewPer = false;
  bool Sealed = false;
  bool DenyDelete = false;
  bool DenyPurge = false;
  bool AllowRollup = false;
  bool AllowMsgTTL = false;
  Duration SubjectDeleteMarkerTTL{0};
  std::map<std::string, std::string> Metadata;
};

struct FileStreamInfo {
  Time Created;
  StreamConfig cfg;
};

// The JSON form kept in "meta.inf".
std::string EncodeStreamInfo(const FileStreamInfo& fi);
// RFC 3339 with up to nine fraction digits, trailing zeros dropped, in the local zone.
std::string FormatTimeRFC3339Local(Time t);

using keyGen = std::function<Result<std::vector<uint8_t>>(std::span<const uint8_t> context)>;

// Fresh key material of a stream or block, and the key file that keeps it.
struct EncryptionKeys {
  std::unique_ptr<platform::crypto::Aead> aek;
  std::unique_ptr<platform::crypto::StreamCipher> bek;
  std::vector<uint8_t> seed, nonce;
  std::string keyFile;
};

// The authenticated cipher of sc keyed with seed; errUnknownCipher for no cipher of ours.
Result<std::unique_ptr<platform::crypto::Aead>> genEncryptionKey(StoreCipher sc,
                                                                 std::span<const uint8_t> seed);
// The block stream cipher of sc, starting at the first byte of the block file.
Result<std::unique_ptr<platform::crypto::StreamCipher>> genBlockEncryptionKey(
    StoreCipher sc, std::span<const uint8_t> seed, std::span<const uint8_t> nonce);

struct LostStreamData {
  std::vector<uint64_t> Msgs;
  uint64_t Bytes = 0;
};

struct StreamState {
  uint64_t Msgs = 0;
  uint64_t Bytes = 0;
  uint64_t FirstSeq = 0;
  Time FirstTime{};
  uint64_t LastSeq = 0;
  Time LastTime{};
  int NumSubjects = 0;
  std::map<std::string, uint64_t> Subjects;
  int NumDeleted = 0;
  std::vector<uint64_t> Deleted;
  std::optional<LostStreamData> Lost;
  int Consumers = 0;
};

// One loaded record. The caller keeps one and passes it to every load: each load clears it and
// refills buf, so hdr and Msg of an earlier load are overwritten.
struct StoreMsg {
  std::string Subj;
  std::span<const uint8_t> hdr;
  std::span<const uint8_t> Msg;
  std::string buf;
  uint64_t Seq = 0;
  int64_t ts = 0;

  void clear() {
    Subj.clear();
    hdr = {};
    Msg = {};
    buf.clear();
    Seq = 0;
    ts = 0;
  }
};

// Record layout constants.
constexpr size_t msgHdrSize = 22;
constexpr size_t checksumSize = 8;
constexpr size_t recordHashSize = 8;
constexpr uint64_t emptyRecordLen = msgHdrSize + checksumSize;
constexpr uint32_t hbit = 0x80000000u;
constexpr uint64_t tbit = uint64_t{1} << 62;
constexpr uint64_t ebit = uint64_t{1} << 63;
constexpr uint64_t rlBadThresh = 32 * 1024 * 1024;
constexpr uint32_t cbit = 0x80000000u;
constexpr uint32_t dbit = 0x40000000u;

// Length of the record written for these parts.
uint64_t fileStoreMsgSize(std::string_view subj, std::span<const uint8_t> hdr,
                          std::span<const uint8_t> msg);

class FileStore;

// Per-subject state of one block.
struct SimpleState {
  uint64_t Msgs = 0;
  uint64_t First = 0;
  uint64_t Last = 0;
  // First or Last may name a removed message and is recomputed before use.
  bool firstNeedsUpdate = false;
  bool lastNeedsUpdate = false;
};

// Per-subject state of the whole store: the count and the range of blocks to look in.
struct psi {
  uint64_t total = 0;
  uint32_t fblk = 0;
  uint32_t lblk = 0;
};

void DumpValue(std::string& out, const SimpleState& v);
// Counts one more live message of subj at seq; messages come in ascending order.
void addToFss(stree::SubjectTree<SimpleState>& fss, std::string_view subj, uint64_t seq);
void DumpValue(std::string& out, const psi& v);

struct msgId {
  uint64_t seq = 0;
  int64_t ts = 0;
};

struct cache {
  Buffer buf;
  int64_t off = 0;
  int64_t wp = 0;
  std::vector<uint32_t> idx;
  uint32_t lrl = 0;
  uint64_t fseq = 0;
  bool nra = false;
};

struct RecordShape;

struct LoadResult {
  std::optional<LostStreamData> ld;
  std::vector<msgId> tombs;
  Error err;
};

// One block file and its in-memory state. Every field but the atomic first and last sequences
// is guarded by mu, taken after the store lock when both are held.
class msgBlock : public std::enable_shared_from_this<msgBlock> {
 public:
  // first and last, with atomic sequences for readers that do not take mu.
  std::atomic<uint64_t> firstSeq{0};
  int64_t firstTs = 0;
  std::atomic<uint64_t> lastSeq{0};
  int64_t lastTs = 0;

  std::shared_mutex mu;
  FileStore* fs = nullptr;
  std::string mfn;
  int mfd = -1;
  StoreCompression cmp = NoCompression;
  int64_t liwsz = 0;
  uint32_t index = 0;
  uint64_t bytes = 0;
  uint64_t rbytes = 0;
  uint64_t cbytes = 0;
  uint64_t msgs = 0;
  std::string kfn;
  // Key material of an encrypted block; bek's position is the block file's length.
  std::unique_ptr<platform::crypto::Aead> aek;
  std::unique_ptr<platform::crypto::StreamCipher> bek;
  std::vector<uint8_t> seed, nonce;
  int64_t lwts = 0, llts = 0, lrts = 0, lsts = 0;
  uint64_t llseq = 0;
  // The lowest sequence whose record the block file may still hold, removed or not: tombstones
  // for sequences from here to the block's last one are still needed (0: not known, any). Atomic
  // like the range, for the store's look across its blocks under one block's lock.
  std::atomic<uint64_t> fileFirst{0};
  HighwayHash64 hh;
  std::unique_ptr<cache> cache_;
  uint64_t cloads = 0;
  Duration cexp{0}, fexp{0};
  std::shared_ptr<Timer> ctmr;
  Error werr;
  avl::SequenceSet dmap;
  std::unique_ptr<stree::SubjectTree<SimpleState>> fss;
  std::array<uint8_t, 8> lchk{};
  bool loading = false;
  bool noTrack = true;
  bool needSync = false;
  bool syncAlways = false;
  bool noCompact = false;
  bool closed = false;
  uint64_t ttls = 0;
  // Asynchronous mode: the flush task is a one-shot timer of the shared scheduler, armed by
  // kickFlusher; fkick notes a kick that came while the task ran.
  std::shared_ptr<Timer> ftmr;
  bool flusher = false;
  bool fkick = false;
  bool farmed = false;  // the flush task is armed or running
  // The flush task writes without mu. Its write in flight still counts as pending; every step
  // that moves the write position, closes the handle or changes the file settles it first.
  struct Flight {
    uint64_t id = 0;
    int64_t woff = 0;
    size_t size = 0;
    size_t written = 0;  // these three are set under fmu when the write ends
    Error err;
    bool done = false;
  };
  std::optional<Flight> flight;
  uint64_t flights = 0;
  std::mutex fmu;
  std::condition_variable fcv;

  // Reading and rebuilding (caller holds mu unless noted).
  Result<StoreMsg*> msgFromBuf(std::span<const uint8_t> buf, StoreMsg* sm, HighwayHash64* hh);
  LoadResult rebuildStateLocked();
  LoadResult rebuildState();  // takes mu
  // Puts a live record's TTL into the store's wheel while the block is rebuilt.
  void addToWheel(std::span<const uint8_t> rec, const RecordShape& s, uint64_t seq);
  std::optional<std::array<uint8_t, 8>> lastChecksum();
  // The last 8 bytes of the decrypted block file (zeros below 8 bytes); caller holds mu.
  std::optional<std::array<uint8_t, 8>> decryptedLastChecksum();
  Error readIndexInfo();
  Duration sinceLastActivity() const;
  Duration sinceLastWriteActivity() const;
  void ensureLastChecksumLoaded();
  void clearLoading() { loading = false; }

  // Cache and loading.
  Result<int> openBlock();
  Result<Buffer> loadBlock(Buffer buf);
  Error loadMsgsWithLock();
  Error indexCacheBuf(Buffer&& buf);
  // Content read elsewhere (a whole file in a plain string) is copied into a block buffer.
  Error indexCacheBuf(std::string_view content) { return indexCacheBuf(Buffer(content)); }
  struct Slot {
    uint32_t ri = 0, rl = 0;
    bool verified = false;
  };
  Result<Slot> slotInfo(int64_t slot);
  Result<StoreMsg*> cacheLookup(uint64_t seq, StoreMsg* sm);
  struct Fetched {
    StoreMsg* sm = nullptr;
    bool expireOk = false;
    Error err;
  };
  Fetched fetchMsg(uint64_t seq, StoreMsg* sm);  // takes mu
  void resetCacheExpireTimer(Duration td);
  void startCacheExpireTimer() { resetCacheExpireTimer(Duration(0)); }
  void expireCache();  // takes mu
  void expireCacheLocked();
  void clearCache();
  void clearCacheAndOffset();
  void tryForceExpireCache();  // takes mu
  void tryForceExpireCacheLocked();
  Error closeFDs();  // takes mu
  Error closeFDsLocked();
  void dirtyClose();  // takes mu
  Error ensureRawBytesLoaded();
  uint32_t getIndex();  // takes mu for reading
  std::span<const uint8_t> bytesPending() const;
  bool cacheAlreadyLoaded() const;
  bool cacheNotLoaded() const { return !cacheAlreadyLoaded(); }

  // Per-subject state (caller holds mu unless noted).
  bool fssNotLoaded() const { return !fss && !noTrack; }
  Error ensurePerSubjectInfoLoaded();
  Error generatePerSubjectInfo();
  void recalculateForSubj(std::string_view subj, SimpleState& ss);
  void removeSeqPerSubject(std::string_view subj, uint64_t seq);
  struct Matched {
    StoreMsg* sm = nullptr;
    bool expireOk = false;
    Error err;
  };
  // The first message at or after start whose subject matches filter; takes mu.
  Matched firstMatching(std::string_view filter, bool wc, uint64_t start, StoreMsg* sm);

  // Writing.
  Error writeMsgRecord(uint64_t rl, uint64_t seq, std::string_view subj,
                       std::span<const uint8_t> hdr, int64_t ts, std::span<const uint8_t> msg,
                       bool flush);  // takes mu
  Error writeTombstone(uint64_t seq, int64_t ts, bool flush = true);
  uint64_t blkSize();  // takes mu for reading
  Error enableForWriting(bool fip);
  void setupWriteCache(Buffer buf);
  std::optional<Buffer> tryExpireWriteCache();
  Result<std::optional<LostStreamData>> flushPendingMsgsLocked();
  // The pending bytes as they go to the file (sealed when the block is encrypted), from woff.
  struct Outgoing {
    int64_t woff = 0;
    std::span<const uint8_t> data;  // into the cache, unless own
    Buffer sealed;
    bool own = false;
    std::span<const uint8_t> bytes() const {
      return own ? std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(sealed.data()),
                                            sealed.size())
                 : data;
    }
  };
  Result<std::optional<Outgoing>> takePendingLocked();
  // Applies the outcome of writing size bytes at woff, of which written made it.
  Result<std::optional<LostStreamData>> finishWriteLocked(int64_t woff, size_t size, size_t written,
                                                          Error err);
  // Waits for the flush task's write in flight, if any, and applies its outcome.
  void settleFlightLocked();
  // Without remove, pending bytes are written first, and the block stays as it was when they
  // cannot be; with remove, the block is marked closed and its files deleted.
  Error dirtyCloseWithRemove(bool remove);
  // Closes the file, ends the flush task and drops the cache with whatever it holds.
  void dropResourcesLocked();
  void selectNextFirst();
  Error sync();  // syncs the write handle when needed; takes mu

  void spinUpFlushLoop();
  void kickFlusher();
  void flushLoop();
  size_t pendingWriteSize();  // takes mu for reading
  Error flushPendingMsgs();   // takes mu

  // Removal (caller holds mu).
  Error eraseMsg(uint64_t seq, uint32_t ri, uint32_t rl);
  void compactWithFloor(uint64_t floor);
  void compact() { compactWithFloor(0); }
  // Replaces the block file with plain content, compressed as the block is stored, through
  // "%d.new" synced before the rename; the cache is left to the caller.
  Result<uint64_t> rewriteLocked(std::span<const uint8_t> plain);
  // The compression the block file is stored with, read from its header.
  StoreCompression storedCompression();

  // Filtered counts (filteredPending takes mu).
  struct Pending {
    uint64_t total = 0, first = 0, last = 0;
  };
  Pending filteredPendingLocked(std::string_view filter, bool wc, uint64_t sseq);
  Pending filteredPending(std::string_view filter, bool wc, uint64_t sseq);

  // Encryption (caller holds mu).
  void setKeys(EncryptionKeys&& k);
  void dropKeys();
  // Decrypts a whole loaded block file in place with a stream made fresh from seed and nonce,
  // which becomes bek.
  Error decryptLoaded(Buffer& buf);
  // Whether the first record of the (decrypted) file content verifies under the block's key.
  bool firstRecordVerifies(Buffer content);
  // The content decrypted under a key file of cipher sc opened by prf or oldprf.
  Result<Buffer> plainUnder(StoreCipher sc, std::span<const uint8_t> keyFile,
                            const Buffer& content);
  // Settles a "%d.key.new" left by an interrupted rewrite.
  void resolvePendingKeyLocked();
  // Replaces the block file with image (stored form, before encryption) under fresh keys, through
  // "%d.new" and "%d.key.new"; returns the written length.
  Result<uint64_t> rewriteEncryptedLocked(std::span<const uint8_t> image);
  Error convertToEncrypted();
  Error convertCipher();

  // Full cut of the block file at offset i of the decoded content.
  void truncateAt(uint64_t i);
  // Drops deleted sequences that lie outside the block's range.
  void pruneDmapLocked();
  // The block file's records, decoded, once pending ones are written.
  Result<Buffer> plainContentLocked();
  // Rebuild helpers.
  LostStreamData lostFromTo(uint64_t from, uint64_t to, uint64_t bytes) const;
};

// A store of one stream in one directory.
class FileStore : public std::enable_shared_from_this<FileStore> {
 public:
  ~FileStore();

  StreamState State();
  // The running totals only, without walking the blocks for missing sequences.
  void FastState(StreamState* st);
  // Loads seq (0 = the first) into sm, or into a new holder when sm is null.
  Result<StoreMsg*> msgForSeq(uint64_t seq, StoreMsg* sm);
  Result<StoreMsg*> LoadMsg(uint64_t seq, StoreMsg* sm) { return msgForSeq(seq, sm); }
  std::optional<LostStreamData> lostData();
  int numConsumers();

  // Configuration as applied at opening.
  const FileStoreConfig& Config() const { return fcfg; }
  const FileStreamInfo& StreamInfo() const { return cfg; }

  // The block that holds seq, or the block a gap before it falls into (lock held).
  std::shared_ptr<msgBlock> selectMsgBlockWithIndex(uint64_t seq, int* index);
  std::shared_ptr<msgBlock> selectMsgBlock(uint64_t seq) {
    return selectMsgBlockWithIndex(seq, nullptr);
  }

  // Per-subject state (store lock held).
  void populateGlobalPerSubjectInfo(msgBlock& mb);
  // Lets go of the store lock lk (held for writing) while it examines a block, and holds it
  // again when it returns: callers re-read what they need afterwards.
  Result<uint64_t> firstSeqForSubj(std::unique_lock<std::shared_mutex>& lk, std::string_view subj);
  int64_t sizeForSeq(uint64_t seq);
  // After a removal from mb (its per-subject state loaded), what mb still holds of subj narrows
  // the subject's range of blocks (store and block locks held).
  void narrowAfterRemoval(std::string_view subj, msgBlock& mb);
  // A subject of one message keeps one block in the state file: the subjects of one message
  // whose range of blocks is wider get theirs found (store lock held, no block lock).
  void narrowSingleSubjects();
  // True when the subject's last message in the store went; marker queues it for a delete
  // marker.
  bool removePerSubject(std::string_view subj, bool marker = false);

  // Opening and recovery (store lock held where the name says).
  Error writeStreamMeta();
  void cleanupOldMeta();
  Error recoverMsgs();
  void rebuildState(std::optional<LostStreamData> ld);
  void rebuildStateLocked(std::optional<LostStreamData> ld);
  void addLostData(std::optional<LostStreamData> ld);
  void removeFromLostData(uint64_t seq);
  Result<std::shared_ptr<msgBlock>> recoverMsgBlock(uint32_t index);
  // An error, before anything is changed, when block files hold bytes but the first record of
  // none verifies under this stream's name: they were written for another stream.
  Error checkBlocksAreOurs(const std::vector<uint32_t>& indexes);
  std::shared_ptr<msgBlock> initMsgBlock(uint32_t index);
  void addMsgBlock(const std::shared_ptr<msgBlock>& mb);
  // Whether a new block keeps no per-subject state (store lock held).
  bool noTrackSubjects() const;
  // Hands lost data found under a block lock to a task that takes the store lock.
  void rebuildStateAsync(std::optional<LostStreamData> ld);

  // Writing (store lock held).
  Result<uint64_t> writeMsgRecord(uint64_t seq, int64_t ts, std::string_view subj,
                                  std::span<const uint8_t> hdr, std::span<const uint8_t> msg);
  // Without flush the tombstone waits for the next write that reaches the file.
  Error writeTombstone(uint64_t seq, int64_t ts, bool flush = true);
  // truncate: the new file starts empty even when one of that name exists.
  Result<std::shared_ptr<msgBlock>> newMsgBlockForWrite(bool truncate = false);
  // Removes seq. The store lock lk is held by the caller unless needFSLock; it is let go while
  // the callbacks run, so callers re-read what they need afterwards.
  Result<bool> removeMsg(std::unique_lock<std::shared_mutex>& lk, uint64_t seq, bool secure,
                         bool viaLimits, bool needFSLock);
  Result<bool> removeMsgViaLimits(std::unique_lock<std::shared_mutex>& lk, uint64_t seq) {
    return removeMsg(lk, seq, false, true, false);
  }
  Result<bool> deleteFirstMsg(std::unique_lock<std::shared_mutex>& lk) {
    return removeMsgViaLimits(lk, state.FirstSeq);
  }
  void rebuildFirst();
  // Removes every message; numbering goes on at fseq when that is higher. Takes the lock.
  Result<uint64_t> purge(uint64_t fseq, bool noMarkers = false);

  // Limits, age check and storing (store lock held).
  void enforceMsgLimit(std::unique_lock<std::shared_mutex>& lk);
  void enforceBytesLimit(std::unique_lock<std::shared_mutex>& lk);
  void enforceMsgPerSubjectLimit(std::unique_lock<std::shared_mutex>& lk, bool fireCallback);
  void startAgeChk();
  void resetAgeChk(int64_t delta);
  void cancelAgeChk();
  Error storeRawMsg(std::unique_lock<std::shared_mutex>& lk, std::string_view subj,
                    std::span<const uint8_t> hdr, std::span<const uint8_t> msg, uint64_t seq,
                    int64_t ts, int64_t ttl);

  // TTLs, expiry and subject delete markers.
  using Notification = std::function<void()>;
  Error writeTTLState();
  Error recoverTTLState();
  void expireMsgs();
  Error expireMsgsOnRecover(std::unique_lock<std::shared_mutex>& lk);
  // Both may store a marker (storeRawMsg, whose limits take lk); the notification they give is
  // run by the caller once the store lock is let go.
  Notification subjectDeleteMarkerIfNeeded(std::unique_lock<std::shared_mutex>& lk,
                                           std::string_view subj, std::string_view reason);
  Notification subjectDeleteMarkersAfterOperation(std::unique_lock<std::shared_mutex>& lk,
                                                  std::string_view reason);

  // Filtered counts and reads.
  void numFilteredPendingWithLast(std::string_view filter, bool last, SimpleState& ss);
  void numFilteredPendingNoLast(std::string_view filter, SimpleState& ss) {
    numFilteredPendingWithLast(filter, false, ss);
  }
  Result<int> checkSkipFirstBlock(std::string_view filter, bool wc, int bi);
  struct NextMsg {
    StoreMsg* sm = nullptr;
    uint64_t seq = 0;
    Error err;
  };
  NextMsg LoadNextMsg(std::string_view filter, bool wc, uint64_t start, StoreMsg* sm);

  // Starts one-shot background work (fcfg.go) that needs nothing of the store.
  void go(std::function<void()> fn);
  // Starts one-shot work on the store: it runs only while the store is there, and the release
  // waits for it.
  void goWith(std::function<void(FileStore&)> fn);
  // fn wrapped for a timer: it passes the store's gate first.
  std::function<void()> guarded(std::function<void(FileStore&)> fn);
  // The store's clock in Unix nanoseconds.
  int64_t now() const { return fcfg.now ? fcfg.now() : nowNanos(); }
  void sleepFor(Duration d) const;
  Error removeMsgBlock(const std::shared_ptr<msgBlock>& mb);
  // The tombstones of mb that stand for records other blocks' files may still hold (store and
  // block locks held).
  Result<std::vector<msgId>> tombstonesStillNeeded(msgBlock& mb);
  // Whether seq is held and not removed (store lock held, no block lock).
  bool isLive(uint64_t seq);
  // The lowest sequence whose record a block file may still hold (store lock held).
  uint64_t lowestFileSequence();
  void removeMsgBlockFromList(const std::shared_ptr<msgBlock>& mb);
  void selectNextFirst();
  void startRecompress(const std::shared_ptr<msgBlock>& mb);

  // The stream state file "index.db": the periodic (or, with force, unconditional) write, the
  // reading at opening (got receives the totals once read), and the ticker that writes it.
  Error _writeFullState(bool force);
  Error recoverFullState(StreamState* got);
  void flushStreamStateLoop();

  // After a scan that lost data: keep the last sequence an earlier state recorded (lock held).
  Error applyPriorStateLocked(const StreamState& prior);
  // Numbering goes on after seq at least: a new last block keeps it with a tombstone.
  Error keepLastSeqLocked(uint64_t seq, int64_t ts);

  // The sync pass of the sync timer.
  void syncBlocks();
  void setSyncTimer();

  std::string msgsDir() const { return fcfg.StoreDir + "/msgs"; }

  // Encryption: key generation and recovery, and the stream cipher of "meta.inf" and
  // "index.db" (nonce in front of the sealed bytes).
  std::string blockContext(uint32_t index) const;
  Result<EncryptionKeys> genEncryptionKeys(std::string_view context);
  Error genEncryptionKeysForBlock(msgBlock& mb);
  Error loadEncryptionForMsgBlock(msgBlock& mb);  // block lock held
  Error recoverAEK();
  Error setupAEK();
  Result<std::string> sealWithAEK(std::span<const uint8_t> plain);
  Result<std::string> openWithAEK(std::span<const uint8_t> stored);

  // The directory is this store's until the store is gone; declared first, so let go of last.
  std::unique_ptr<DirClaim> claim;
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::shared_mutex mu;
  StreamState state;
  std::vector<msgId> tombs;
  std::optional<LostStreamData> ld;
  std::shared_ptr<Timer> syncTmr;
  std::shared_ptr<Timer> ageChk;
  Duration ageFireIn{0};  // the delay the age timer was last armed with
  std::function<void(int64_t, int64_t, uint64_t, std::string_view)> scb;
  std::function<void(uint64_t, std::string_view)> sdmcb;
  std::unique_ptr<HashWheel> ttls;
  uint64_t ttlseq = 0;
  std::vector<std::string> markers;
  std::shared_ptr<Timer> stateTmr;
  FileStreamInfo cfg;
  FileStoreConfig fcfg;
  keyGen prf, oldprf;
  std::unique_ptr<platform::crypto::Aead> aek;
  std::shared_ptr<msgBlock> lmb;
  std::vector<std::shared_ptr<msgBlock>> blks;
  std::map<uint32_t, std::shared_ptr<msgBlock>> bim;
  stree::SubjectTree<psi> psim;
  int64_t tsl = 0;
  // Messages counted in state but not in psim (no subject, or a block that keeps none).
  uint64_t untracked = 0;
  void untrack(uint64_t n) { untracked = n >= untracked ? 0 : untracked - n; }
  int64_t adml = 0;
  // Counts purges: work queued before a purge finds the count changed and does nothing.
  uint64_t purges = 0;
  // The opening is removing what recovered tombstones stand for: they need no new ones.
  bool replaying = false;
  HighwayHash64 hh;
  // Serialises the state file writes; wfsEncoded counts encodings (under mu), wfsWritten is the
  // newest one on disk (under wfsmu).
  std::mutex wfsmu;
  uint64_t wfsEncoded = 0;
  uint64_t wfsWritten = 0;
  std::shared_mutex cmu;
  int64_t sips = 0;
  int64_t dirty = 0;
  bool closed = false;
  bool fip = true;
  bool firstMoved = false;
  const void* srv_ = nullptr;
};

// The header block of a subject delete marker.
std::string subjectDeleteMarkerHeader(std::string_view reason, int64_t ttlSecs);

// Opens or creates the store of cfg.Name in fcfg.StoreDir.
Result<std::shared_ptr<FileStore>> NewFileStoreWithCreated(FileStoreConfig fcfg, StreamConfig cfg,
                                                           Time created, keyGen prf = nullptr,
                                                           keyGen oldprf = nullptr);

// Turns stored content into plain records: compressed blocks are decoded.
Result<Buffer> decompressBlock(Buffer&& buf);
// Compresses a finished block file in place, when the store compresses.
Error recompressOnDiskIfNeeded(msgBlock& mb, StoreCompression alg);

}  // namespace wuzoim::filestore
