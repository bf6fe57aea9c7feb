#include "wuzo_chain/db/leveldb/snap.h"

#include <mutex>

namespace wuzo_chain::db::leveldb {

const Error ErrNotFound = Error::New("leveldb: not found");

void LeveldbSnap::journalLocked(std::string_view key) {
  if (!journal_) return;
  Undo& u = journal_->emplace_back(Undo{std::string(key), {}});
  if (auto it = keys_.find(key); it != keys_.end()) u.prior.put = it->second;
  u.prior.removed = !rem_.empty() && rem_.contains(key);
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
    keys_.erase(u->key);
    rem_.erase(u->key);
    if (u->prior.put) keys_.emplace(u->key, std::move(*u->prior.put));
    if (u->prior.removed) rem_.insert(std::move(u->key));
  }
  journal_.reset();
}

// One walk down the pending tree serves the journal, the lookup and the insert: the keys share
// long prefixes, so each walk compares much of every key it passes.
Error LeveldbSnap::Put(std::string key, Value value) {
  std::unique_lock lock(mu_);
  auto it = keys_.lower_bound(key);
  bool found = it != keys_.end() && it->first == key;
  auto gone = rem_.empty() ? rem_.end() : rem_.find(key);
  if (journal_) {
    Undo& u = journal_->emplace_back(Undo{key, {}});
    if (found) u.prior.put = it->second;
    u.prior.removed = gone != rem_.end();
  }
  if (gone != rem_.end()) rem_.erase(gone);
  if (found) {
    it->second = std::move(value);
  } else {
    keys_.emplace_hint(it, std::move(key), std::move(value));
  }
  return {};
}

// One lookup in each tree per key: the journal learns from them what the overlay held.
void LeveldbSnap::Del(std::vector<std::string> keys) {
  std::unique_lock lock(mu_);
  for (std::string& k : keys) {
    auto it = keys_.find(k);
    if (journal_) {
      Undo& u = journal_->emplace_back(Undo{k, {}});
      if (it != keys_.end()) u.prior.put = std::move(it->second);
      u.prior.removed = rem_.contains(k);
    }
    if (it != keys_.end()) keys_.erase(it);
    rem_.insert(std::move(k));
  }
}

Result<Value> LeveldbSnap::Get(std::string_view key) const {
  std::shared_lock lock(mu_);
  if (!rem_.empty() && rem_.contains(key)) return Value();
  if (auto it = keys_.find(key); it != keys_.end()) return it->second;
  auto got = db_->Get(key);
  if (!got) return std::unexpected(got.error());
  if (!*got) return std::unexpected(ErrNotFound);
  if ((*got)->empty()) return Value();
  return std::move(*got);
}

Result<bool> LeveldbSnap::Has(std::string_view key) const {
  std::shared_lock lock(mu_);
  if (rem_.contains(key)) return false;
  if (keys_.contains(key)) return true;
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
    if (rem_.contains(k)) {
      out.emplace_back();
      continue;
    }
    if (auto p = keys_.find(k); p != keys_.end()) {
      out.push_back(p->second);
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
  keys_.erase(first, last);
  for (std::string& k : found) rem_.insert(std::move(k));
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
