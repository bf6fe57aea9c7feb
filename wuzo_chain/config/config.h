#pragma once

// The chain node's process-wide configuration: flags, derived paths and the start-up tables.
// Everything here is set by Init on the start-up thread and only read afterwards; what a node
// changes while it runs lives in its NodeSettings.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

namespace platform::bigint {
class BigInt;
}
namespace utils {
class JsonCodec;
}

namespace wuzo_chain::config {

// Registers the flags, derives the paths and tables, takes the excluded transactions and
// checks the role-reward ratios, in that order. The error stops the program's start. Runs once:
// later calls give the first call's result.
platform::error::Error Init();

// The command-line flags, read from the process-wide flag set (their defaults until a host
// parses a command line). Valid after Init.
namespace flags {
std::string Input_pstrName();
int64_t Input_piAge();
std::string Init();
std::string Conf();
int64_t Port();
int64_t NetId();
std::string Ip();
std::string webAddr();
int64_t webPort();
std::string WebStatic();
std::string WebViews();
std::string DataDir();
int64_t DbCache();
int64_t TimeOut();
bool rpcServer();
std::string RpcUser();
std::string RpcPassword();
std::string classpath();
std::string Load();
}  // namespace flags

// Registers the nineteen flags on the process-wide set; a second call does nothing.
void RegisterFlags();

// Paths relative to the node's working or data directory.
inline constexpr std::string_view Path_configDir = "conf";
inline constexpr std::string_view Name_store = "store";
extern std::string KeystoreFileAbsOldPath;
extern std::string KeystoreFileAbsPath;
extern std::string SQLITE3DB_path;
extern std::string DB_path;
extern std::string DB_path_temp;
extern std::string Store_dir;
extern std::string Store_fileinfo_self;
extern std::string Store_fileinfo_local;
extern std::string Store_fileinfo_net;
extern std::string Store_fileinfo_cache;
extern std::string Store_temp;
extern std::string Store_files;
extern int CPUNUM;

// The smallest total supply a token may be published with; a smaller one is
// ERROR_token_min_fail.
extern const platform::bigint::BigInt Witness_token_supply_min;
// The chain's JSON codec: it writes and reads as the standard encoding does.
extern const utils::JsonCodec json;

struct LimitConf {
  uint64_t Limit = 0;
  uint64_t Burst = 0;
};

struct TxRateConf {
  std::string N;  // the time-token bucket
  int64_t R = 0;  // its refill interval, ns
};

struct ExcludeTx {
  uint64_t Height = 0;
  std::string TxStr;   // hexadecimal id, cleared once decoded
  std::string TxByte;  // the decoded id
};

struct RoleReward {
  double Ratio = 0;
  std::string RoleName;
};

// The built-in role-reward ratios, in order.
extern const std::vector<RoleReward> RoleRewardList;
// True when name is exactly one of the role names of the checked list. Safe from any thread.
bool IsRoleReward(std::string_view name);

extern std::map<std::string, LimitConf, std::less<>> ReqLimiterMap;
extern std::map<uint64_t, TxRateConf> TxRateMap;
extern std::vector<ExcludeTx> Exclude_Tx;
extern std::vector<std::string> BlockHashs;
using BlockHashsMapType = std::map<std::string, std::vector<std::string>, std::less<>>;
extern BlockHashsMapType BlockHashsMap;

// Stores a custom-order group under the first hash's text; fewer than two hashes store nothing.
// A hash that is not hexadecimal stores nothing and gives the decoder's error.
platform::error::Error addCustomOrderBlockHash(std::span<const std::string> hashes,
                                               BlockHashsMapType& into);

// Decodes hexadecimal text of even length into bytes.
platform::error::Result<std::string> DecodeHex(std::string_view text);

// The role-reward check over a list: each ratio's shortest decimal form may have at most 8
// decimals ("role reward ratio accuracy") and their exact sum may not exceed 1 ("role reward
// ratio sum"). On success the role names are put into names.
platform::error::Error CheckRoleReward(std::span<const RoleReward> list,
                                       std::vector<std::string>* names);

// The excluded-transaction step over a list: decodes each TxStr into TxByte and clears it.
platform::error::Error DecodeExcludeTx(std::vector<ExcludeTx>& list);

// The block reward in units at a height.
uint64_t ClacRewardForBlockHeightV2(uint64_t height);
using RewardFunc = uint64_t (*)(uint64_t height);

}  // namespace wuzo_chain::config
