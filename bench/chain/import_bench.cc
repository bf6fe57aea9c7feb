// Block import on LevelDB in a temporary directory: a one-witness node takes pre-built blocks of
// 1, 100 and 2,000 pay transactions from distinct senders through AddBlockOther, each import
// checking its block and counting the block before it. Beside it, as the peer, the same blocks'
// head and transaction records and one balance key per sender go to a bare LevelDB, one batch
// per block. Both report pay transactions per second.
//
// The cores variants run the same on one and on four of the process's cores, beside the
// signature checks of the same transactions alone on as many cores: the bound of an import. A
// full block holds as many pays as the block size limit takes.

#include <benchmark/benchmark.h>
#include <leveldb/db.h>
#include <leveldb/write_batch.h>
#include <sched.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "wuzo_chain/config/keys.h"
#include "wuzo_chain/mining/testing/producer_node_testing.h"

namespace {

using namespace wuzo_chain::mining;
using testing::ProducerNode;
namespace cfg = wuzo_chain::config;

constexpr uint64_t kFunds = 1'000'000'000'000;

// The block size limit that a full block's pays fill; a size of 0 below names such a block.
constexpr uint64_t kMaxBlockBytes = 0x200000;
constexpr int64_t kFullBlock = 0;

// Blocks a benchmark imports for one block size; the pre-built ones are kept for the run.
int64_t TimedBlocks(int64_t txs) {
  return txs == kFullBlock ? 5 : txs >= 2000 ? 10 : txs >= 100 ? 50 : 200;
}

// Holds the calling thread, and so the threads it starts, to the first n of its cores.
class Cores {
 public:
  explicit Cores(int n) {
    if (sched_getaffinity(0, sizeof before_, &before_) != 0) return;
    cpu_set_t use;
    CPU_ZERO(&use);
    int taken = 0;
    for (int c = 0; c < CPU_SETSIZE && taken < n; ++c) {
      if (CPU_ISSET(c, &before_)) {
        CPU_SET(c, &use);
        ++taken;
      }
    }
    ok_ = taken == n && sched_setaffinity(0, sizeof use, &use) == 0;
  }
  ~Cores() {
    if (ok_) (void)sched_setaffinity(0, sizeof before_, &before_);
  }
  Cores(const Cores&) = delete;
  Cores& operator=(const Cores&) = delete;
  bool ok() const { return ok_; }

