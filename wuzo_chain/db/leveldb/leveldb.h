#pragma once

// The chain store wrapper: plain keys and hash-field keys behind a one-byte store index, every
// read and write through the write-back overlay, and the commit forms that write it.

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bigint/bigint.h"
#include "wuzo_chain/db/leveldb/batch.h"
#include "wuzo_chain/db/leveldb/iterator.h"
#include "wuzo_chain/db/leveldb/snap.h"

namespace platform::leveldb {
class MemEnv;
}

namespace wuzo_chain::db::leveldb {

inline constexpr uint8_t NoneType = 0;
inline constexpr uint8_t KVType = 1;
inline constexpr uint8_t HashType = 2;
inline constexpr uint8_t HSizeType = 3;
inline constexpr char hashStartSep = ':';
inline constexpr char hashStopSep = ';';

inline constexpr size_t KB = 1024;
inline constexpr size_t MB = 1024 * KB;
inline constexpr size_t GB = 1024 * MB;
inline constexpr size_t MaxKeySize = 1024;
inline constexpr size_t MaxHashFieldSize = 1024;
inline constexpr size_t MaxValueSize = GB;
inline constexpr int defaultFilterBits = 10;

extern const Error errKeySize;
extern const Error errValueSize;
extern const Error errHashFieldSize;
extern const Error errHashKey;

// What the writes refuse: an empty or too long key or hash field, a too large value.
Error CheckKey(std::string_view k);
Error CheckField(std::string_view f);
Error CheckValue(size_t n);

struct KVPair {
  std::string Key;
  std::string Value;
};
struct FVPair {
  std::string Field;
  std::string Value;
};
struct KFVPair {
  std::string Key;
  std::vector<FVPair> Values;
};
struct KFPair {
  std::string Key;
  std::vector<std::string> Fields;
};

class LevelDB;

// Opens the store at path with a block cache of cacheMiB and a Bloom filter; with memEnv the
// files live in memory.
Result<std::shared_ptr<LevelDB>> OpenLevelDB(
    const std::string& path, int cacheMiB, std::shared_ptr<platform::leveldb::MemEnv> memEnv = {});

class LevelDB {
 public:
  // A wrapper over an open engine, with index 0x00 and a fresh overlay.
  LevelDB(std::string path, std::shared_ptr<Engine> db);
  LevelDB(const LevelDB&) = delete;
  LevelDB& operator=(const LevelDB&) = delete;

  const std::string& path() const { return path_; }

  // Plain keys.
  Result<Value> Get(std::string_view key) const;
  Result<std::optional<Value>> Find(std::string_view key) const;
  Result<int64_t> Exists(std::string_view key) const;
  Result<bool> CheckHashExist(std::string_view key) const;
  Result<bool> Has(std::string_view key) const;
  // Has of each key, with one taking of the overlay's lock.
  Result<std::vector<bool>> MHas(std::span<const std::string> keys) const;
  Error Set(std::string_view key, std::string_view value);
  Error Save(std::string_view key, const Value& value);
  Result<std::vector<Value>> MGet(std::span<const std::string> keys) const;
  Error MSet(std::span<const KVPair> pairs);
  Result<int64_t> Del(std::span<const std::string> keys);
  Error Remove(std::string_view key);

  // Hash keys.
  Result<int64_t> HSet(std::string_view key, std::string_view field, std::string_view value);
  Result<Value> HGet(std::string_view key, std::string_view field) const;
  Result<std::vector<Value>> HMget(std::string_view key, std::span<const std::string> fields) const;
  Error HMset(std::string_view key, std::span<const FVPair> pairs);
  Error HKMset(std::span<const KFVPair> pairs);
  Result<std::vector<std::vector<Value>>> HKMget(std::span<const KFPair> pairs) const;
  Result<std::vector<FVPair>> HGetAll(std::string_view key) const;
  Result<int64_t> HDel(std::string_view key, std::span<const std::string> fields);
  Result<int64_t> HClear(std::string_view key);

  // Key codec.
  std::string GetEncodeKVKey(std::string_view key) const;
  Result<std::string> DecodeKVKey(std::string_view storeKey) const;
  std::string HEncodeHashKey(std::string_view key, std::string_view field) const;
  std::string hEncodeStopKey(std::string_view key) const;
  Result<std::pair<std::string, std::string>> HDecodeHashKey(std::string_view storeKey) const;
  Result<size_t> checkKeyIndex(std::string_view storeKey) const;
  static Result<uint8_t> GetKeyType(std::string_view storeKey);

  // On the engine alone.
  Iterator NewIterator() const;
  // Over [plain key of start, plain key of limit).
  Iterator NewIteratorWithOption(std::string_view start, std::string_view limit) const;
  RangeLimitIterator rangeLimitIterator(std::string_view min, std::string_view max,
                                        uint8_t rangeType, int64_t offset, int64_t count) const;
  // Every plain key whose user key begins with prefix, through the overlay, by store key.
  std::map<std::string, std::string> WrapLevelDBPrekeyRange(std::string_view prefix) const;
  // Deletes every raw key beginning with prefix in the engine, 20,000 per write; pending
  // changes stay.
  Result<platform::bigint::BigInt> LevelDBDelInRange(std::string_view prefix);

  std::unique_ptr<Batch> NewBatch();
  Batch& GetKvBatch() { return *kvBatch_; }
  LevelDB& GetDB() { return *this; }
  LeveldbSnap& GetSnap() { return *snap_; }
  void Close() { db_->Close(); }
  // The engine under every read and write; a test puts one that fails writes in its place
  // before anything else uses the store.
  const std::shared_ptr<Engine>& engine() const { return db_; }
  void SetEngine(std::shared_ptr<Engine> db);

  // Overlay.
  std::unique_ptr<LeveldbSnap> SetSnap() const { return std::make_unique<LeveldbSnap>(db_); }
  void ResetSnap();
  uint64_t GetSeq() const;
  Error Commit(std::span<const std::string> keys);
  // Save of each pair and then Commit of their keys, with one write and without the pairs ever
  // entering the overlay: it keeps none of their keys afterwards, and an open journal keeps what
  // it held for them. When a pair is refused or the write fails, the pairs before it, or all of
  // them, stay pending as their Saves would have left them.
  Error SaveAndCommit(std::span<const KVPair> pairs);
  Error CommitPrefix(std::string_view prefix, std::span<const std::string> keys);
  Error CommitPrekSnap(std::span<const std::string> prefixes);
  Error StoreSnap(std::span<const KVPair> pairs);
  // StoreSnap, then ResetSnap only when the write succeeded, as one step under the overlay's
  // lock; gives the generation written.
  Result<uint64_t> StoreSnapAndReset(std::span<const KVPair> pairs);

 private:
  // The store keys of plain keys, or the first key's refusal.
  Result<std::vector<std::string>> encodeKVKeys(std::span<const std::string> keys) const;
  Error commit(std::string_view prefix, std::span<const std::string> keys);
  Error storeSnapLocked(std::span<const KVPair> pairs);

  std::string path_;
  std::shared_ptr<Engine> db_;
  std::string indexVarBuf_ = std::string(1, '\0');
  std::shared_mutex wLock_;
  std::unique_ptr<Batch> kvBatch_;
  std::unique_ptr<Batch> hashBatch_;
  std::unique_ptr<LeveldbSnap> snap_;
};

}  // namespace wuzo_chain::db::leveldb
