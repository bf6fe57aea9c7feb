/*
 * Adapts the on-disk file store to the LogStore interface and supplies the opener that creates
 * such stores. The opener checks the directory, opens the store with fixed settings and wraps it
 * in a FileLogStore. Loads go through one holder message kept in the adapter, so they run one at a
 * time under its mutex, while LastSeq and Lost do not take that mutex.
 */
#include "morvela/synclog/file_log_store.h"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <utility>

#include "wuzoim/filestore/filestore.h"

namespace morvela::synclog {

namespace {

namespace fstore = wuzoim::filestore;

class FileLogStore : public LogStore {
 public:
  explicit FileLogStore(std::shared_ptr<fstore::FileStore> fs) : fs_(std::move(fs)) {}

  uint64_t LastSeq() override {
    fstore::StreamState st;
    fs_->FastState(&st);
    return st.LastSeq;
  }

  platform::error::Error LoadMsg(uint64_t seq, StoreMsg& sm) override {
    std::lock_guard lk(mu_);
    // The caller's storage is lent to the store's holder for the load and handed back filled.
    std::swap(held_.buf, sm.buf);
    auto r = fs_->LoadMsg(seq, &held_);
    // Handed back before the result is checked, so the caller has its buffer again on failure too.
    std::swap(held_.buf, sm.buf);
    if (!r) {
      sm.Msg = {};
      return r.error();
    }
    // Only the sizes are taken from held_, as its bytes now live in sm.buf: the message follows
    // the header there. The view holds until sm.buf is changed or lent again.
    sm.Msg = std::string_view(sm.buf).substr(held_.hdr.size(), held_.Msg.size());
    sm.Seq = held_.Seq;
    return platform::error::Error();
  }

  LostData Lost() override {
    LostData out;
    if (auto ld = fs_->lostData()) {
      out.Msgs = std::move(ld->Msgs);
      out.Bytes = ld->Bytes;
    }
    return out;
  }

 private:
  std::shared_ptr<fstore::FileStore> fs_;
  std::mutex mu_;
  fstore::StoreMsg held_;
};

}  // namespace

LogStoreOpener FileLogStoreOpener() {
  return [](const std::string& storeDir) -> platform::error::Result<std::shared_ptr<LogStore>> {
    std::error_code ec;
    if (!std::filesystem::is_directory(storeDir, ec)) {
      if (std::filesystem::exists(storeDir, ec)) {
        return platform::error::Fail(storeDir + ": not a directory");
      }
      // Only a path not found to exist carries ErrNoStore, so a caller can tell a missing store
      // from one that fails to open.
      return platform::error::Fail(platform::error::Wrap(storeDir, ErrNoStore));
    }
    fstore::FileStoreConfig fc;
    fc.StoreDir = storeDir;
    fc.Cipher = fstore::NoCipher;
    fc.Compression = fstore::S2Compression;
    fstore::StreamConfig sc;
    sc.Name = "db-global";
    sc.Storage = fstore::FileStorage;
    auto fs = fstore::NewFileStoreWithCreated(fc, sc, std::chrono::system_clock::now());
    // The store's own errors do not say which of the thousand stores they came from.
    if (!fs) return platform::error::Fail(platform::error::Wrap(storeDir, fs.error()));
    return std::make_shared<FileLogStore>(std::move(*fs));
  };
}

}  // namespace morvela::synclog