 private:
  cpu_set_t before_;
  bool ok_ = false;
};

class TempDir {
 public:
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "import_bench.XXXXXX").string();
    if (mkdtemp(t.data())) path_ = t;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Block 1 funds every sender; block 2 is imported before the clock starts, so each timed import
// also counts a full block; the timed blocks follow. Kept as record bytes, so the measured node
// decodes its own copies, as it would a neighbour's.
struct Blocks {
  std::string block1;
  std::vector<std::string> warm;
  std::vector<std::string> timed;
  std::vector<std::string> senders;  // address bytes
  int64_t pays = 0;                  // per block
  std::string error;
};

std::string AddrBytes(const AddressCoin& a) {
  return std::string(a.Bytes().begin(), a.Bytes().end());
}

Blocks Build(int64_t txs) {
  Blocks out;
  ProducerNode b;
  if (b.error) {
    out.error = b.error.Text();
    return out;
  }
  int64_t timedBlocks = TimedBlocks(txs);
  if (txs == kFullBlock) {
    // The pays of the largest nonce and amount the blocks carry; the sizes are checked below.
    auto sample = testing::SignedPay(testing::SenderKey(0), timedBlocks + 1, b.addr(3), 1'000'000,
                                     timedBlocks + 200);
    txs = static_cast<int64_t>(kMaxBlockBytes / sample->Serialize().size());
  }
  out.pays = txs;
  std::vector<platform::crypto::Ed25519KeyPair> keys;
  std::vector<Vout> initial;
  for (int64_t i = 0; i < txs; ++i) {
    keys.push_back(testing::SenderKey(static_cast<uint32_t>(i)));
    Vout v;
    v.Value = kFunds;
    v.Address = b.addrOf(keys.back());
    out.senders.push_back(AddrBytes(v.Address));
    initial.push_back(v);
  }
  auto g1 = BuildGenesisBlock(*b.core, b.genesis(initial));
  if (!g1) {
    out.error = g1.error().Text();
    return out;
  }
  if (auto err = ImportGenesisBlock(*b.core, *g1)) {
    out.error = err.Text();
    return out;
  }
  out.block1 = *(*g1)->Proto();
  AddressCoin to = b.addr(3);
  int64_t blocks = 1 + timedBlocks;
  for (int64_t k = 0; k < blocks; ++k) {
    std::vector<TxRef> pays;
    uint64_t height = 2 + k;
    uint64_t bytes = 0;
    for (int64_t i = 0; i < txs; ++i) {
      pays.push_back(testing::SignedPay(keys[i], k + 1, to, 1 + i, height + 100));
      bytes += pays.back()->Serialize().size();
    }
    if (bytes > kMaxBlockBytes) {
      out.error = "block " + std::to_string(height) + " over the size limit";
      return out;
    }
    auto blk = b.produce(std::move(pays));
    if (!blk) {
      out.error = "no slot for block " + std::to_string(height);
      return out;
    }
    if (auto err = b.import(blk)) {
      out.error = "builder import " + std::to_string(height) + ": " + err.Text();
      return out;
    }
    (k == 0 ? out.warm : out.timed).push_back(*blk->Proto());
  }
  return out;
}

const Blocks& Prebuilt(int64_t txs) {
  static std::map<int64_t, Blocks> cache;
  auto it = cache.find(txs);
  if (it == cache.end()) it = cache.emplace(txs, Build(txs)).first;
  return it->second;
}

BlockHeadVORef Decode(const std::string& bytes) {
  auto b = ParseBlockHeadVOProto(&bytes);
  return b ? *b : nullptr;
}

// On all the process's cores when cores is 0.
void BM_ImportAddBlockOther(benchmark::State& state, int64_t size, int cores_) {
  const Blocks& blocks = Prebuilt(size);
  if (!blocks.error.empty()) return state.SkipWithError(blocks.error.c_str());
  int64_t txs = blocks.pays;
  std::optional<Cores> cores;
  if (cores_ > 0) {
    cores.emplace(cores_);
    if (!cores->ok()) return state.SkipWithError("too few cores");
  }
  TempDir dir;
  // Tasks on threads as a node runs them, reaped as they end.
  platform::clock::ThreadStarter tasks;
  testing::ProducerNodeOptions o;
  o.dataDir = dir.path();
  o.tasks = &tasks;
  ProducerNode n(o);
  if (n.error || dir.path().empty()) return state.SkipWithError("node not made");
  if (auto err = ImportGenesisBlock(*n.core, Decode(blocks.block1))) {
    return state.SkipWithError(err.Text().c_str());
  }
  for (const auto& w : blocks.warm) {
    if (auto err = n.import(Decode(w))) return state.SkipWithError(err.Text().c_str());
  }
  std::vector<BlockHeadVORef> timed;
  for (const auto& t : blocks.timed) timed.push_back(Decode(t));
  size_t i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const BlockHeadVORef& b = timed[i++];
    int64_t ahead = b->BH->Time - n.clock.UnixSeconds();
    if (ahead > 0) n.clock.Advance(std::chrono::seconds(ahead));
    state.ResumeTiming();
    if (auto err = AddBlockOther(*n.core, b)) {
      state.SkipWithError(err.Text().c_str());
      break;
    }
  }
  // Every timed import counted the block before it.
  if (n.chain().GetCurrentBlock() != 1 + blocks.warm.size() + timed.size() - 1) {
    state.SkipWithError("blocks left uncounted");
  }
  state.SetItemsProcessed(state.iterations() * txs);
  state.counters["pay_tx_per_s"] = benchmark::Counter(static_cast<double>(state.iterations() * txs),
                                                      benchmark::Counter::kIsRate);
}
// The records the import leaves for one block: its head, its transactions and one balance per
// sender.
struct Records {
  std::vector<std::pair<std::string, std::string>> pairs;
};

Records RecordsOf(const std::string& bytes, const std::vector<std::string>& senders,
                  uint64_t round) {
  Records r;
  auto b = Decode(bytes);
  if (!b) return r;
  r.pairs.emplace_back(std::string(cfg::DBKEY_BlockHead) + b->BH->Hash, *b->BH->Proto());
  for (auto& tx : b->Txs) {
    r.pairs.emplace_back(std::string(cfg::DBKEY_Block_tx) + tx->GetHash(), *tx->Proto());
  }
  for (const auto& s : senders) {
    std::string v(8, '\0');
    for (int k = 0; k < 8; ++k) v[k] = static_cast<char>((kFunds - round * 2000) >> (8 * k));
    r.pairs.emplace_back(std::string(cfg::DBKEY_addr_value) + s, v);
  }
  return r;
}

