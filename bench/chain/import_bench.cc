// Block import on LevelDB in a temporary directory: a one-witness node takes pre-built blocks of
// 1, 100 and 2,000 pay transactions from distinct senders through AddBlockOther, each import
// checking its block and counting the block before it. Beside it, as the peer, the same blocks'
// head and transaction records and one balance key per sender go to a bare LevelDB, one batch
// per block. Both report pay transactions per second.

#include <benchmark/benchmark.h>
#include <leveldb/db.h>
#include <leveldb/write_batch.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "wuzo_chain/config/keys.h"
#include "wuzo_chain/mining/testing/producer_node_testing.h"

namespace {

using namespace wuzo_chain::mining;
using testing::ProducerNode;
namespace cfg = wuzo_chain::config;

constexpr uint64_t kFunds = 1'000'000'000'000;

// Blocks a benchmark imports for one block size; the pre-built ones are kept for the run.
int64_t TimedBlocks(int64_t txs) { return txs >= 2000 ? 10 : txs >= 100 ? 50 : 200; }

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
  int64_t blocks = 1 + TimedBlocks(txs);
  for (int64_t k = 0; k < blocks; ++k) {
    std::vector<TxRef> pays;
    uint64_t height = 2 + k;
    for (int64_t i = 0; i < txs; ++i) {
      pays.push_back(testing::SignedPay(keys[i], k + 1, to, 1 + i, height + 100));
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

void BM_ImportAddBlockOther(benchmark::State& state) {
  int64_t txs = state.range(0);
  const Blocks& blocks = Prebuilt(txs);
  if (!blocks.error.empty()) return state.SkipWithError(blocks.error.c_str());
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

void BM_BareLevelDBWrites(benchmark::State& state) {
  int64_t txs = state.range(0);
  const Blocks& blocks = Prebuilt(txs);
  if (!blocks.error.empty()) return state.SkipWithError(blocks.error.c_str());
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

// Each size's import beside its bare writes, with as many iterations as there are timed blocks.
const bool kRegistered = [] {
  for (int64_t n : {1, 100, 2000}) {
    benchmark::RegisterBenchmark("BM_ImportAddBlockOther", BM_ImportAddBlockOther)
        ->Arg(n)
        ->ArgName("pay_txs")
        ->Iterations(TimedBlocks(n))
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_BareLevelDBWrites", BM_BareLevelDBWrites)
        ->Arg(n)
        ->ArgName("pay_txs")
        ->Iterations(TimedBlocks(n))
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace
