#pragma once

// The check gate that keeps the pools' duplicate checks out while a block is imported, and the
// memory check of the pools.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "wuzo_chain/mining/transaction/transaction.h"

namespace wuzo_chain::mining {

struct TxCheck {
  std::mutex mu;
  std::condition_variable Cond;
  bool IsImport = false;  // guarded by mu
  size_t waiting = 0;     // checks held back by the import, guarded by mu

  // What the block importer does when it begins a block.
  void BeginImport() {
    std::lock_guard lock(mu);
    IsImport = true;
  }
};

// True when tx may be admitted: neither pending for its sender nor stored as an imported block
// transaction. Waits while an import is in progress; admissions run one at a time.
bool WaitCheck(TxCheck& gate, const TxEnv& env, TxItr& tx);
void ResetImportTag(TxCheck& gate);
void broadcastAllowCheck(TxCheck& gate);
// Stored under the block-transaction key and not marked as not imported; store errors read as
// missing keys.
bool checkTxExistsForDb(TxCheck& gate, const TxEnv& env, TxItr& tx);

struct MemoryFigures {
  uint64_t Total = 0;      // kB
  uint64_t Available = 0;  // kB
};
// MemTotal and MemAvailable of a /proc/meminfo text; none when either is missing or Total is 0.
std::optional<MemoryFigures> ParseMeminfo(std::string_view text);
// Used memory above Wallet_Memory_percentage_max percent of the total.
bool OutOfMemory(const MemoryFigures& f);
// From the system's figures; false, with one error line, when they cannot be read.
bool CheckOutOfMemory(const std::string& meminfoPath = "/proc/meminfo");

}  // namespace wuzo_chain::mining
