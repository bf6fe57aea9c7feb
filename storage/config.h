#pragma once

#include <gmpxx.h>

#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace storage {

inline constexpr int64_t TimeShareFile = 5;
inline constexpr int64_t TimeShareUserOfflineClear = TimeShareFile * 120 + 1;  // 601
inline constexpr uint64_t Chunk_size = 10 * (uint64_t{1} << 20);
inline constexpr uint64_t Spacenum = 20 * (uint64_t{1} << 30);

// The main network's id.
extern mpz_class MainNetNetId;
extern std::once_flag once;

struct NodeSlice {
  int64_t ID = 0;
  std::string Code;
  std::string Host;
  std::string NodeId;
  bool IsDefault = false;
};

// The module's settings record. Created empty; nothing in this program fills or reads it. The
// JSON keys are the record's own; fields named after outside networks have neutral names here.
struct StorageConfig {
  std::string P2PListen;
  std::string ChainProxyContractAddr;
  int64_t ChainProxyContractHeight = 0;
  std::string WithdrawContractAddr;  // "withdrawEth_contract_addr"
  std::string InboxContractAddr;
  std::string OutboxContractAddr;
  std::string TervilContractAddr;
  std::string DownloadDir;
  int64_t MaxDownloadFile = 0;
  std::string AreaName;
  std::string RemoteAddr;
  std::vector<NodeSlice> ProxyAddr;
  std::string SwapContractAddr;
  std::string WalletRpc;
  std::string ReceivePaymentAddrA;  // "receive_usdt_eth_addr"
  std::string ReceivePaymentAddrB;  // "receive_usdt_trx_addr"
  std::string ChainMinerAddr;
  std::string OuterMinerAddr;  // "trx_miner_addr"
};

extern StorageConfig Cfi;

void to_json(nlohmann::json& j, const NodeSlice& n);
void from_json(const nlohmann::json& j, NodeSlice& n);
void to_json(nlohmann::json& j, const StorageConfig& c);
void from_json(const nlohmann::json& j, StorageConfig& c);

}  // namespace storage
