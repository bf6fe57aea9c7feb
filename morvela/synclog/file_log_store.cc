#include "morvela/synclog/file_log_store.h"

#include <chrono>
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
    std::swap(held_.buf, sm.buf);
    if (!r) {
      sm.Msg = {};
      return r.error();
    }
    sm.Msg = std::string_view(sm.buf).substr(held_.hdr.size(), held_.Msg.size());
    sm.Seq = held_.Seq;
    return platform::error::Error();
  }

 private:
  std::shared_ptr<fstore::FileStore> fs_;
  std::mutex mu_;
  fstore::StoreMsg held_;
};

}  // namespace

LogStoreOpener FileLogStoreOpener() {
  return [](const std::string& storeDir) -> platform::error::Result<std::shared_ptr<LogStore>> {
    fstore::FileStoreConfig fc;
    fc.StoreDir = storeDir;
    fc.Cipher = fstore::NoCipher;
    fc.Compression = fstore::S2Compression;
    fstore::StreamConfig sc;
    sc.Name = "db-global";
    sc.Storage = fstore::FileStorage;
    auto fs = fstore::NewFileStoreWithCreated(fc, sc, std::chrono::system_clock::now());
    if (!fs) return std::unexpected(fs.error());
    return std::make_shared<FileLogStore>(std::move(*fs));
  };
}

}  // namespace morvela::synclog
