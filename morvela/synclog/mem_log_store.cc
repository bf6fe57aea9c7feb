/*
 * Keeps message logs in memory, with openers that can be told to fail or to report a missing
 * directory. Each class guards its state with its own mutex.
 */
#include "morvela/synclog/mem_log_store.h"

namespace morvela::synclog {

using platform::error::Error;

uint64_t MemLogStore::Append(std::string payload) {
  std::lock_guard lock(mu_);
  // Incremented before use, so the first record gets sequence 1 and LastSeq() is 0 only while
  // nothing was ever appended.
  msgs_[++last_] = std::move(payload);
  return last_;
}

void MemLogStore::Remove(uint64_t seq) {
  std::lock_guard lock(mu_);
  msgs_.erase(seq);
}

uint64_t MemLogStore::LastSeq() {
  std::lock_guard lock(mu_);
  return last_;
}

Error MemLogStore::LoadMsg(uint64_t seq, StoreMsg& sm) {
  std::lock_guard lock(mu_);
  // Counted before the checks, so failed loads count too.
  ++loads_;
  if (seq > last_) return Error::New("stream store EOF");
  auto it = msgs_.find(seq);
  if (it == msgs_.end()) return Error::New("no message found");
  sm.buf.assign(it->second);
  // The view points into sm.buf, so it is set only after the assignment, which may reallocate the
  // buffer.
  sm.Msg = sm.buf;
  sm.Seq = seq;
  return {};
}

uint64_t MemLogStore::Loads() {
  std::lock_guard lock(mu_);
  return loads_;
}

void MemLogStore::SetLost(LostData lost) {
  std::lock_guard lock(mu_);
  lost_ = std::move(lost);
}

LostData MemLogStore::Lost() {
  std::lock_guard lock(mu_);
  return lost_;
}

void MemLogStores::Missing(const std::string& storeDir) {
  std::lock_guard lock(mu_);
  missing_.insert(storeDir);
}

std::shared_ptr<MemLogStore> MemLogStores::Get(const std::string& storeDir) {
  std::lock_guard lock(mu_);
  // Later calls for the same directory return the same store, so records appended through one
  // handle are seen through the others.
  auto& s = stores_[storeDir];
  if (!s) s = std::make_shared<MemLogStore>();
  return s;
}

void MemLogStores::FailOpen(const std::string& storeDir, std::string text) {
  std::lock_guard lock(mu_);
  failures_[storeDir] = std::move(text);
}

LogStoreOpener MemLogStores::Opener() {
  // The opener captures this, so the MemLogStores object must outlive it.
  return [this](const std::string& storeDir) -> platform::error::Result<std::shared_ptr<LogStore>> {
    {
      // Released before Get below, which locks the same non-recursive mutex. A directory that is
      // set both failing and missing reports the failure.
      std::lock_guard lock(mu_);
      auto f = failures_.find(storeDir);
      if (f != failures_.end()) return platform::error::Fail(f->second);
      if (missing_.contains(storeDir)) {
        return platform::error::Fail(platform::error::Wrap(storeDir, ErrNoStore));
      }
    }
    return Get(storeDir);
  };
}

}  // namespace morvela::synclog
