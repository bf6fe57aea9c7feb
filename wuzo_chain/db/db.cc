/*
 * Opens the chain's main and temporary key-value stores and converts typed records to and from the
 * bytes kept in them: address bindings, balances, block height, contract count, token details,
 * pooled swaps and multi-signature sets. Callers pass the store a function works on, and readers
 * and writers of a record must agree on store, prefix and encoding. Writers return an Error, while
 * several readers answer a failed read with the same default as a missing record. The store paths
 * must be configured before Open is called.
 */
#include "wuzo_chain/db/db.h"

#include <filesystem>

#include "platform/leveldb/engine.h"
#include "quellnet/engine/log.h"
#include "utils/bytes.h"
#include "wuzo_chain/config/config.h"
#include "wuzo_chain/config/keys.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/protos/erc20.rec.h"
#include "wuzo_chain/protos/tx_multsign.rec.h"
#include "wuzo_chain/protos/tx_swap.rec.h"

namespace wuzo_chain::db {

namespace cfg = wuzo_chain::config;
using platform::error::Fail;

// A shared value, so callers can recognise this refusal among store errors.
const Error ErrContractCountNegative = Error::New("contract count below zero");

namespace {

// The parts are joined without a separator, so a changed prefix or address form makes existing
// records unreachable.
std::string Key(std::string_view prefix, std::string_view rest) {
  std::string k;
  k.reserve(prefix.size() + rest.size());
  k.append(prefix).append(rest);
  return k;
}

// Gives a view, not a copy; the users here pass it on to Key, which copies it.
std::string_view AddrBytes(const AddressCoin& a) { return utils::Bytes2string(a.Bytes()); }

// Does nothing without a logger, and then does not evaluate its arguments either. The do/while
// makes it one statement, so it can follow an if without braces.
#define CHAIN_DB_LOG_ERROR(...)                                   \
  do {                                                            \
    if (auto* l = quellnet::engine::Log()) l->Error(__VA_ARGS__); \
  } while (0)

// A missing supply is written as "<nil>", which is not a number; GetErc20Info turns it into zero.
std::string SupplyText(const std::optional<BigInt>& v) { return v ? v->Text(10) : "<nil>"; }

}  // namespace

Result<std::unique_ptr<ChainStores>> ChainStores::Open(
    const std::string& dataDir, int cacheMiB, std::shared_ptr<platform::leveldb::MemEnv> memEnv) {
  // Before the configuration's start-up both relative paths are empty, and the two stores
  // would both open at dataDir itself.
  if (cfg::DB_path.empty() || cfg::DB_path_temp.empty())
    return Fail("chain stores: the store paths are not set; run the configuration's Init first");
  // Joining with / drops dataDir if the configured path is absolute, so the paths must be relative
  // to stay inside it.
  auto path = [&](const std::string& rel) {
    return (std::filesystem::path(dataDir) / rel).string();
  };
  // The engine creates only the last component of a store's path; a new data directory lacks
  // the ones above it.
  if (!memEnv) {
    for (const std::string* rel : {&cfg::DB_path, &cfg::DB_path_temp}) {
      // With an error code the call reports failure instead of throwing, and directories that
      // already exist are no error.
      std::error_code ec;
      std::filesystem::create_directories(std::filesystem::path(path(*rel)).parent_path(), ec);
      if (ec) return Fail("chain stores: cannot create " + path(*rel) + ": " + ec.message());
    }
  }
  auto s = std::make_unique<ChainStores>();
  // The same cache size is passed to each store, so cacheMiB is not a total for the two. The
  // result object takes them over only when both have opened.
  auto main = leveldb::OpenLevelDB(path(cfg::DB_path), cacheMiB, memEnv);
  if (!main) return Fail(main.error());
  auto temp = leveldb::OpenLevelDB(path(cfg::DB_path_temp), cacheMiB, memEnv);
  if (!temp) return Fail(temp.error());
  s->LevelDB = std::move(*main);
  s->LevelTempDB = std::move(*temp);
  s->swapPoolKey = std::string(cfg::DBKEY_swap_tx_pool);
  return s;
}

// Either pointer may be null when the object was not filled by Open. The closed stores stay owned
// here, so raw pointers to them remain valid until destruction.
void ChainStores::Close() {
  if (LevelDB) LevelDB->Close();
  if (LevelTempDB) LevelTempDB->Close();
}

// Keeps the binding in two directions: second is a field of the hash named first, and a separate
// key leads from second back to first. RemAddressBind has to remove the same pair.
Error SaveAddressBind(LevelDB& temp, std::string_view first, std::string_view second) {
  if (auto r = temp.HSet(first, second, "\x01"); !r) return r.error();
  return temp.Set(Key(cfg::DBKEY_address_tx_bind, second), first);
}

// Looks only at the forward entry; a failed read counts as not bound.
bool CheckAddressBind(const LevelDB& temp, std::string_view first, std::string_view second) {
  auto r = temp.HGet(first, second);
  return r && r->has_value();
}

Error RemAddressBind(LevelDB& temp, std::string_view first, std::string_view second) {
  // The delete calls take a span of strings, so a single name needs an owned string to point at.
  std::string f(second);
  if (auto r = temp.HDel(first, std::span(&f, 1)); !r) return r.error();
  std::string k = Key(cfg::DBKEY_address_tx_bind, second);
  (void)temp.Del(std::span(&k, 1));
  // The forward entry alone decides the result, as it is the one CheckAddressBind reads.
  return {};
}

// An address without a record still gets an item, decoded from an empty string; a null item means
// that the read failed. Callers that use only the number see 0 in that case.
std::pair<std::shared_ptr<TxItem>, uint64_t> GetNotSpendBalance(const LevelDB& temp,
                                                                const AddressCoin& addr) {
  auto v = temp.Get(Key(cfg::DBKEY_addr_value, AddrBytes(addr)));
  if (!v) return {nullptr, 0};
  uint64_t value = utils::BytesToUint64(v->value_or(std::string()));
  auto item = std::make_shared<TxItem>();
  item->Addr = std::make_shared<AddressCoin>(addr);
  item->Value = value;
  return {item, value};
}

// Returns one item for each input in the same order, duplicates included. A failed read shows as
// value 0, with nothing to tell it from an empty balance.
std::vector<TxItem> GetNotSpendBalances(const LevelDB& temp,
                                        const std::vector<AddressCoin>& addrs) {
  std::vector<TxItem> out;
  out.reserve(addrs.size());
  for (const AddressCoin& a : addrs) {
    TxItem item;
    item.Addr = std::make_shared<AddressCoin>(a);
    item.Value = GetNotSpendBalance(temp, a).second;
    out.push_back(std::move(item));
  }
  return out;
}

// Must build the same key as BalancePair does for a big balance, since it is how others find the
// marker.
std::string AddrValueBigKey(const AddressCoin& addr) {
  return Key(cfg::DBKEY_addr_value_big, AddrBytes(addr));
}

namespace {

// The limit itself is still an ordinary balance; only a value above it is big. For a big one the
// pair has no value, and the amount goes to the log alone.
leveldb::KVPair BalancePair(std::string_view addr, uint64_t value, bool* big) {
  *big = value > cfg::Mining_coin_total;
  if (*big) {
    if (auto* l = quellnet::engine::Log()) l->Info("大余额:%d", value);
    return {Key(cfg::DBKEY_addr_value_big, addr), {}};
  }
  return {Key(cfg::DBKEY_addr_value, addr), utils::Uint64ToBytes(value)};
}

}  // namespace

Error SetNotSpendBalance(LevelDB& temp, const AddressCoin& addr, uint64_t value) {
  bool big = false;
  leveldb::KVPair p = BalancePair(AddrBytes(addr), value, &big);
  // nullopt stores the bare key; an ordinary Set would need a value.
  if (big) return temp.Save(p.Key, std::nullopt);
  return temp.Set(p.Key, p.Value);
}

// The map's keys are raw address bytes, the same form AddrBytes gives, not address text. Markers
// are saved during the loop and ordinary balances together at the end, so a marker that fails to
// save returns before an ordinary balance is written.
Error SetNotSpendBalances(LevelDB& temp, const std::map<std::string, uint64_t>& balances) {
  if (balances.empty()) return {};
  // The marker keeps its stored form, a key without a value, so markers are saved apart.
  std::vector<leveldb::KVPair> pairs;
  for (const auto& [addr, value] : balances) {
    bool big = false;
    leveldb::KVPair p = BalancePair(addr, value, &big);
    if (big) {
      if (Error e = temp.Save(p.Key, std::nullopt)) return e;
    } else {
      pairs.push_back(std::move(p));
    }
  }
  return temp.MSet(pairs);
}

Error SaveHighstBlock(LevelDB& main, uint64_t height) {
  return main.Set(cfg::Block_Highest, utils::Uint64ToBytes(height));
}

// Height 0 stands for no record and for a failed read alike.
uint64_t GetHighstBlock(const LevelDB& main) {
  auto v = main.Get(cfg::Block_Highest);
  if (!v || !*v) return 0;
  return utils::BytesToUint64(**v);
}

// An unknown transaction gives a pointer to an empty string, not null, so callers test the string;
// only a store failure is returned as an error.
Result<std::shared_ptr<std::string>> GetTxToBlockHash(const LevelDB& temp, std::string_view txid) {
  auto v = temp.Get(Key(cfg::DBKEY_tx_blockhash, txid));
  if (!v) return Fail(v.error());
  return std::make_shared<std::string>(v->value_or(std::string()));
}

// A missing record counts as zero, so the first increment needs no set-up.
BigInt GetContractCount(const LevelDB& main) {
  auto v = main.Get(cfg::EFFECTIVE_contract_count);
  if (!v || !*v) return BigInt();
  const std::string& b = **v;
  return BigInt::FromBytes({reinterpret_cast<const uint8_t*>(b.data()), b.size()});
}

Error SetContractCount(LevelDB& main, const BigInt& count) {
  // Checked before the write, so a refused count leaves the stored one as it was.
  if (count.Sign() < 0) return ErrContractCountNegative;
  std::vector<uint8_t> b = count.Bytes();
  return main.Set(cfg::EFFECTIVE_contract_count, utils::Bytes2string(b));
}

// Reads and writes in separate store calls, so changes to the count have to be made one after
// another.
Error IncContractCount(LevelDB& main, const BigInt& delta) {
  return SetContractCount(main, GetContractCount(main) + delta);
}

Error DecContractCount(LevelDB& main, const BigInt& delta) {
  // Adds the negated amount, so the check in SetContractCount covers it: taking 7 from 5 gives -2,
  // which is refused, and 5 stays.
  return IncContractCount(main, delta.Neg());
}

namespace {

// Shared by the three token kinds: hash names the kind, and the contract address is the field, so
// saving the same address again replaces its record. A record that cannot be encoded is not
// written.
template <class R>
Error SaveToken(LevelDB& main, std::string_view hash, const std::string& address, const R& rec) {
  auto bytes = rec.Marshal();
  Error err = bytes ? Error() : bytes.error();
  if (err.ok()) {
    auto r = main.HSet(hash, address, *bytes);
    if (!r) err = r.error();
  }
  return err;
}

}  // namespace

// The address is not in the record itself, only its field name, and GetErc20Info fills it in again
// from its argument.
Error SaveErc20Info(LevelDB& main, const Erc20Info& info) {
  protos::Erc20 r;
  r.From = info.From;
  r.Name = info.Name;
  r.Symbol = info.Symbol;
  r.Decimals = info.Decimals;
  r.TotalSupply = SupplyText(info.TotalSupply);
  Error err = SaveToken(main, cfg::DBKEY_ERC20_CONTRACT, info.Address, r);
  if (err) CHAIN_DB_LOG_ERROR("保存erc20合约失败：%s", err.Text());
  return err;
}

Erc20Info GetErc20Info(const LevelDB& main, std::string_view address) {
  auto v = main.HGet(cfg::DBKEY_ERC20_CONTRACT, address);
  if (!v) return {};
  protos::Erc20 r;
  // A record that cannot be decoded gives a blank Erc20Info with no address set, the same as a
  // failed read.
  if (Error e = r.Unmarshal(std::string_view(v->value_or(std::string())))) return {};
  Erc20Info info;
  info.From = r.From;
  info.Name = r.Name;
  info.Symbol = r.Symbol;
  info.Address = std::string(address);
  info.Decimals = static_cast<uint8_t>(r.Decimals);
  BigInt supply;
  // Text that is not a decimal number becomes zero, so a supply saved as missing reads back as
  // zero and not as missing.
  if (!BigInt::Parse(r.TotalSupply, 10, &supply)) supply = BigInt();
  info.TotalSupply = supply;
  return info;
}

Error SaveErc721Info(LevelDB& main, const Erc721Info& info) {
  protos::Erc721 r;
  r.From = info.From;
  r.Name = info.Name;
  // Unlike the Erc20 record, this one carries the address as well as being filed under it.
  r.Address = info.Address;
  r.TotalSupply = SupplyText(info.TotalSupply);
  Error err = SaveToken(main, cfg::DBKEY_ERC721_CONTRACT, info.Address, r);
  if (err) CHAIN_DB_LOG_ERROR("保存erc721合约失败：%s", err.Text());
  return err;
}

Error SaveErc1155Info(LevelDB& main, const Erc1155Info& info) {
  protos::Erc1155 r;
  r.From = info.From;
  r.Name = info.Name;
  r.Address = info.Address;
  r.TotalSupply = SupplyText(info.TotalSupply);
  Error err = SaveToken(main, cfg::DBKEY_ERC1155_CONTRACT, info.Address, r);
  if (err) CHAIN_DB_LOG_ERROR("保存erc1155合约失败：%s", err.Text());
  return err;
}

// The transaction hash is the field, so saving the same transaction twice keeps one entry.
// Failures are logged with the hash in hex and returned.
Error SaveSwapTxProm(LevelDB& temp, std::string_view swapPoolKey, const protos::TxSwap& tx) {
  const std::string& hash = tx.GetTxBase().GetHash();
  auto bytes = tx.Marshal();
  if (!bytes) {
    CHAIN_DB_LOG_ERROR("序列化swap发单失败：%s %s", utils::Hex(hash), bytes.error().Text());
    return bytes.error();
  }
  if (auto r = temp.HSet(swapPoolKey, hash, *bytes); !r) {
    CHAIN_DB_LOG_ERROR("保存swap发单失败：%s %s", utils::Hex(hash), r.error().Text());
    return r.error();
  }
  // CommitPrefix is given a store key, not a hash and field, so the entry just written has to be
  // named in its encoded form.
  std::string storeKey = temp.HEncodeHashKey(swapPoolKey, hash);
  return temp.CommitPrefix("", std::span(&storeKey, 1));
}

// Entries that cannot be decoded are skipped and the rest are kept; a failed read gives an empty
// list.
std::vector<protos::TxSwap> LoadSwapTxPromPool(const LevelDB& temp, std::string_view swapPoolKey) {
  std::vector<protos::TxSwap> out;
  auto all = temp.HGetAll(swapPoolKey);
  if (!all) return out;
  for (const leveldb::FVPair& p : *all) {
    protos::TxSwap tx;
    if (tx.Unmarshal(std::string_view(p.Value)).ok()) out.push_back(std::move(tx));
  }
  return out;
}

// An address counts as frozen when a hash exists under its key, whatever the fields are; a failed
// read counts as not frozen.
bool CheckAddressFrozenStatus(const LevelDB& temp, const AddressCoin& addr) {
  auto found = temp.CheckHashExist(Key(cfg::DBKEY_address_tx_frozen, AddrBytes(addr)));
  return found && *found;
}

std::pair<protos::MultsignSet, bool> GetMultsignAddrSet(const LevelDB& main,
                                                        const AddressCoin& multAddr) {
  auto v = main.Get(Key(cfg::DBKEY_multsign_set, AddrBytes(multAddr)));
  // An empty value is turned away before decoding, because empty bytes can be a valid protobuf
  // message and would pass for a real set. The flag is true only for a decoded record.
  if (!v || !*v || (*v)->empty()) return {protos::MultsignSet(), false};
  protos::MultsignSet set;
  if (Error e = set.Unmarshal(std::string_view(**v))) return {protos::MultsignSet(), false};
  return {std::move(set), true};
}

}  // namespace wuzo_chain::db
