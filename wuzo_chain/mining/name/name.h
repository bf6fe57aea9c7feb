#pragma once

// A node's domain names in memory, their record form, the lookup of a name's record in the
// temporary store, and the snapshot manager "name" that saves and restores the names.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "keystore/v2/coin_address/address_coin.h"
#include "platform/error/error.h"
#include "quellnet/nodeStore/address.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/db/leveldb/leveldb.h"
#include "wuzo_chain/mining/snapshot/snapshot.h"

namespace wuzo_chain::mining::name {

using AddressCoin = keystore::v2::coin_address::AddressCoin;
using AddressNet = quellnet::nodeStore::AddressNet;

// The validity period of a name in blocks: 365 days of blocks.
inline constexpr uint64_t NameOfValidity =
    static_cast<uint64_t>(365LL * 24 * 3600 * config::kSecond / config::Mining_block_time);

struct Nameinfo {
  std::string Name;
  AddressCoin Owner;
  std::string Txid;
  std::vector<AddressNet> NetIds;
  std::vector<AddressCoin> AddrCoins;
  uint64_t Height = 0;
  uint64_t NameOfValidity = 0;
  uint64_t Deposit = 0;
  bool IsMultName = false;

  bool operator==(const Nameinfo&) const = default;
};

// The encoded Nameinfo record.
platform::error::Result<std::string> Proto(const Nameinfo& n);
platform::error::Result<std::shared_ptr<Nameinfo>> ParseNameinfo(std::string_view bytes);
// True from the height at which the name's period, counted from its registration, has run out.
// The record's own period is not used.
bool CheckIsOvertime(const Nameinfo& n, uint64_t height);
// The name's record in the temporary store; none when it cannot be read, is empty or does not
// decode.
std::shared_ptr<Nameinfo> FindNameToNet(const db::leveldb::LevelDB& tempDB, std::string_view name);

// A node's names, keyed by name; entries are copies.
class Names {
 public:
  // Replaces an earlier entry of the same name.
  void AddName(std::string name, AddressCoin owner, std::string txid,
               std::vector<AddressNet> netIds, std::vector<AddressCoin> addrCoins, uint64_t height,
               uint64_t nameOfValidity, uint64_t deposit, bool isMultName);
  // Nothing when absent.
  void DelName(std::string_view name);
  std::optional<Nameinfo> Get(std::string_view name) const;
  std::vector<Nameinfo> All() const;
  size_t Size() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, Nameinfo, std::less<>> names;
};

// The snapshot manager "name" of one node's names.
class NameSnapshot : public snapshot::SnapshotMgr {
 public:
  explicit NameSnapshot(Names& names) : names_(names) {}
  // Every entry is stored in order; a bad entry stops at once, keeping those before it.
  platform::error::Error SnapshotDeSerialize(std::string_view bytes) override;
  std::string SnapshotName() const override { return "name"; }
  // A RepeatedBytes record of the encoded names; empty with no names.
  platform::error::Result<std::string> SnapshotSerialize() override;

 private:
  Names& names_;
};

}  // namespace wuzo_chain::mining::name
