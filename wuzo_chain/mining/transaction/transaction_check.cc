/*
 * Holds duplicate checks back while a block import runs, then looks the transaction up among the
 * pending ones and in the store. The importer raises IsImport, and broadcastAllowCheck lowers it
 * and wakes the checks that wait. Apart from that gate, figures parsed from a meminfo text become
 * a used share that is compared with the configured limit.
 */
#include "wuzo_chain/mining/transaction/transaction_check.h"

#include <charconv>
#include <fstream>
#include <sstream>

#include "quellnet/engine/log.h"
#include "wuzo_chain/config/keys.h"
#include "wuzo_chain/config/params.h"

namespace wuzo_chain::mining {

namespace cfg = wuzo_chain::config;

bool WaitCheck(TxCheck& gate, const TxEnv& env, TxItr& tx) {
  std::unique_lock lock(gate.mu);
  // A spurious wake-up must not let a check through during an import.
  gate.waiting++;
  // The mutex is held again when the wait returns and stays held through both lookups below, so a
  // new import cannot begin between them.
  gate.Cond.wait(lock, [&] { return !gate.IsImport; });
  gate.waiting--;
  bool exists = env.Chain && env.Chain->GetTransactionManager().ExistTxByAddrTxid(tx);
  if (!exists) exists = checkTxExistsForDb(gate, env, tx);
  return !exists;
}

void broadcastAllowCheck(TxCheck& gate) {
  std::lock_guard lock(gate.mu);
  gate.IsImport = false;
  gate.Cond.notify_all();
}

void ResetImportTag(TxCheck& gate) { broadcastAllowCheck(gate); }

bool checkTxExistsForDb(TxCheck&, const TxEnv& env, TxItr& tx) {
  // Without a store nothing counts as stored, and the pending lookup alone decides.
  if (!env.LevelDB) return false;
  const std::string& id = tx.GetHash();
  auto stored = env.LevelDB->CheckHashExist(std::string(cfg::DBKEY_Block_tx) + id);
  if (!stored || !*stored) return false;
  // The chain core writes the mark without a value, so only its presence tells.
  auto notImported = env.LevelDB->Has(std::string(cfg::DB_PRE_Tx_Not_Import) + id);
  return !(notImported && *notImported);
}

std::optional<MemoryFigures> ParseMeminfo(std::string_view text) {
  std::optional<uint64_t> total, avail;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon), rest = line.substr(colon + 1);
    size_t d = rest.find_first_not_of(' ');
    if (d == std::string_view::npos) continue;
    rest.remove_prefix(d);
    uint64_t v = 0;
    // For "MemTotal:       1000 kB" the name ends at the colon, the spaces are skipped and
    // from_chars reads 1000, stopping at the blank before the unit.
    auto r = std::from_chars(rest.data(), rest.data() + rest.size(), v);
    if (r.ec != std::errc()) continue;
    if (name == "MemTotal") total = v;
    if (name == "MemAvailable") avail = v;
  }
  // Refusing Available above Total keeps the unsigned subtraction in OutOfMemory from wrapping,
  // and refusing a Total of 0 keeps it from being the divisor.
  if (!total || !avail || *total == 0 || *avail > *total) return std::nullopt;
  return MemoryFigures{*total, *avail};
}

bool OutOfMemory(const MemoryFigures& f) {
  // With Total 1000 and Available 99 this is 901 * 100 / 1000 = 90.1.
  double used = static_cast<double>(f.Total - f.Available) * 100.0 / static_cast<double>(f.Total);
  return used > static_cast<double>(cfg::Wallet_Memory_percentage_max);
}

bool CheckOutOfMemory(const std::string& meminfoPath) {
  std::ifstream in(meminfoPath);
  std::stringstream ss;
  ss << in.rdbuf();
  auto figures = in ? ParseMeminfo(ss.str()) : std::nullopt;
  if (!figures) {
    // Refusing every transaction for want of figures would stop the node; admit and say so.
    if (auto* l = quellnet::engine::Log()) {
      l->Error("memory figures unreadable: %s", meminfoPath);
    }
    return false;
  }
  return OutOfMemory(*figures);
}

}  // namespace wuzo_chain::mining