void BM_BareLevelDBWrites(benchmark::State& state, int64_t size) {
  const Blocks& blocks = Prebuilt(size);
  if (!blocks.error.empty()) return state.SkipWithError(blocks.error.c_str());
  int64_t txs = blocks.pays;
  std::vector<Records> recs;
  for (size_t k = 0; k < blocks.timed.size(); ++k) {
    recs.push_back(RecordsOf(blocks.timed[k], blocks.senders, k + 1));
  }
  TempDir dir;
  leveldb::Options o;
  o.create_if_missing = true;
  leveldb::DB* raw = nullptr;
  if (dir.path().empty() || !leveldb::DB::Open(o, dir.path() + "/db", &raw).ok()) {
    return state.SkipWithError("store not opened");
  }
  std::unique_ptr<leveldb::DB> db(raw);
  size_t i = 0;
  for (auto _ : state) {
    leveldb::WriteBatch batch;
    for (const auto& [k, v] : recs[i++].pairs) batch.Put(k, v);
    if (!db->Write(leveldb::WriteOptions(), &batch).ok()) {
      state.SkipWithError("write failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * txs);
  state.counters["pay_tx_per_s"] = benchmark::Counter(static_cast<double>(state.iterations() * txs),
                                                      benchmark::Counter::kIsRate);
}

// The signature checks of one timed block's pays alone, on as many threads as cores, each taking
// the next unchecked pay; fresh copies for each iteration, decoded outside the clock.
void BM_VerifySigns(benchmark::State& state, int64_t size, int threads) {
  const Blocks& blocks = Prebuilt(size);
  if (!blocks.error.empty()) return state.SkipWithError(blocks.error.c_str());
  Cores cores(threads);
  if (!cores.ok()) return state.SkipWithError("too few cores");
  ProducerNode n;
  if (n.error) return state.SkipWithError("node not made");
  const TxEnv& env = n.core->env;
  std::atomic<bool> failed{false};
  size_t i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto b = Decode(blocks.timed[i++ % blocks.timed.size()]);
    std::vector<TxRef> pays;
    for (auto& tx : b->Txs) {
      if (tx->Class() == cfg::Wallet_tx_type_pay) pays.push_back(tx);
    }
    state.ResumeTiming();
    std::atomic<size_t> next{0};
    auto work = [&] {
      for (size_t k; (k = next.fetch_add(1)) < pays.size();) {
        if (pays[k]->CheckSign(env)) failed.store(true);
      }
    };
    {
      std::vector<std::jthread> pool;
      for (int t = 1; t < threads; ++t) pool.emplace_back(work);
      work();
    }
  }
  if (failed.load()) state.SkipWithError("a signature failed");
  state.SetItemsProcessed(state.iterations() * blocks.pays);
}

// Each size's import beside its bare writes, with as many iterations as there are timed blocks;
// then 2,000 pays and a full block on one core and on four, beside their signature checks.
const bool kRegistered = [] {
  // Named as "pay_txs:N" and, when held to some cores, "cores:C"; a full block as "pay_txs:full".
  auto name = [](const char* f, int64_t txs, int cores) {
    std::string n = std::string(f) +
                    "/pay_txs:" + (txs == kFullBlock ? std::string("full") : std::to_string(txs));
    if (cores > 0) n += "/cores:" + std::to_string(cores);
    return n;
  };
  auto timing = [](benchmark::internal::Benchmark* b, int64_t txs) {
    b->Iterations(TimedBlocks(txs))->UseRealTime()->Unit(benchmark::kMillisecond);
  };
  for (int64_t n : {int64_t{1}, int64_t{100}, int64_t{2000}}) {
    timing(benchmark::RegisterBenchmark(name("BM_ImportAddBlockOther", n, 0).c_str(),
                                        BM_ImportAddBlockOther, n, 0),
           n);
    timing(benchmark::RegisterBenchmark(name("BM_BareLevelDBWrites", n, 0).c_str(),
                                        BM_BareLevelDBWrites, n),
           n);
  }
  for (int64_t n : {int64_t{2000}, kFullBlock}) {
    for (int cores : {1, 4}) {
      timing(benchmark::RegisterBenchmark(name("BM_ImportAddBlockOther", n, cores).c_str(),
                                          BM_ImportAddBlockOther, n, cores),
             n);
      timing(benchmark::RegisterBenchmark(name("BM_VerifySigns", n, cores).c_str(), BM_VerifySigns,
                                          n, cores),
             n);
    }
  }
  timing(benchmark::RegisterBenchmark(name("BM_BareLevelDBWrites", kFullBlock, 0).c_str(),
                                      BM_BareLevelDBWrites, kFullBlock),
         kFullBlock);
  return true;
}();

}  // namespace
