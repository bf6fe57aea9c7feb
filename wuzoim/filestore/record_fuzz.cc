// Arbitrary bytes as a record and as block content: the reader and the indexer refuse what does
// not hold together and never read outside the buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "wuzoim/filestore/filestore.h"

namespace {

std::shared_ptr<wuzoim::filestore::FileStore> store() {
  static auto fs = [] {
    wuzoim::filestore::FileStoreConfig fc;
    fc.StoreDir = "/tmp/wuzoim_filestore_record_fuzz";
    wuzoim::filestore::StreamConfig sc;
    sc.Name = "db-global";
    auto r = wuzoim::filestore::NewFileStoreWithCreated(fc, sc, {});
    if (!r) std::abort();
    return *r;
  }();
  return fs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace wuzoim::filestore;
  auto mb = store()->initMsgBlock(9);
  StoreMsg sm;
  auto r = mb->msgFromBuf({data, size}, &sm, &mb->hh);
  if (r && sm.hdr.size() + sm.Msg.size() > size) std::abort();
  (void)mb->msgFromBuf({data, size}, &sm, nullptr);
  // As block content of a block holding sequences first..last (taken from the input).
  if (size >= 2) {
    mb->firstSeq = data[0];
    mb->lastSeq = uint64_t{data[0]} + data[1];
    std::unique_lock lk(mb->mu);
    std::string buf(reinterpret_cast<const char*>(data) + 2, size - 2);
    if (mb->indexCacheBuf(std::move(buf)).ok()) {
      for (uint64_t s = mb->firstSeq.load(); s <= mb->lastSeq.load(); s++) {
        (void)mb->cacheLookup(s, &sm);
      }
    }
    mb->clearCacheAndOffset();
  }
  return 0;
}
