#include "wuzo_chain/db/leveldb/snap.h"

#include <mutex>

namespace wuzo_chain::db::leveldb {

const Error ErrNotFound = Error::New("leveldb: not found");

const LeveldbSnap::Where* LeveldbSnap::findLocked(std::string_view key) const {
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : &it->second;
}

void LeveldbSnap::putLocked(std::string key, Value value) {
  if (auto w = index_.find(key); w != index_.end()) {
    if (!w->second.removed) {
      w->second.put->second = std::move(value);
      return;
    }
    auto r = w->second.rem;
    index_.erase(w);
    rem_.erase(r);
  }
  auto it = keys_.emplace(std::move(key), std::move(value)).first;
  index_.emplace(std::string_view(it->first), Where{it, {}, false});
}

void LeveldbSnap::removeLocked(std::string key) {
  if (auto w = index_.find(key); w != index_.end()) {
    if (w->second.removed) return;
    auto it = w->second.put;
    index_.erase(w);
    keys_.erase(it);
  }
  auto r = rem_.insert(std::move(key)).first;
  index_.emplace(std::string_view(*r), Where{{}, r, true});
}

void LeveldbSnap::forgetLocked(std::string_view key) {
  auto w = index_.find(key);
  if (w == index_.end()) return;
  Where at = w->second;
  index_.erase(w);
  if (at.removed) {
    rem_.erase(at.rem);
  } else {
    keys_.erase(at.put);
  }
}

void LeveldbSnap::clearLocked() {
  index_.clear();
  keys_.clear();
  rem_.clear();
}

void LeveldbSnap::journalLocked(std::string_view key) {
  if (!journal_) return;
  Undo& u = journal_->emplace_back(Undo{std::string(key), {}});
  if (const Where* w = findLocked(key)) {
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
  std::unique_lock lock(mu_);
  journalLocked(key);
  putLocked(std::move(key), std::move(value));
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
  if (const Where* w = findLocked(key)) {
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
  if (const Where* w = findLocked(key)) return !w->removed;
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
    if (const Where* w = findLocked(k)) {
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
