#include "wuzo_chain/db/leveldb/snap.h"

#include <mutex>

namespace wuzo_chain::db::leveldb {

const Error ErrNotFound = Error::New("leveldb: not found");

void LeveldbSnap::KeyFilter::Reset(size_t keys) {
  size_t bits = size_t{1} << 16;
  while (bits < keys * 128) bits <<= 1;
  bits_.assign(bits / 64, 0);
  adds_ = 0;
}

void LeveldbSnap::noteLocked(uint64_t h) {
  if (filter_.Full()) {
    filter_.Reset(keys_.size() + rem_.size());
    for (const auto& [k, _] : keys_) filter_.Add(KeyFilter::Hash(k));
    for (const std::string& k : rem_) filter_.Add(KeyFilter::Hash(k));
  }
  filter_.Add(h);
}

std::optional<LeveldbSnap::Where> LeveldbSnap::findLocked(std::string_view key, uint64_t h) const {
  if (!filter_.May(h)) return std::nullopt;
  if (auto it = keys_.find(key); it != keys_.end()) return Where{it, false};
  if (!rem_.empty() && rem_.contains(key)) return Where{keys_.end(), true};
  return std::nullopt;
}

void LeveldbSnap::putLocked(std::string key, Value value, uint64_t h) {
  const bool met = filter_.May(h);
  if (met && !rem_.empty()) {
    if (auto r = rem_.find(key); r != rem_.end()) rem_.erase(r);
  }
  auto it = met ? keys_.lower_bound(key) : keys_.end();
  if (met && it != keys_.end() && it->first == key) {
    it->second = std::move(value);
    return;
  }
  noteLocked(h);
  if (met) {
    keys_.emplace_hint(it, std::move(key), std::move(value));
  } else {
    keys_.emplace(std::move(key), std::move(value));
  }
}

void LeveldbSnap::removeLocked(std::string key) {
  const uint64_t h = KeyFilter::Hash(key);
  if (filter_.May(h)) {
    if (auto it = keys_.find(key); it != keys_.end()) keys_.erase(it);
  }
  if (rem_.insert(std::move(key)).second) noteLocked(h);
}

void LeveldbSnap::forgetLocked(std::string_view key) {
  if (!filter_.May(KeyFilter::Hash(key))) return;
  if (auto it = keys_.find(key); it != keys_.end()) keys_.erase(it);
  if (auto r = rem_.find(key); r != rem_.end()) rem_.erase(r);
}

void LeveldbSnap::clearLocked() {
  keys_.clear();
  rem_.clear();
  filter_ = KeyFilter();
}

void LeveldbSnap::journalLocked(std::string_view key, uint64_t h) {
  if (!journal_) return;
  Undo& u = journal_->emplace_back(Undo{std::string(key), {}});
  if (auto w = findLocked(key, h)) {
    if (w->removed) {
      u.prior.removed = true;
    } else {
      u.prior.put = w->put->second;
    }
  }
}

void LeveldbSnap::OpenJournal() {
  std::unique_lock lock(mu_);
  journal_.emplace();
}

void LeveldbSnap::CloseJournal() {
  std::unique_lock lock(mu_);
  journal_.reset();
}

void LeveldbSnap::DropJournal() {
  std::unique_lock lock(mu_);
  if (!journal_) return;
  for (auto u = journal_->rbegin(); u != journal_->rend(); ++u) {
    forgetLocked(u->key);
    if (u->prior.put) putLocked(u->key, std::move(*u->prior.put));
    if (u->prior.removed) removeLocked(std::move(u->key));
  }
  journal_.reset();
}

Error LeveldbSnap::Put(std::string key, Value value) {
  const uint64_t h = KeyFilter::Hash(key);
  std::unique_lock lock(mu_);
  journalLocked(key, h);
  putLocked(std::move(key), std::move(value), h);
  return {};
}

void LeveldbSnap::Del(std::vector<std::string> keys) {
  std::unique_lock lock(mu_);
  for (std::string& k : keys) {
    journalLocked(k);
    removeLocked(std::move(k));
  }
}

Result<Value> LeveldbSnap::Get(std::string_view key) const {
  std::shared_lock lock(mu_);
  if (auto w = findLocked(key)) {
    if (w->removed) return Value();
    return w->put->second;
  }
  auto got = db_->Get(key);
  if (!got) return std::unexpected(got.error());
  if (!*got) return std::unexpected(ErrNotFound);
  if ((*got)->empty()) return Value();
  return std::move(*got);
}

Result<bool> LeveldbSnap::Has(std::string_view key) const {
  std::shared_lock lock(mu_);
  if (auto w = findLocked(key)) return !w->removed;
  auto got = db_->Get(key);
  if (!got) return std::unexpected(got.error());
  return got->has_value();
}

std::vector<Value> LeveldbSnap::MGet(std::span<const std::string> keys) const {
  std::shared_lock lock(mu_);
  std::vector<Value> out;
  out.reserve(keys.size());
  std::unique_ptr<platform::leveldb::Iterator> it;
  for (const std::string& k : keys) {
    if (auto w = findLocked(k)) {
      if (w->removed) {
        out.emplace_back();
      } else {
        out.push_back(w->put->second);
      }
      continue;
    }
    if (!it) it = db_->NewIterator();
    it->Seek(k);
    if (it->Valid() && it->key() == k) {
      out.emplace_back(std::string(it->value()));
    } else {
      out.emplace_back(std::string());
    }
  }
  return out;
}

std::map<std::string, std::string> LeveldbSnap::GetInRange(std::string_view start,
                                                           std::string_view stop,
                                                           uint8_t /*rangeType*/) const {
  std::map<std::string, std::string> out;
  ScanRange(start, stop,
            [&](std::string_view k, std::string_view v) { out.emplace_hint(out.end(), k, v); });
  return out;
}

void LeveldbSnap::DelInRange(std::string_view start, std::string_view stop) {
  std::unique_lock lock(mu_);
  std::vector<std::string> found;
  auto it = db_->NewIterator();
  for (it->Seek(start); it->Valid() && it->key() < stop; it->Next()) {
    found.emplace_back(it->key());
  }
  it.reset();
  auto first = keys_.lower_bound(start);
  auto last = first;
  while (last != keys_.end() && last->first < stop) found.push_back((last++)->first);
  for (const std::string& k : found) journalLocked(k);
  for (std::string& k : found) removeLocked(std::move(k));
}

PendingKeys LeveldbSnap::GetKeys() const {
  std::shared_lock lock(mu_);
  return keys_;
}

PendingRem LeveldbSnap::GetRem() const {
  std::shared_lock lock(mu_);
  return rem_;
}

}  // namespace wuzo_chain::db::leveldb
