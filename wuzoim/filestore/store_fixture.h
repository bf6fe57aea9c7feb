#pragma once

// Test fixture: a store in a directory of its own, opened, used and released through the store's
// operations as a caller uses them.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "wuzoim/filestore/filestore.h"
#include "wuzoim/filestore/record.h"

namespace wuzoim::filestore::testing {

class TestStore {
  std::string dir_;

 public:
  explicit TestStore(std::string dir, FileStoreConfig fc = {}, StreamConfig sc = {})
      : dir_(std::move(dir)), fc(std::move(fc)), sc(std::move(sc)) {
    this->fc.StoreDir = dir_;
    this->fc.Cipher = NoCipher;
    if (this->sc.Name.empty()) this->sc.Name = "db-global";
  }

  const std::string& dir() const { return dir_; }
  std::string stateFile() const { return dir_ + "/msgs/index.db"; }

  Error Open() {
    auto r = NewFileStoreWithCreated(fc, sc, std::chrono::system_clock::now());
    if (!r) return r.error();
    fs = *r;
    return Error();
  }
  // Drops the handle: the store is gone when this returns.
  void Release() { fs.reset(); }
  void DropStateFile() const {
    std::error_code ec;
    std::filesystem::remove(stateFile(), ec);
  }

  // Appends a record and gives its sequence.
  Result<uint64_t> Put(std::string_view subj, std::string_view msg, std::string_view hdr = {},
                       int64_t ts = 0) {
    std::unique_lock lk(fs->mu);
    if (ts == 0) ts = fs->now();
    if (Error err = fs->storeRawMsg(lk, subj, bytesOf(hdr), bytesOf(msg), 0, ts, 0)) {
      return platform::error::Fail(err);
    }
    return fs->state.LastSeq;
  }
  Result<uint64_t> Put(size_t size) { return Put("", std::string(size, 'x')); }
  // Removes as a caller does, leaving a tombstone behind.
  Result<bool> Remove(uint64_t seq) {
    std::unique_lock lk(fs->mu, std::defer_lock);
    return fs->removeMsg(lk, seq, false, false, true);
  }
  Result<uint64_t> Purge(uint64_t fseq = 0) { return fs->purge(fseq); }

  FileStoreConfig fc;
  StreamConfig sc;
  std::shared_ptr<FileStore> fs;
};

}  // namespace wuzoim::filestore::testing
