#include "wuzo_chain/db/leveldb/leveldb.h"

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

namespace {

Error CheckKey(std::string_view k) {
  return k.empty() || k.size() > MaxKeySize ? errKeySize : Error();
}
Error CheckField(std::string_view f) {
  return f.empty() || f.size() > MaxHashFieldSize ? errHashFieldSize : Error();
}
Error CheckValue(size_t n) { return n > MaxValueSize ? errValueSize : Error(); }

// A read that the engine did not find is no value to the plain-key readers.
Result<Value> NotFoundIsNone(Result<Value> got) {
  if (!got && platform::error::Is(got.error(), ErrNotFound)) return Value();
  return got;
}

constexpr size_t kDelBatch = 20'000;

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
  kvBatch_ = NewBatch();
  hashBatch_ = NewBatch();
  snap_ = SetSnap();
}

void LevelDB::SetEngine(std::shared_ptr<Engine> db) {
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

std::string LevelDB::hEncodeStopKey(std::string_view key) const {
  std::string k = HEncodeHashKey(key, "");
  k.back() = hashStopSep;
  return k;
}

Result<size_t> LevelDB::checkKeyIndex(std::string_view storeKey) const {
  if (storeKey.size() < indexVarBuf_.size()) return Fail("key is too small");
  if (!storeKey.starts_with(indexVarBuf_)) return Fail("invalid db index");
  return indexVarBuf_.size();
}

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
  size_t n = static_cast<uint8_t>(storeKey[pos]) << 8 | static_cast<uint8_t>(storeKey[pos + 1]);
  pos += 2;
  if (storeKey.size() < pos + n) return Fail(errHashKey);
  std::string key(storeKey.substr(pos, n));
  pos += n;
  if (storeKey.size() <= pos || storeKey[pos] != hashStartSep) return Fail(errHashKey);
  return std::pair{std::move(key), std::string(storeKey.substr(pos + 1))};
}

// ---- plain keys

Result<Value> LevelDB::Get(std::string_view key) const {
  if (Error e = CheckKey(key)) return Fail(e);
  return NotFoundIsNone(snap_->Get(GetEncodeKVKey(key)));
}

Result<std::optional<Value>> LevelDB::Find(std::string_view key) const {
  auto v = Get(key);
  if (!v) return Fail(v.error());
  return std::optional<Value>(std::move(*v));
}

Result<int64_t> LevelDB::Exists(std::string_view key) const {
  if (Error e = CheckKey(key)) return Fail(e);
  auto v = NotFoundIsNone(snap_->Get(GetEncodeKVKey(key)));
  if (!v) return Fail(v.error());
  return v->has_value() ? 1 : 0;
}

Result<bool> LevelDB::CheckHashExist(std::string_view key) const {
  auto n = Exists(key);
  if (!n) return Fail(n.error());
  return *n == 1;
}

Result<bool> LevelDB::Has(std::string_view key) const {
  if (Error e = CheckKey(key)) return Fail(e);
  return snap_->Has(GetEncodeKVKey(key));
}

Error LevelDB::Set(std::string_view key, std::string_view value) {
  if (Error e = CheckKey(key)) return e;
  if (Error e = CheckValue(value.size())) return e;
  return snap_->Put(GetEncodeKVKey(key), std::string(value));
}

Error LevelDB::Save(std::string_view key, const Value& value) {
  if (Error e = CheckKey(key)) return e;
  if (Error e = CheckValue(value ? value->size() : 0)) return e;
  return snap_->Put(GetEncodeKVKey(key), value);
}

Result<std::vector<Value>> LevelDB::MGet(std::span<const std::string> keys) const {
  std::vector<std::string> enc;
  enc.reserve(keys.size());
  for (const std::string& k : keys) {
    if (Error e = CheckKey(k)) return Fail(e);
    enc.push_back(GetEncodeKVKey(k));
  }
  return snap_->MGet(enc);
}

Error LevelDB::MSet(std::span<const KVPair> pairs) {
  for (const KVPair& p : pairs) {
    if (Error e = CheckKey(p.Key)) return e;
    if (Error e = CheckValue(p.Value.size())) return e;
    snap_->Put(GetEncodeKVKey(p.Key), p.Value);
  }
  return {};
}

Result<int64_t> LevelDB::Del(std::span<const std::string> keys) {
  if (keys.empty()) return 0;
  std::vector<std::string> enc;
  enc.reserve(keys.size());
  for (const std::string& k : keys) enc.push_back(GetEncodeKVKey(k));
  snap_->Del(std::move(enc));
  return 0;
}

Error LevelDB::Remove(std::string_view key) {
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
  return 1;
}

Result<Value> LevelDB::HGet(std::string_view key, std::string_view field) const {
  if (Error e = CheckKey(key)) return Fail(e);
  if (Error e = CheckField(field)) return Fail(e);
  return snap_->Get(HEncodeHashKey(key, field));
}

Result<std::vector<Value>> LevelDB::HMget(std::string_view key,
                                          std::span<const std::string> fields) const {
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
  for (const KFVPair& kp : pairs) {
    for (const FVPair& p : kp.Values) snap_->Put(HEncodeHashKey(kp.Key, p.Field), p.Value);
  }
  return {};
}

Result<std::vector<std::vector<Value>>> LevelDB::HKMget(std::span<const KFPair> pairs) const {
  std::vector<std::vector<Value>> out;
  out.reserve(pairs.size());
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
  for (const std::string& f : fields) {
    if (Error e = CheckField(f)) return Fail(e);
    enc.push_back(HEncodeHashKey(key, f));
  }
  snap_->Del(std::move(enc));
  return 0;
}

Result<int64_t> LevelDB::HClear(std::string_view key) {
  if (Error e = CheckKey(key)) return Fail(e);
  snap_->DelInRange(HEncodeHashKey(key, ""), hEncodeStopKey(key));
  return 0;
}

// ---- the engine alone

Iterator LevelDB::NewIterator() const { return Iterator(db_->NewIterator()); }

Iterator LevelDB::NewIteratorWithOption(std::string_view start, std::string_view limit) const {
  return Iterator(db_->NewIterator(), GetEncodeKVKey(start), GetEncodeKVKey(limit));
}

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
    end.back() = static_cast<char>(static_cast<uint8_t>(end.back()) + 1);
    stop = GetEncodeKVKey(end);
  }
  return snap_->GetInRange(GetEncodeKVKey(prefix), stop, RangeROpen);
}

Result<BigInt> LevelDB::LevelDBDelInRange(std::string_view prefix) {
  std::string limit(prefix);
  while (!limit.empty() && static_cast<uint8_t>(limit.back()) == 0xff) limit.pop_back();
  bool bounded = !limit.empty();
  if (bounded) limit.back() = static_cast<char>(static_cast<uint8_t>(limit.back()) + 1);
  auto it = db_->NewIterator();
  platform::leveldb::Batch batch;
  uint64_t count = 0;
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
  return commit(std::string_view("\x00\x01", 2), keys);
}

Error LevelDB::SaveAndCommit(std::span<const KVPair> pairs) {
  std::unique_lock lock(snap_->mu_);
  std::vector<std::string> enc;
  enc.reserve(pairs.size());
  auto pend = [&] {
    for (size_t i = 0; i < enc.size(); ++i) snap_->putLocked(enc[i], Value(pairs[i].Value));
  };
  Batch& b = *kvBatch_;
  b.Lock();
  for (const KVPair& p : pairs) {
    Error e = CheckKey(p.Key);
    if (!e) e = CheckValue(p.Value.size());
    if (e) {
      b.Unlock();
      pend();
      return e;
    }
    enc.push_back(GetEncodeKVKey(p.Key));
    snap_->journalLocked(enc.back());
    b.Put(enc.back(), p.Value);
  }
  if (Error e = b.Commit()) {
    b.Unlock();
    pend();
    return e;
  }
  for (const std::string& k : enc) snap_->forgetLocked(k);
  b.Unlock();
  return {};
}

Error LevelDB::CommitPrefix(std::string_view prefix, std::span<const std::string> keys) {
  return commit(prefix, keys);
}

Error LevelDB::commit(std::string_view prefix, std::span<const std::string> keys) {
  std::unique_lock lock(snap_->mu_);
  Batch& b = *kvBatch_;
  b.Lock();
  std::vector<std::string> written;
  for (const std::string& k : keys) {
    std::string sk = std::string(prefix) + k;
    auto w = snap_->findLocked(sk);
    if (!w) continue;
    if (w->removed) {
      b.Delete(sk);
    } else {
      const Value& v = w->put->second;
      b.Put(sk, v ? std::string_view(*v) : std::string_view());
    }
    written.push_back(std::move(sk));
  }
  if (Error e = b.Commit()) {
    b.Unlock();
    return e;
  }
  for (const std::string& k : written) snap_->forgetLocked(k);
  b.Unlock();
  return {};
}

Error LevelDB::CommitPrekSnap(std::span<const std::string> prefixes) {
  std::unique_lock lock(snap_->mu_);
  Batch& b = *kvBatch_;
  b.Lock();
  const std::string base = indexVarBuf_ + static_cast<char>(KVType);
  std::vector<std::string> dels, puts;
  for (const std::string& p : prefixes) {
    const std::string full = base + p;
    for (auto r = snap_->rem_.lower_bound(full); r != snap_->rem_.end() && r->starts_with(full);
         ++r) {
      b.Delete(*r);
      dels.push_back(*r);
    }
    for (auto k = snap_->keys_.lower_bound(full);
         k != snap_->keys_.end() && k->first.starts_with(full); ++k) {
      b.Put(k->first, k->second ? std::string_view(*k->second) : std::string_view());
      puts.push_back(k->first);
    }
  }
  if (Error e = b.Commit()) {
    b.Unlock();
    return e;
  }
  for (const std::string& k : dels) snap_->forgetLocked(k);
  for (const std::string& k : puts) snap_->forgetLocked(k);
  b.Unlock();
  return {};
}

Error LevelDB::storeSnapLocked(std::span<const KVPair> pairs) {
  Batch& b = *kvBatch_;
  b.Lock();
  for (const std::string& k : snap_->rem_) b.Delete(k);
  for (const auto& [k, v] : snap_->keys_) b.Put(k, v ? std::string_view(*v) : std::string_view());
  for (const KVPair& p : pairs) b.Put(GetEncodeKVKey(p.Key), p.Value);
  Error e = b.Commit();
  b.Unlock();
  return e;
}

Error LevelDB::StoreSnap(std::span<const KVPair> pairs) {
  std::unique_lock lock(snap_->mu_);
  return storeSnapLocked(pairs);
}

Result<uint64_t> LevelDB::StoreSnapAndReset(std::span<const KVPair> pairs) {
  std::unique_lock lock(snap_->mu_);
  if (Error e = storeSnapLocked(pairs)) return Fail(e);
  uint64_t written = snap_->seq_;
  snap_->clearLocked();
  snap_->journal_.reset();
  snap_->seq_++;
  return written;
}

}  // namespace wuzo_chain::db::leveldb
