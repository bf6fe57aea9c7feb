/*
 * Builds the node's process-wide configuration and holds the checks run at start-up. Init
 * registers the flags, fills the path strings and rate tables, then runs two steps that can fail:
 * decoding the excluded transactions and checking the role ratios. Role names that pass go into a
 * set behind a shared mutex, which IsRoleReward reads; the other globals have no lock, so they
 * must be filled before other threads read them. The decoders and the ratio check take their list
 * as a parameter and so also work on lists other than the built-in ones.
 */
#include "wuzo_chain/config/config.h"

#include <charconv>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>

#include "platform/bigint/bigint.h"
#include "platform/flags/flags.h"
#include "utils/json_codec.h"
#include "wuzo_chain/config/params.h"

namespace wuzo_chain::config {

using platform::bigint::BigInt;
using platform::error::Error;
using platform::error::Result;
using platform::flags::CommandLine;

std::string KeystoreFileAbsOldPath;
std::string KeystoreFileAbsPath;
std::string SQLITE3DB_path;
std::string DB_path;
std::string DB_path_temp;
std::string Store_dir;
std::string Store_fileinfo_self;
std::string Store_fileinfo_local;
std::string Store_fileinfo_net;
std::string Store_fileinfo_cache;
std::string Store_temp;
std::string Store_files;
int CPUNUM = 0;
const BigInt Witness_token_supply_min = BigInt::FromUint64(1);
const utils::JsonCodec json(/*escapeHTML=*/true);

// These add up to 0.38. A changed list must keep its sum within 1 and each ratio within eight
// decimals, or Init returns an error.
const std::vector<RoleReward> RoleRewardList = {
    {0.1, "team"}, {0.08, "ecology"}, {0.04, "operate"}, {0.04, "divvy"}, {0.12, "foundation"},
};

std::map<std::string, LimitConf, std::less<>> ReqLimiterMap;
std::map<uint64_t, TxRateConf> TxRateMap;
std::vector<ExcludeTx> Exclude_Tx;
std::vector<std::string> BlockHashs;
BlockHashsMapType BlockHashsMap;

namespace {

// Guards roleNames. The transparent std::less<> lets a string_view be looked up without building a
// string.
std::shared_mutex roleMu;
std::set<std::string, std::less<>> roleNames;

std::string Join(std::string_view a, std::string_view b) {
  return (std::filesystem::path(a) / std::filesystem::path(b)).string();
}

// Cannot fail, and starts from fresh values: the maps are assigned whole and the block-hash
// containers are cleared. The flags come first, so they are registered even when a later step of
// Init fails.
void DeriveVariables() {
  RegisterFlags();
  // hardware_concurrency may return 0 when the number of threads cannot be determined.
  CPUNUM = static_cast<int>(std::thread::hardware_concurrency());
  KeystoreFileAbsOldPath = Join(Path_configDir, "keystore.key");
  KeystoreFileAbsPath = Join(Path_configDir, "wallet.bin");
  Store_dir = std::string(Name_store);
  Store_fileinfo_self = Join(Name_store, "self");
  Store_fileinfo_local = Join(Name_store, "local");
  Store_fileinfo_net = Join(Name_store, "net");
  Store_fileinfo_cache = Join(Name_store, "cache");
  Store_temp = Join(Name_store, "temp");
  Store_files = Join(Name_store, "files");
  BlockHashs.clear();
  BlockHashsMap.clear();
  // The second value is in nanoseconds: an interval of 200'000 means 5'000 refills a second,
  // 3'333'333 about 300.
  TxRateMap = {
      {Wallet_tx_type_pay, {"TIMETOKEN_Tx", 200'000}},
      {Wallet_tx_type_contract, {"TIMETOKEN_ContractTx_Create", 3'333'333}},
  };
  SQLITE3DB_path = Join(Path_configDir, "sqlite3.db");
  ReqLimiterMap = {
      {"default", {HandleTxTokens / 5, HandleTxTokens}},
      {"sendtoaddress", {HandleTxTokens / 5, HandleTxTokens}},
  };
  DB_path = Join("wallet", "data");
  DB_path_temp = Join("wallet", "temp");
}

// The built-in custom-order groups and excluded transactions; both lists are empty.
Error ExcludeStep() {
  for (const auto& group : std::vector<std::vector<std::string>>{}) {
    if (Error err = addCustomOrderBlockHash(group, BlockHashsMap)) return err;
  }
  return DecodeExcludeTx(Exclude_Tx);
}

// The names are published only after the whole list has passed, so a refused list leaves the set
// as it was. The check itself runs outside the lock.
Error RoleStep() {
  std::vector<std::string> names;
  if (Error err = CheckRoleReward(RoleRewardList, &names)) return err;
  std::unique_lock lock(roleMu);
  roleNames.insert(names.begin(), names.end());
  return {};
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void RegisterFlags() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto& f = CommandLine();
    // Registration only fails for a name taken twice, which these distinct names never are.
    (void)f.String("name", "pelko", "input ur name");
    (void)f.Int("age", 20, "input ur age");
    (void)f.String("init", "", "创建创始区块(默认：genesis.json)");
    (void)f.String("conf", "conf/config.json", "指定配置文件(默认：conf/config.json)");
    (void)f.Int("port", 9811, "本地监听端口(默认：9811)");
    (void)f.Int("netid", 20, "网络id(默认：20)");
    (void)f.String("ip", "0.0.0.0", "本地IP地址(默认：0.0.0.0)");
    (void)f.String("webaddr", "0.0.0.0", "本地web服务器IP地址(默认：0.0.0.0)");
    (void)f.Int("webport", 2080, "web服务器端口(默认：2080)");
    (void)f.String("westatic", "", "本地web静态文件目录");
    (void)f.String("webviews", "", "本地web Views文件目录");
    (void)f.String("datadir", "", "指定数据目录");
    (void)f.Int("dbcache", 25, "设置数据库缓存大小，单位为兆字节（MB）（默认：25）");
    (void)f.Int("timeout", 0, "设置连接超时，单位为毫秒");
    (void)f.Bool("rpcserver", false, "打开或关闭JSON-RPC true/false(默认：false)");
    (void)f.String("rpcuser", "", "JSON-RPC 连接使用的用户名");
    (void)f.String("rpcpassword", "", "JSON-RPC 连接使用的密码");
    (void)f.String("classpath", "", "jar包路径");
    (void)f.String("load", "", "从历史区块拉起链端");
  });
}

namespace flags {
// Each use expands to a whole function definition and therefore takes no semicolon. When the flag
// set has no value to give, the accessor answers an empty string, or 0 in the integer form.
#define MORVELA_STRING_FLAG(fn, name) \
  std::string fn() { return CommandLine().GetString(name).value_or(""); }
#define MORVELA_INT_FLAG(fn, name) \
  int64_t fn() { return CommandLine().GetInt(name).value_or(0); }
MORVELA_STRING_FLAG(Input_pstrName, "name")
MORVELA_INT_FLAG(Input_piAge, "age")
MORVELA_STRING_FLAG(Init, "init")
MORVELA_STRING_FLAG(Conf, "conf")
MORVELA_INT_FLAG(Port, "port")
MORVELA_INT_FLAG(NetId, "netid")
MORVELA_STRING_FLAG(Ip, "ip")
MORVELA_STRING_FLAG(webAddr, "webaddr")
MORVELA_INT_FLAG(webPort, "webport")
MORVELA_STRING_FLAG(WebStatic, "westatic")
MORVELA_STRING_FLAG(WebViews, "webviews")
MORVELA_STRING_FLAG(DataDir, "datadir")
MORVELA_INT_FLAG(DbCache, "dbcache")
MORVELA_INT_FLAG(TimeOut, "timeout")
bool rpcServer() { return CommandLine().GetBool("rpcserver").value_or(false); }
MORVELA_STRING_FLAG(RpcUser, "rpcuser")
MORVELA_STRING_FLAG(RpcPassword, "rpcpassword")
MORVELA_STRING_FLAG(classpath, "classpath")
MORVELA_STRING_FLAG(Load, "load")
#undef MORVELA_STRING_FLAG
#undef MORVELA_INT_FLAG
}  // namespace flags

// The result is static so that later callers get the first outcome, errors included; call_once
// makes concurrent callers wait until it is written. If ExcludeStep fails, RoleStep does not run
// and no role names are stored.
Error Init() {
  static std::once_flag once;
  static Error result;
  std::call_once(once, [] {
    DeriveVariables();
    if ((result = ExcludeStep())) return;
    result = RoleStep();
  });
  return result;
}

// Answers false for every name until RoleStep has stored the checked list.
bool IsRoleReward(std::string_view name) {
  std::shared_lock lock(roleMu);
  return roleNames.contains(name);
}

// Pairs are decoded before the length is judged, so a bad digit in a pair wins over an odd length:
// "0g1" reports byte 103, the code of 'g', while "abc" reports the odd length. Empty text gives an
// empty result.
Result<std::string> DecodeHex(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    int hi = HexDigit(text[i]), lo = HexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) {
      size_t at = hi < 0 ? i : i + 1;
      return platform::error::Fail("encoding/hex: invalid byte: " +
                                   std::to_string(static_cast<unsigned char>(text[at])));
    }
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  if (text.size() % 2 != 0) return platform::error::Fail("encoding/hex: odd length hex string");
  return out;
}

// All hashes are decoded into a local list first, so one bad hash leaves the map unchanged. The
// first hash serves twice, as the key in its original text and as the first decoded element. A
// group with the same key replaces the earlier one.
Error addCustomOrderBlockHash(std::span<const std::string> hashes, BlockHashsMapType& into) {
  if (hashes.size() < 2) return {};
  std::vector<std::string> decoded;
  decoded.reserve(hashes.size());
  for (const std::string& h : hashes) {
    auto bytes = DecodeHex(h);
    if (!bytes) return bytes.error();
    decoded.push_back(std::move(*bytes));
  }
  into.insert_or_assign(hashes[0], std::move(decoded));
  return {};
}

// Stops at the first bad id: entries before it are already decoded, it and those after it are
// untouched. Run it once over a list, since a second pass would decode the cleared TxStr and
// overwrite TxByte with nothing.
Error DecodeExcludeTx(std::vector<ExcludeTx>& list) {
  for (ExcludeTx& tx : list) {
    auto bytes = DecodeHex(tx.TxStr);
    if (!bytes) return Error::New("交易hash不规范:" + bytes.error().Text());
    tx.TxByte = std::move(*bytes);
    tx.TxStr.clear();
  }
  return {};
}

Error CheckRoleReward(std::span<const RoleReward> list, std::vector<std::string>* names) {
  // Static, so that repeated calls return the same two error objects; errors compare by identity,
  // not by text.
  static const Error accuracy = Error::New("role reward ratio accuracy");
  static const Error sum = Error::New("role reward ratio sum");
  // The sum is kept exactly, in integers of 10^-8.
  BigInt total;
  std::vector<std::string> got;
  for (const RoleReward& r : list) {
    if (!std::isfinite(r.Ratio)) return accuracy;
    char buf[400];  // the widest double in fixed notation has 309 digits before the point
    // Without a precision, to_chars writes the shortest text that reads back as the same double,
    // so 0.08 gives "0.08" and not its long binary expansion.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, r.Ratio, std::chars_format::fixed);
    if (ec != std::errc()) return accuracy;
    std::string_view s(buf, end - buf);
    bool negative = !s.empty() && s.front() == '-';
    if (negative) s.remove_prefix(1);
    size_t dot = s.find('.');
    std::string digits(s.substr(0, dot));
    std::string_view frac = dot == std::string_view::npos ? "" : s.substr(dot + 1);
    if (frac.size() > 8) return accuracy;
    digits.append(frac);
    // Padding to eight decimals turns the text into whole units: 0.08 becomes "0" + "08" +
    // "000000", or 8'000'000. A ratio without a point, such as 2, gets eight zeros and becomes
    // 200'000'000.
    digits.append(8 - frac.size(), '0');
    BigInt units;
    if (!BigInt::Parse(digits, 10, &units)) return accuracy;
    total = negative ? total - units : total + units;
    got.push_back(r.RoleName);
  }
  // Compared only after the last entry, so a sum that passes 1 on the way may be brought back by a
  // negative ratio. 100'000'000 units are exactly 1, which is still accepted.
  if (total > BigInt(100'000'000)) return sum;
  if (names != nullptr) *names = std::move(got);
  return {};
}

uint64_t ClacRewardForBlockHeightV2(uint64_t height) {
  constexpr uint64_t kYear = 31'104'000;
  struct Row {
    uint64_t below;
    uint64_t reward;
  };
  static constexpr Row kRows[] = {
      {1 * kYear, 810'000'000}, {3 * kYear, 710'000'000}, {5 * kYear, 300'000'000},
      {7 * kYear, 200'000'000}, {9 * kYear, 120'000'000}, {11 * kYear, 70'000'000},
      {13 * kYear, 50'000'000}, {15 * kYear, 30'000'000}, {17 * kYear, 20'000'000},
      {31 * kYear, 10'000'000},
  };
  // The bounds are exclusive and must ascend, because the first match wins: height 31'103'999
  // still earns 810'000'000, 31'104'000 earns 710'000'000. From 31 * kYear, which is 964'224'000,
  // the reward is 0.
  for (const Row& r : kRows) {
    if (height < r.below) return r.reward;
  }
  return 0;
}

}  // namespace wuzo_chain::config
