#include "wuzo_chain/mining/block/pay_signs.h"

#include <sched.h>

#include <algorithm>
#include <latch>
#include <thread>

#include "wuzo_chain/config/params.h"
#include "wuzo_chain/mining/transaction/transaction_pay.h"

namespace wuzo_chain::mining {

namespace {

// Pays per task: fewer than that are checked on the caller's thread alone.
constexpr size_t kSignsPerTask = 256;

enum : uint8_t { kFree, kTaken, kDone };

// The cores this process may run on: more checkers than that only take turns with the caller,
// whose checks in block order then wait for a core.
size_t UsableCores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n ? n : 1;
}

}  // namespace

struct PaySigns::State {
  State(ChainCore& c, const std::vector<TxRef>& txs, std::span<const std::string> ids)
      : c(c),
        txs(txs),
        ids(ids.size() == txs.size() ? ids : std::span<const std::string>()),
        marks(new std::atomic<uint8_t>[txs.size()]()),
        out(txs.size()),
        reads(txs.size()) {}

  // Checks transaction i when no one has taken it; false when someone has.
  bool check(size_t i) {
    uint8_t free = kFree;
    if (!marks[i].compare_exchange_strong(free, kTaken, std::memory_order_acq_rel)) return false;
    out[i] = txs[i]->CheckSign(c.env);
    if (!*out[i]) {
      const std::string& id = ids.empty() ? txs[i]->GetHash() : ids[i];
      reads[i] = ReadStore(c, *txs[i], id);
      // Under the id the caller checks it against: the transaction's own may be being rebuilt.
      // Storing them is then no work of the import's own thread.
      if (reads[i]) {
        if (auto bytes = txs[i]->Base().ProtoAs(id)) reads[i]->record = std::move(*bytes);
      }
    }
    marks[i].store(kDone, std::memory_order_release);
    marks[i].notify_all();
    return true;
  }
  void work() {
    for (size_t k;
         !stop.load(std::memory_order_relaxed) && (k = next.fetch_add(1)) < pays.size();) {
      check(pays[k]);
    }
  }

  ChainCore& c;
  const std::vector<TxRef>& txs;
  std::span<const std::string> ids;
  std::vector<size_t> pays;
  std::unique_ptr<std::atomic<uint8_t>[]> marks;
  // Each written once, before its mark turns kDone.
  std::vector<std::optional<Error>> out;
  std::vector<std::optional<StoreReads>> reads;
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  size_t tasks = 0;  // started besides the caller
  std::unique_ptr<std::latch> done;
};

PaySigns::PaySigns(ChainCore& c, const std::vector<TxRef>& txs, std::span<const std::string> ids)
    : s_(std::make_shared<State>(c, txs, ids)) {
  for (size_t i = 0; i < txs.size(); ++i) {
    if (txs[i] && txs[i]->Class() == config::Wallet_tx_type_pay &&
        dynamic_cast<Tx_Pay*>(txs[i].get())) {
      s_->pays.push_back(i);
    } else {
      s_->marks[i].store(kDone, std::memory_order_relaxed);
    }
  }
  // The caller's thread is one of the checkers.
  size_t tasks = std::min((s_->pays.size() + kSignsPerTask - 1) / kSignsPerTask, UsableCores());
  tasks = tasks > 1 ? tasks - 1 : 0;
  s_->tasks = tasks;
  s_->done = std::make_unique<std::latch>(static_cast<std::ptrdiff_t>(tasks));
  for (size_t t = 0; t < tasks; ++t) {
    auto task = [s = s_](std::stop_token) {
      s->work();
      s->done->count_down();
    };
    if (!c.count.tasks.Start(task)) task({});
  }
}

PaySigns::~PaySigns() {
  s_->stop.store(true, std::memory_order_relaxed);
  s_->done->wait();
  // The reads of a full block are some ten thousand maps: a task frees them, off the import's
  // way to the count, when the checks had tasks; fewer are freed here, cheaper than a task.
  if (s_->tasks == 0) return;
  platform::clock::TaskStarter& tasks = s_->c.count.tasks;
  (void)tasks.Start([s = std::move(s_)](std::stop_token) mutable { s.reset(); });
}

std::optional<Error> PaySigns::Get(size_t i) {
  State& s = *s_;
  if (!s.check(i)) {
    for (uint8_t m; (m = s.marks[i].load(std::memory_order_acquire)) != kDone;) {
      if (size_t k = s.next.fetch_add(1); k < s.pays.size()) {
        s.check(s.pays[k]);
      } else {
        s.marks[i].wait(m, std::memory_order_acquire);
      }
    }
  }
  return s.out[i];
}

bool PaySigns::Parallel() const { return s_->tasks > 0; }

StoreReads* PaySigns::Reads(size_t i) {
  auto& r = s_->reads[i];
  return r ? &*r : nullptr;
}

}  // namespace wuzo_chain::mining
