/*
 * Wraps LevelDB's in-memory environment, write batch and iterator so that callers deal in string
 * views and the project's own errors. A batch passes each record straight to the engine's batch
 * and keeps its own count beside it. Loading a serialised batch first decodes it in full and then
 * replays it through the same Put and Delete, so both stay in step.
 */
#include "platform/leveldb/engine.h"

#include <leveldb/env.h>
#include <leveldb/helpers/memenv.h>
#include <leveldb/iterator.h>
#include <leveldb/write_batch.h>

#include <vector>

namespace platform::leveldb {

MemEnv::MemEnv() : env_(::leveldb::NewMemEnv(::leveldb::Env::Default())) {}
MemEnv::~MemEnv() { delete env_; }

Batch::Batch() : b_(std::make_unique<::leveldb::WriteBatch>()) {}
Batch::~Batch() = default;

void Batch::Put(std::string_view key, std::string_view value) {
  b_->Put({key.data(), key.size()}, {value.data(), value.size()});
  // Counts records, not distinct keys: putting one key twice adds two.
  count_++;
}

void Batch::Delete(std::string_view key) {
  b_->Delete({key.data(), key.size()});
  count_++;
}

void Batch::Clear() {
  b_->Clear();
  count_ = 0;
}

namespace {

// Reads seven bits per byte, lowest group first, until a byte without the high bit: AC 02 gives
// 0x2C + (2 << 7) = 300. The bytes read are consumed even on failure.
bool Varint(std::string_view& in, uint64_t* v) {
  *v = 0;
  // Shifts 0 to 28 allow at most five bytes; a longer or cut-off number is refused.
  for (int shift = 0; shift <= 28 && !in.empty(); shift += 7) {
    auto c = static_cast<uint8_t>(in.front());
    in.remove_prefix(1);
    *v |= uint64_t{c & 0x7fu} << shift;
    if ((c & 0x80) == 0) return true;
  }
  return false;
}

bool String(std::string_view& in, std::string_view* s) {
  uint64_t n = 0;
  // A length beyond the remaining bytes is refused before slicing, so the view stays inside the
  // input.
  if (!Varint(in, &n) || n > in.size()) return false;
  *s = in.substr(0, n);
  in.remove_prefix(n);
  return true;
}

}  // namespace

error::Error Batch::Load(std::string_view data) {
  static const error::Error bad = error::Error::New("leveldb: malformed write batch");
  if (data.size() < 12) return bad;
  // The eight sequence bytes are skipped; only the count at offset 8 is used.
  uint32_t count = 0;
  for (int i = 0; i < 4; i++) count |= uint32_t{static_cast<uint8_t>(data[8 + i])} << (8 * i);
  std::string_view in = data.substr(12);
  struct Rec {
    bool put;
    std::string_view key, value;
  };
  // The records hold views into data and are gathered first, so a fault in the last one leaves the
  // batch untouched.
  std::vector<Rec> recs;
  while (!in.empty()) {
    uint8_t tag = static_cast<uint8_t>(in.front());
    in.remove_prefix(1);
    Rec r{tag == 1, {}, {}};
    // The value is read only for a put; a delete record ends after its key.
    if (tag > 1 || !String(in, &r.key) || (r.put && !String(in, &r.value))) return bad;
    recs.push_back(r);
  }
  if (recs.size() != count) return bad;
  Clear();
  for (const Rec& r : recs) r.put ? Put(r.key, r.value) : Delete(r.key);
  return {};
}

Iterator::Iterator(::leveldb::Iterator* it, std::shared_ptr<const void> keepAlive)
    : it_(it), keepAlive_(std::move(keepAlive)) {}
// The body runs before keepAlive_ is released, so the engine's iterator goes before the store it
// reads from.
Iterator::~Iterator() { delete it_; }
bool Iterator::Valid() const { return it_->Valid(); }
void Iterator::SeekToFirst() { it_->SeekToFirst(); }
void Iterator::SeekToLast() { it_->SeekToLast(); }
void Iterator::Seek(std::string_view key) { it_->Seek({key.data(), key.size()}); }
void Iterator::Next() { it_->Next(); }
void Iterator::Prev() { it_->Prev(); }
// The view points into the engine's memory and holds only until the iterator moves; copy the bytes
// to keep them.
std::string_view Iterator::key() const {
  auto k = it_->key();
  return {k.data(), k.size()};
}
std::string_view Iterator::value() const {
  auto v = it_->value();
  return {v.data(), v.size()};
}
error::Error Iterator::status() const {
  auto s = it_->status();
  if (s.ok()) return {};
  return error::Error::New(s.ToString());
}

}  // namespace platform::leveldb
