/*
 * Encodes plain and hash keys into one ordered key space and keeps changes in an overlay, snap_,
 * until a commit writes them to the engine. Setters and deletes only change the overlay, and the
 * ordinary readers ask it first. Each commit locks the overlay, fills the shared kvBatch_ under
 * its own locks and writes it as one atomic batch; pending entries are dropped only after that
 * write succeeds. The raw iterators and LevelDBDelInRange go to the engine directly and take no
 * account of pending changes.
 */
#include "wuzo_chain/db/leveldb/leveldb.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "platform/leveldb/store.h"

namespace wuzo_chain::db::leveldb {

using platform::bigint::BigInt;
using platform::error::Fail;

const Error errKeySize = Error::New("invalid key size");
const Error errValueSize = Error::New("invalid value size");
const Error errHashFieldSize = Error::New("invalid hash field size");
const Error errHashKey = Error::New("invalid hash key");

// The checks return an empty Error for good input, and an Error tests true when it holds a
// failure, which is what the "if (Error e = ...)" form relies on.
Error CheckKey(std::string_view k) {
  return k.empty() || k.size() > MaxKeySize ? errKeySize : Error();
}
// An empty field is refused because it would encode to exactly the start key that marks the
// beginning of its hash's range.
Error CheckField(std::string_view f) {
  return f.empty() || f.size() > MaxHashFieldSize ? errHashFieldSize : Error();
}
Error CheckValue(size_t n) { return n > MaxValueSize ? errValueSize : Error(); }

namespace {

// A read that the engine did not find is no value to the plain-key readers.
Result<Value> NotFoundIsNone(Result<Value> got) {
  // Only the not-found error is turned into an empty value; other engine errors still reach the
  // caller.
  if (!got && platform::error::Is(got.error(), ErrNotFound)) return Value();
  return got;
}

// The number of deletes gathered before a write, which bounds the memory that one batch takes when
// a large range is removed.
constexpr size_t kDelBatch = 20'000;

// A plain store key for one use (a read, or a batch's write, which copies it), on the stack when
// it fits, as nearly all do: the use then allocates nothing for its key.
class ReadKey {
 public:
  // The bytes must match GetEncodeKVKey: index, type byte, key. With an index of one byte, a key
  // of 254 bytes gives 256 and just fits the stack buffer, while 255 bytes go to the heap.
  ReadKey(std::string_view index, std::string_view key) {
    const size_t n = index.size() + 1 + key.size();
    char* out = small_;
    if (n > sizeof(small_)) {
      big_.resize(n);
      out = big_.data();
    }
    std::copy(index.begin(), index.end(), out);
    out[index.size()] = static_cast<char>(KVType);
    std::copy(key.begin(), key.end(), out + index.size() + 1);
    view_ = std::string_view(out, n);
  }
  // view_ points into the object's own buffer, so a copy would hold a view of the original's
  // bytes.
  ReadKey(const ReadKey&) = delete;
  ReadKey& operator=(const ReadKey&) = delete;
  std::string_view view() const { return view_; }

