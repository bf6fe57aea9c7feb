#pragma once

#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "morvela/synclog/log_store.h"

namespace morvela::synclog {

// An in-memory log store: records keyed by sequence, with gaps where sequences were removed.
class MemLogStore : public LogStore {
 public:
  // Appends a record under the next sequence and returns that sequence.
  uint64_t Append(std::string payload);
  // Drops a stored sequence, leaving a gap (the last sequence does not move).
  void Remove(uint64_t seq);

  uint64_t LastSeq() override;
  platform::error::Error LoadMsg(uint64_t seq, StoreMsg& sm) override;

  // How many loads were asked for, to check what a replay read.
  uint64_t Loads();

  void SetLost(LostData lost);
  LostData Lost() override;

 private:
  std::mutex mu_;
  std::map<uint64_t, std::string> msgs_;
  uint64_t last_ = 0;
  uint64_t loads_ = 0;
  LostData lost_;
};

// Stores by directory, opened on demand (empty when first seen); failing or missing directories
// can be set.
class MemLogStores {
 public:
  std::shared_ptr<MemLogStore> Get(const std::string& storeDir);
  void FailOpen(const std::string& storeDir, std::string text);
  // Opening storeDir gives ErrNoStore.
  void Missing(const std::string& storeDir);
  LogStoreOpener Opener();

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<MemLogStore>> stores_;
  std::map<std::string, std::string> failures_;
  std::set<std::string> missing_;
};

}  // namespace morvela::synclog
