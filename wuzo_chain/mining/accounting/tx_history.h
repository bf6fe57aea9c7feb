#pragma once

// The balance history: numbered entries for the transactions that concern the node's own
// wallet, and an index of every counted transaction by the addresses it touches, both in the
// temporary store; the counters travel with the chain snapshots as "balance_history".

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "wuzo_chain/mining/snapshot/snapshot.h"
#include "wuzo_chain/mining/transaction/transaction.h"

namespace wuzo_chain::mining {

struct HistoryItem : services::HistoryItem {
  HistoryItem() = default;
  explicit HistoryItem(const services::HistoryItem& base) : services::HistoryItem(base) {}

  std::optional<BigInt> GenerateId;  // none until Add gives one
  // The address index is fed from OutAddr instead of from the transaction.
  bool isCustomTx = false;
  int64_t Timestamp = 0;
  std::string BlockHash;

  Result<std::string> Proto() const;
};

// No bytes give no entry and no error.
Result<std::optional<HistoryItem>> ParseHistoryItem(const std::string* bytes);

class BalanceHistory : public services::BalanceHistory, public snapshot::SnapshotMgr {
 public:
  // The stored transaction of an id, none when it is not stored.
  using TxFinder = std::function<TxRef(std::string_view txid)>;
  // The reward contract's address text.
  using RewardContractText = std::function<std::string()>;

  // env gives the temporary store and the address prefix; it outlives the history.
  BalanceHistory(const TxEnv* env, TxFinder findTx, RewardContractText rewardContract);

  // What the transaction types hand over: an entry without an id.
  Error Add(const services::HistoryItem& item) override;
  Error Add(HistoryItem item);
  Error addTx(TxItr* tx);
  Error addAccountTxToDb(const AddressCoin& addr, std::string_view txid);
  // Ids counting down from start (the newest without one); count 0 means 10. Ids without a
  // readable entry are passed over, so fewer entries may come back.
  std::vector<HistoryItem> Get(const std::optional<BigInt>& start, int64_t count);
  // Paging from the newest: page k of n entries is GetDesc(k * n, n).
  std::vector<HistoryItem> GetDesc(uint64_t offset, int64_t count);

  std::string SnapshotName() const override { return "balance_history"; }
  Result<std::string> SnapshotSerialize() override;
  Error SnapshotDeSerialize(std::string_view bytes) override;

  BigInt GenerateMaxId() const;
  uint64_t ForkNo() const;
  // The last index given to the address's lower-case text; 0 when none.
  uint64_t AccountCount(const AddressCoin& addr) const;
  // The same for an address text in any case.
  uint64_t AccountCountOfText(std::string_view addr) const;

  // The transaction whose history the count enters now, or none: entries naming its id take it
  // as it is instead of loading and decoding the stored copy again.
  void SetCounting(TxRef tx);
  // From HoldWrites until WriteHeld, the entries and index records this thread makes are kept
  // and then written at once, in the order they were made; what the store would refuse is
  // refused when made, as before. Other threads write theirs as they come.
  void HoldWrites();
  Error WriteHeld();

  std::string EntryKey(const BigInt& id) const;
  static std::string AccountKey(const AddressCoin& addr);

 private:
  // AccountKey of the address's lower-case text.
  static std::string accountKeyOfText(std::string_view lowerText);
  // What the index of an address needs, kept for the addresses met lately: a block's pays name
  // the same receivers again and again, the base58 text costs a division per byte, and the
  // counters are ordered by text for the snapshot.
  struct Account {
    std::string key;  // accountKeyOfText of the lower-case text
    uint64_t* count;  // its entry of generateMaxIdForAccount_
  };
  struct BytesHash {
    using is_transparent = void;
    size_t operator()(std::string_view b) const { return std::hash<std::string_view>()(b); }
  };
  // The next index of the address and its key; takes mu_.
  std::pair<uint64_t, std::string> nextAccountIndex(const AddressCoin& addr);
  static constexpr size_t kAccountsKept = 1 << 16;
  std::optional<HistoryItem> Read(const BigInt& id) const;
  // The counting transaction when it has the id, else the one findTx_ gives.
  TxRef find(std::string_view txid) const;

  // Writes the entry, or keeps it while this thread holds its writes.
  Error setEntry(std::string key, std::string bytes);
  Error setIndex(std::string key, std::string field, std::string_view txid);
  struct Held {
    std::thread::id owner;
    std::vector<db::leveldb::KVPair> entries;
    std::vector<db::leveldb::KFVPair> index;
  };
  // The held writes when the calling thread holds them, else none; takes mu_.
  Held* heldByMe();

  const TxEnv* env_;
  TxFinder findTx_;
  RewardContractText rewardContract_;
  mutable std::mutex mu_;
  BigInt generateMaxId_;
  std::map<std::string, uint64_t> generateMaxIdForAccount_;
  // Address bytes to their Account; cleared whenever generateMaxIdForAccount_ is replaced.
  std::unordered_map<std::string, Account, BytesHash, std::equal_to<>> accounts_;
  uint64_t forkNo_ = 0;
  TxRef counting_;
  std::optional<Held> held_;
};

}  // namespace wuzo_chain::mining
