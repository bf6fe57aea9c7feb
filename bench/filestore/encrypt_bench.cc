// Sequential read by sequence of a store under each cipher, against the same store unencrypted:
// every pass starts with cold block caches, so each block is loaded and decrypted once.

#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "wuzoim/filestore/filestore.h"

namespace fstore = wuzoim::filestore;
namespace fsys = std::filesystem;

namespace {

// Each pass reads 20000 records of 200 body bytes, so 4,000,000 body bytes.
constexpr uint64_t kRecords = 20000;

// The 32 bytes returned are the SHA-256 digest of the context, so equal contexts give equal keys
// and nothing has to be stored between calls.
fstore::keyGen benchPrf() {
  return [](std::span<const uint8_t> ctx) -> fstore::Result<std::vector<uint8_t>> {
    std::vector<uint8_t> out(32);
    SHA256(ctx.data(), ctx.size(), out.data());
    return out;
  };
}

void BM_SequentialRead(benchmark::State& state) {
  const auto cipher = static_cast<fstore::StoreCipher>(state.range(0));
  const char* d = std::getenv("MORVELA_BENCH_DIR");
  std::string dir = (d ? std::string(d) : fsys::temp_directory_path().string()) +
                    "/filestore_encrypt_bench_" + std::to_string(state.range(0));
  // A run that aborts skips the removal at the end, so leftovers are cleared here; otherwise
  // records could be added to an old store.
  fsys::remove_all(dir);
  fstore::FileStoreConfig fc;
  fc.StoreDir = dir;
  fc.Cipher = cipher;
  fc.BlockSize = fstore::maximumEncryptedBlockSize;  // the same blocks with and without a cipher
  fstore::StreamConfig sc;
  sc.Name = "db-global";
  auto prf = cipher == fstore::NoCipher ? nullptr : benchPrf();
  auto fs = fstore::NewFileStoreWithCreated(fc, sc, std::chrono::system_clock::now(), prf);
  if (!fs) std::abort();
  std::string body(200, 'x');
  std::span<const uint8_t> msg(reinterpret_cast<const uint8_t*>(body.data()), body.size());
  for (uint64_t i = 0; i < kRecords; i++) {
    // storeRawMsg takes the held lock as an argument, so the store's mutex is locked before each
    // call.
    std::unique_lock lk((*fs)->mu);
    if ((*fs)->storeRawMsg(lk, "im.log", {}, msg, 0, fstore::nowNanos(), 0)) std::abort();
  }
  fstore::StoreMsg sm;
  for (auto _ : state) {
    {
      // The inner scope drops this shared lock before the reads begin. The expiry itself is inside
      // the timed loop and counts towards each pass.
      std::shared_lock lk((*fs)->mu);
      for (auto& mb : (*fs)->blks) mb->tryForceExpireCache();
    }
    for (uint64_t s = 1; s <= kRecords; s++) {
      if (!(*fs)->msgForSeq(s, &sm)) std::abort();
    }
    benchmark::DoNotOptimize(sm.Msg.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRecords));
  // Bytes are counted by stored record size, computed from subject, empty header and body, not by
  // the 200 body bytes alone.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRecords *
                                               fstore::fileStoreMsgSize("im.log", {}, msg)));
  // Resets the pointer held inside the result, destroying the store before its directory is
  // removed.
  fs->reset();
  fsys::remove_all(dir);
}

}  // namespace

BENCHMARK(BM_SequentialRead)
    ->ArgName("cipher")
    ->Arg(fstore::NoCipher)
    ->Arg(fstore::ChaCha)
    ->Arg(fstore::AES)
    ->Unit(benchmark::kMillisecond);