 private:
  char small_[256];
  std::string big_;
  std::string_view view_;
};

}  // namespace

Result<std::shared_ptr<LevelDB>> OpenLevelDB(const std::string& path, int cacheMiB,
                                             std::shared_ptr<platform::leveldb::MemEnv> memEnv) {
  platform::leveldb::Options opts;
  opts.cacheMiB = cacheMiB;
  opts.filterBits = defaultFilterBits;
  opts.memEnv = std::move(memEnv);
  auto store = platform::leveldb::Store::Open(path, opts);
  if (!store) return Fail(store.error());
  return std::make_shared<LevelDB>(path, LevelDBEngine(std::move(*store)));
}

LevelDB::LevelDB(std::string path, std::shared_ptr<Engine> db)
    : path_(std::move(path)), db_(std::move(db)) {
  // A batch keeps the engine it was made with, so both are made after db_ is set and must be
  // remade whenever it changes.
  kvBatch_ = NewBatch();
  hashBatch_ = NewBatch();
  snap_ = SetSnap();
}

void LevelDB::SetEngine(std::shared_ptr<Engine> db) {
  // Holding the overlay's lock keeps a commit from running halfway through the swap. Pending
  // entries are kept and go to the new engine with the next commit.
  std::unique_lock lock(snap_->mu_);
  db_ = std::move(db);
  snap_->db_ = db_;
  kvBatch_ = NewBatch();
  hashBatch_ = NewBatch();
}

std::unique_ptr<Batch> LevelDB::NewBatch() { return std::make_unique<Batch>(db_, wLock_); }

// ---- key codec

std::string LevelDB::GetEncodeKVKey(std::string_view key) const {
  std::string k;
  k.reserve(indexVarBuf_.size() + 1 + key.size());
  k.append(indexVarBuf_).push_back(static_cast<char>(KVType));
  k.append(key);
  return k;
}

// The layout is index, type, key length in two bytes with the high byte first, key, separator,
// field. Key "ab" with field "f" gives index, type, 00 02, 'a', 'b', separator, 'f'. The length
// tells where the key ends even when it contains the separator, and the 4 reserved bytes are the
// type, the length and the separator.
std::string LevelDB::HEncodeHashKey(std::string_view key, std::string_view field) const {
  std::string k;
  k.reserve(indexVarBuf_.size() + 4 + key.size() + field.size());
  k.append(indexVarBuf_).push_back(static_cast<char>(HashType));
  k.push_back(static_cast<char>((key.size() >> 8) & 0xff));
  k.push_back(static_cast<char>(key.size() & 0xff));
  k.append(key).push_back(hashStartSep);
  k.append(field);
  return k;
}

// Differs from the hash's start key in its last byte alone. hashStopSep must sort above
// hashStartSep so that every field of the key falls between the two.
std::string LevelDB::hEncodeStopKey(std::string_view key) const {
  std::string k = HEncodeHashKey(key, "");
  k.back() = hashStopSep;
  return k;
}

// Returns the offset just past the index, where the type byte is expected. The key may end there,
// so callers check the size before they read on.
Result<size_t> LevelDB::checkKeyIndex(std::string_view storeKey) const {
  if (storeKey.size() < indexVarBuf_.size()) return Fail("key is too small");
  if (!storeKey.starts_with(indexVarBuf_)) return Fail("invalid db index");
  return indexVarBuf_.size();
}

// Takes the second byte as the type, which fits an index of one byte, and does not check the index
// itself.
Result<uint8_t> LevelDB::GetKeyType(std::string_view storeKey) {
  if (storeKey.size() < 2) return Fail("key is too small");
  return static_cast<uint8_t>(storeKey[1]);
}

Result<std::string> LevelDB::DecodeKVKey(std::string_view storeKey) const {
  auto p = checkKeyIndex(storeKey);
  if (!p) return Fail(p.error());
  if (storeKey.size() <= *p || static_cast<uint8_t>(storeKey[*p]) != KVType) {
    return Fail("errKVKey");
  }
  return std::string(storeKey.substr(*p + 1));
}

Result<std::pair<std::string, std::string>> LevelDB::HDecodeHashKey(
    std::string_view storeKey) const {
  auto p = checkKeyIndex(storeKey);
  if (!p) return Fail(p.error());
  size_t pos = *p;
  if (storeKey.size() <= pos || static_cast<uint8_t>(storeKey[pos]) != HashType) {
    return Fail(errHashKey);
  }
  pos++;
  if (storeKey.size() < pos + 2) return Fail(errHashKey);
  // The casts to unsigned keep bytes above 7F from turning negative. The bytes 01 02 give 1 * 256
  // + 2 = 258.
  size_t n = static_cast<uint8_t>(storeKey[pos]) << 8 | static_cast<uint8_t>(storeKey[pos + 1]);
  pos += 2;
  if (storeKey.size() < pos + n) return Fail(errHashKey);
  std::string key(storeKey.substr(pos, n));
  pos += n;
  // The separator must stand right after the n key bytes, so a stop key is rejected here. Whatever
  // follows is the field, which may contain any byte or be empty.
  if (storeKey.size() <= pos || storeKey[pos] != hashStartSep) return Fail(errHashKey);
  return std::pair{std::move(key), std::string(storeKey.substr(pos + 1))};
}

// ---- plain keys

Result<Value> LevelDB::Get(std::string_view key) const {
  if (Error e = CheckKey(key)) return Fail(e);
  return NotFoundIsNone(snap_->Get(ReadKey(indexVarBuf_, key).view()));
}

// The outer optional is set on every success. An absent key shows as an empty inner value, not as
// an empty result.
Result<std::optional<Value>> LevelDB::Find(std::string_view key) const {
  auto v = Get(key);
  if (!v) return Fail(v.error());
  return std::optional<Value>(std::move(*v));
}

Result<int64_t> LevelDB::Exists(std::string_view key) const {
  if (Error e = CheckKey(key)) return Fail(e);
  auto v = NotFoundIsNone(snap_->Get(ReadKey(indexVarBuf_, key).view()));
  if (!v) return Fail(v.error());
  // Goes by the value, so a pending key saved without one counts as absent here although Has
  // reports it.
  return v->has_value() ? 1 : 0;
}

Result<bool> LevelDB::CheckHashExist(std::string_view key) const {
  auto n = Exists(key);
  if (!n) return Fail(n.error());
  return *n == 1;
}

Result<bool> LevelDB::Has(std::string_view key) const {
  if (Error e = CheckKey(key)) return Fail(e);
  return snap_->Has(ReadKey(indexVarBuf_, key).view());
}

// The first bad key refuses the whole list. Otherwise the encoded keys keep the order given, so
// that callers can match results by position.
Result<std::vector<std::string>> LevelDB::encodeKVKeys(std::span<const std::string> keys) const {
  std::vector<std::string> enc;
  enc.reserve(keys.size());
  for (const std::string& k : keys) {
    if (Error e = CheckKey(k)) return Fail(e);
    enc.push_back(GetEncodeKVKey(k));
  }
  return enc;
}

Result<std::vector<bool>> LevelDB::MHas(std::span<const std::string> keys) const {
  auto enc = encodeKVKeys(keys);
  if (!enc) return Fail(enc.error());
  return snap_->MHas(*enc);
}

Error LevelDB::Set(std::string_view key, std::string_view value) {
  if (Error e = CheckKey(key)) return e;
  if (Error e = CheckValue(value.size())) return e;
  return snap_->Put(GetEncodeKVKey(key), std::string(value));
}

// Unlike Set, this accepts no value at all. The key is then pending as a put without a value, and
// a commit writes it with empty bytes.
Error LevelDB::Save(std::string_view key, const Value& value) {
  if (Error e = CheckKey(key)) return e;
  if (Error e = CheckValue(value ? value->size() : 0)) return e;
  return snap_->Put(GetEncodeKVKey(key), value);
}

Result<std::vector<Value>> LevelDB::MGet(std::span<const std::string> keys) const {
  auto enc = encodeKVKeys(keys);
  if (!enc) return Fail(enc.error());
  return snap_->MGet(*enc);
}

Error LevelDB::MSet(std::span<const KVPair> pairs) {
  // The pairs before a refused one are set, as a Set of each would have left them.
  std::vector<std::pair<std::string, Value>> enc;
  enc.reserve(pairs.size());
  Error refused;
  for (const KVPair& p : pairs) {
    refused = CheckKey(p.Key);
    if (!refused) refused = CheckValue(p.Value.size());
    if (refused) break;
    enc.emplace_back(GetEncodeKVKey(p.Key), p.Value);
  }
  snap_->PutAll(enc);
  return refused;
}

// Keys are encoded without a check, and the result is 0 whatever was removed, so it is not a count
// of deletions.
Result<int64_t> LevelDB::Del(std::span<const std::string> keys) {
  if (keys.empty()) return 0;
  std::vector<std::string> enc;
  enc.reserve(keys.size());
  for (const std::string& k : keys) enc.push_back(GetEncodeKVKey(k));
  snap_->Del(std::move(enc));
  return 0;
}

Error LevelDB::Remove(std::string_view key) {
  // Del takes a span of strings, so the view needs a string of its own to point at.
  std::string k(key);
  (void)Del(std::span(&k, 1));
  return {};
}

// ---- hash keys

Result<int64_t> LevelDB::HSet(std::string_view key, std::string_view field,
                              std::string_view value) {
  if (Error e = CheckKey(key)) return Fail(e);
  if (Error e = CheckField(field)) return Fail(e);
  if (Error e = CheckValue(value.size())) return Fail(e);
  snap_->Put(HEncodeHashKey(key, field), std::string(value));
  // The result is 1 for a new field and for an overwritten one alike.
  return 1;
}

Result<Value> LevelDB::HGet(std::string_view key, std::string_view field) const {
  if (Error e = CheckKey(key)) return Fail(e);
  if (Error e = CheckField(field)) return Fail(e);
  // Not-found errors are passed on here, where Get would turn them into an empty value.
  return snap_->Get(HEncodeHashKey(key, field));
}

Result<std::vector<Value>> LevelDB::HMget(std::string_view key,
                                          std::span<const std::string> fields) const {
  // With no fields the result is empty before the key is looked at, so even an invalid key
  // succeeds.
  if (fields.empty()) return std::vector<Value>();
  if (Error e = CheckKey(key)) return Fail(e);
  std::vector<std::string> enc;
  enc.reserve(fields.size());
  for (const std::string& f : fields) {
    if (Error e = CheckField(f)) return Fail(e);
    enc.push_back(HEncodeHashKey(key, f));
  }
  return snap_->MGet(enc);
}

// Each pair is put as soon as it passes, so an error at the third pair leaves the first two
// pending. HKMset instead checks everything before it puts anything.
Error LevelDB::HMset(std::string_view key, std::span<const FVPair> pairs) {
  for (const FVPair& p : pairs) {
    if (Error e = CheckKey(key)) return e;
    if (Error e = CheckField(p.Field)) return e;
    if (Error e = CheckValue(p.Value.size())) return e;
    snap_->Put(HEncodeHashKey(key, p.Field), p.Value);
  }
  return {};
}

Error LevelDB::HKMset(std::span<const KFVPair> pairs) {
  // Checked like HSet: a longer key would wrap its 16-bit length and alias another key.
  for (const KFVPair& kp : pairs) {
    if (Error e = CheckKey(kp.Key)) return e;
    for (const FVPair& p : kp.Values) {
      if (Error e = CheckField(p.Field)) return e;
      if (Error e = CheckValue(p.Value.size())) return e;
    }
  }
  std::vector<std::pair<std::string, Value>> enc;
  size_t n = 0;
  for (const KFVPair& kp : pairs) n += kp.Values.size();
  enc.reserve(n);
  // By now every pair has passed, so a refused list has changed nothing and this pass needs no way
  // out.
  for (const KFVPair& kp : pairs) {
    for (const FVPair& p : kp.Values) enc.emplace_back(HEncodeHashKey(kp.Key, p.Field), p.Value);
  }
  snap_->PutAll(enc);
  return {};
}

Result<std::vector<std::vector<Value>>> LevelDB::HKMget(std::span<const KFPair> pairs) const {
  std::vector<std::vector<Value>> out;
  out.reserve(pairs.size());
  // Results follow the order of the groups, and a group without fields gives an empty list. The
  // first failing group discards the results before it.
  for (const KFPair& kp : pairs) {
    auto got = HMget(kp.Key, kp.Fields);
    if (!got) return Fail(got.error());
    out.push_back(std::move(*got));
  }
  return out;
}

Result<std::vector<FVPair>> LevelDB::HGetAll(std::string_view key) const {
  if (Error e = CheckKey(key)) return Fail(e);
  // Every store key in [start, stop) begins with start, so the field is what follows it.
  const std::string start = HEncodeHashKey(key, "");
  std::vector<FVPair> out;
  snap_->ScanRange(start, hEncodeStopKey(key), [&](std::string_view k, std::string_view v) {
    out.push_back({std::string(k.substr(start.size())), std::string(v)});
  });
  return out;
}

Result<int64_t> LevelDB::HDel(std::string_view key, std::span<const std::string> fields) {
  if (fields.empty()) return 0;
  if (Error e = CheckKey(key)) return Fail(e);
  std::vector<std::string> enc;
  enc.reserve(fields.size());
  // All fields are checked before the delete, so one bad field leaves the others untouched.
  for (const std::string& f : fields) {
    if (Error e = CheckField(f)) return Fail(e);
    enc.push_back(HEncodeHashKey(key, f));
  }
  snap_->Del(std::move(enc));
  return 0;
}

Result<int64_t> LevelDB::HClear(std::string_view key) {
  if (Error e = CheckKey(key)) return Fail(e);
  // Both bounds carry the key's length and bytes, so a key that merely begins with this one lies
  // outside the range.
  snap_->DelInRange(HEncodeHashKey(key, ""), hEncodeStopKey(key));
  return 0;
}

// ---- the engine alone

Iterator LevelDB::NewIterator() const { return Iterator(db_->NewIterator()); }

// The start is included and the limit is not. An empty limit encodes to the lowest plain key, so
// it gives an empty range and not an open one.
Iterator LevelDB::NewIteratorWithOption(std::string_view start, std::string_view limit) const {
  return Iterator(db_->NewIterator(), GetEncodeKVKey(start), GetEncodeKVKey(limit));
}

// The bounds are compared with whole store keys as they stand; callers must pass them already
// encoded.
RangeLimitIterator LevelDB::rangeLimitIterator(std::string_view min, std::string_view max,
                                               uint8_t rangeType, int64_t offset,
                                               int64_t count) const {
  return RangeLimitIterator(NewIterator(), Range{std::string(min), std::string(max), rangeType},
                            Limit{offset, count});
}

std::map<std::string, std::string> LevelDB::WrapLevelDBPrekeyRange(std::string_view prefix) const {
  // The least key above every key that begins with the prefix: trailing FF bytes dropped and
  // the last byte left raised by one; with none left, the end of the plain keys.
  std::string end(prefix);
  while (!end.empty() && static_cast<uint8_t>(end.back()) == 0xff) end.pop_back();
  std::string stop;
  if (end.empty()) {
    stop = indexVarBuf_;
    stop.push_back(static_cast<char>(KVType + 1));
  } else {
    // For the prefix 61 FF, the FF is dropped and 61 becomes 62, so 61 FF 00 is below the stop key
    // and 62 is not.
    end.back() = static_cast<char>(static_cast<uint8_t>(end.back()) + 1);
    stop = GetEncodeKVKey(end);
  }
  return snap_->GetInRange(GetEncodeKVKey(prefix), stop, RangeROpen);
}

// The prefix is matched against raw store keys, index and type included, and an empty one matches
// the whole store. Deletes go out in batches: 45,000 keys make two of 20,000 and one of 5,000. If
// a later batch fails, the earlier ones stay deleted.
Result<BigInt> LevelDB::LevelDBDelInRange(std::string_view prefix) {
  std::string limit(prefix);
  while (!limit.empty() && static_cast<uint8_t>(limit.back()) == 0xff) limit.pop_back();
  bool bounded = !limit.empty();
  if (bounded) limit.back() = static_cast<char>(static_cast<uint8_t>(limit.back()) + 1);
  auto it = db_->NewIterator();
  platform::leveldb::Batch batch;
  uint64_t count = 0;
  // A LevelDB iterator reads the store as it was when the iterator was made, so the deletes
  // written inside the loop do not disturb the walk.
  for (it->Seek(prefix); it->Valid() && (!bounded || it->key() < limit); it->Next()) {
    batch.Delete(it->key());
    if (batch.Count() == kDelBatch) {
      if (Error e = db_->Write(batch)) return Fail(e);
      count += kDelBatch;
      batch.Clear();
    }
  }
  if (batch.Count() > 0) {
    if (Error e = db_->Write(batch)) return Fail(e);
    count += batch.Count();
  }
  // A read error also ends the loop, so the status tells it apart from the end of the range.
  // Deletes already written are not undone.
  if (Error e = it->status()) return Fail(e);
  return BigInt::FromUint64(count);
}

// ---- overlay and commits

void LevelDB::ResetSnap() {
  std::unique_lock lock(snap_->mu_);
  snap_->clearLocked();
  snap_->journal_.reset();
  snap_->seq_++;
}

uint64_t LevelDB::GetSeq() const {
  std::shared_lock lock(snap_->mu_);
  return snap_->seq_;
}

Error LevelDB::Commit(std::span<const std::string> keys) {
  // The length is given because the literal begins with a zero byte; read as a C string it would
  // be an empty prefix.
  return commit(std::string_view("\x00\x01", 2), keys);
}

// Gives the result of a Save of each pair and a commit, without passing the pairs through the
// overlay on success. If the third of four pairs is invalid, nothing is written and the first two
// become pending; if the write fails, all four do.
Error LevelDB::SaveAndCommit(std::span<const KVPair> pairs) {
  using State = LeveldbSnap::State;
  // The overlay's lock comes first and the batch's locks second. The other commits take them in
  // the same order, which keeps two commits from deadlocking.
  std::unique_lock lock(snap_->mu_);
  // What the Saves would have left: the first n pairs pending.
  auto pend = [&](size_t n) {
    for (size_t i = 0; i < n; ++i) {
      snap_->putLocked(GetEncodeKVKey(pairs[i].Key), Value(pairs[i].Value));
    }
  };
  Batch& b = *kvBatch_;
  b.Lock();
  for (size_t i = 0; i < pairs.size(); ++i) {
    Error e = CheckKey(pairs[i].Key);
    if (!e) e = CheckValue(pairs[i].Value.size());
    if (e) {
      b.Unlock();
      pend(i);
      return e;
    }
    // The batch copies the key: it is built on the stack, and most are never met again.
    b.Put(ReadKey(indexVarBuf_, pairs[i].Key).view(), pairs[i].Value);
  }
  if (Error e = b.Commit()) {
    // Unlock also clears the batch, so the records of a failed write cannot slip into the next
    // commit.
    b.Unlock();
    pend(pairs.size());
    return e;
  }
  b.Unlock();
  // A key the overlay held is no longer pending; an open journal keeps what it held, as the
  // Save of it would have. A key it did not hold changes nothing there.
  for (const KVPair& p : pairs) {
    if (auto* n = snap_->findLocked(ReadKey(indexVarBuf_, p.Key).view())) {
      snap_->setLocked(*n, State::kNone, Value());
    }
  }
  snap_->compactLocked();
  return {};
}

Error LevelDB::CommitPrefix(std::string_view prefix, std::span<const std::string> keys) {
  return commit(prefix, keys);
}

// Writes the pending state of the named keys under a store prefix, and skips keys the overlay does
// not hold. With no such key the batch is still committed, empty.
Error LevelDB::commit(std::string_view prefix, std::span<const std::string> keys) {
  using State = LeveldbSnap::State;
  std::unique_lock lock(snap_->mu_);
  Batch& b = *kvBatch_;
  b.Lock();
  std::vector<LeveldbSnap::Node*> written;
  std::string sk;
  for (const std::string& k : keys) {
    // One string is reused for all the keys, which saves an allocation for each.
    sk.assign(prefix).append(k);
    auto* n = snap_->findLocked(sk);
    if (!n) continue;
    if (n->state == State::kRemoved) {
      b.Delete(sk);
    } else {
      const Value& v = n->value;
      b.Put(sk, v ? std::string_view(*v) : std::string_view());
    }
    written.push_back(n);
  }
  // Nothing has been dropped from the overlay yet, so after a failed write every key is still
  // pending and the commit can be tried again.
  if (Error e = b.Commit()) {
    b.Unlock();
    return e;
  }
  for (auto* n : written) snap_->forgetLocked(*n);
  b.Unlock();
  snap_->compactLocked();
  return {};
}

// Commits the pending plain keys under all the given prefixes in a single batch, so they reach the
// store together or not at all.
Error LevelDB::CommitPrekSnap(std::span<const std::string> prefixes) {
  using State = LeveldbSnap::State;
  std::unique_lock lock(snap_->mu_);
  Batch& b = *kvBatch_;
  b.Lock();
  const std::string base = indexVarBuf_ + static_cast<char>(KVType);
  std::vector<LeveldbSnap::Node*> written;
  for (const std::string& p : prefixes) {
    const auto pend = snap_->rangeLocked(base + p, {}, true);
    // The deletes of a prefix before its puts.
    for (auto* n : pend) {
      if (n->state != State::kRemoved) continue;
      b.Delete(n->key);
      written.push_back(n);
    }
    for (auto* n : pend) {
      if (n->state != State::kPut) continue;
      b.Put(n->key, n->value ? std::string_view(*n->value) : std::string_view());
      written.push_back(n);
    }
  }
  if (Error e = b.Commit()) {
    b.Unlock();
    return e;
  }
  for (auto* n : written) snap_->forgetLocked(*n);
  b.Unlock();
  snap_->compactLocked();
  return {};
}

// The caller must hold the overlay's lock exclusively. The overlay is left as it was on success
// and on failure, and clearing it is up to the caller.
Error LevelDB::storeSnapLocked(std::span<const KVPair> pairs) {
  using State = LeveldbSnap::State;
  Batch& b = *kvBatch_;
  b.Lock();
  // In the order the keys were met: the pending keys are distinct, so that the store ends the
  // same in any order, and sorting them all would cost more than the write.
  for (const auto& n : snap_->nodes_) {
    if (n.state == State::kRemoved) b.Delete(n.key);
  }
  for (const auto& n : snap_->nodes_) {
    if (n.state != State::kPut) continue;
    b.Put(n.key, n.value ? std::string_view(*n.value) : std::string_view());
  }
  // The extra pairs come last because a later record in a batch wins, so a pair overrides a
  // pending change to the same key. They are not checked for size here.
  for (const KVPair& p : pairs) b.Put(GetEncodeKVKey(p.Key), p.Value);
  Error e = b.Commit();
  b.Unlock();
  return e;
}

// The entries stay pending afterwards, so a second call writes them again.
Error LevelDB::StoreSnap(std::span<const KVPair> pairs) {
  std::unique_lock lock(snap_->mu_);
  return storeSnapLocked(pairs);
}

// The write and the reset happen under one lock, so no change can fall between them and be lost. A
// failed write returns before the reset and keeps everything pending.
Result<uint64_t> LevelDB::StoreSnapAndReset(std::span<const KVPair> pairs) {
  std::unique_lock lock(snap_->mu_);
  if (Error e = storeSnapLocked(pairs)) return Fail(e);
  // The number is read before it is raised: with seq_ at 4, the call returns 4 and leaves 5 for
  // the changes that follow.
  uint64_t written = snap_->seq_;
  snap_->clearLocked();
  snap_->journal_.reset();
  snap_->seq_++;
  return written;
}

}  // namespace wuzo_chain::db::leveldb
