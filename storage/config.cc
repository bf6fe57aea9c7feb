/*
 * Defines the module's globals and converts its settings to and from JSON. The nlohmann library
 * finds these functions by argument type, so converting a StorageConfig also converts the
 * NodeSlice list inside it. Both directions must use the same key strings, or a saved value reads
 * back as its default.
 */
#include "storage/config.h"

namespace storage {

mpz_class MainNetNetId;
std::once_flag once;
StorageConfig Cfi;

void to_json(nlohmann::json& j, const NodeSlice& n) {
  // Each inner list is a pair starting with a string, so the library builds an object, not an
  // array.
  j = nlohmann::json{{"id", n.ID},
                     {"code", n.Code},
                     {"host", n.Host},
                     {"nodeId", n.NodeId},
                     {"isDefault", n.IsDefault}};
}

void from_json(const nlohmann::json& j, NodeSlice& n) {
  // The default's type also sets the type read: a plain 0 would read the id as an int and could
  // cut off large values.
  n.ID = j.value("id", int64_t{0});
  n.Code = j.value("code", "");
  n.Host = j.value("host", "");
  n.NodeId = j.value("nodeId", "");
  n.IsDefault = j.value("isDefault", false);
}

void to_json(nlohmann::json& j, const StorageConfig& c) {
  j = nlohmann::json{{"p2p_listen", c.P2PListen},
                     {"chain_proxy_contract_addr", c.ChainProxyContractAddr},
                     {"chain_proxy_contract_height", c.ChainProxyContractHeight},
                     {"withdrawEth_contract_addr", c.WithdrawContractAddr},
                     {"inbox_contract_addr", c.InboxContractAddr},
                     {"outbox_contract_addr", c.OutboxContractAddr},
                     {"tervil_contract_addr", c.TervilContractAddr},
                     {"download_dir", c.DownloadDir},
                     {"max_download_file", c.MaxDownloadFile},
                     {"area_name", c.AreaName},
                     {"remote_addr", c.RemoteAddr},
                     {"proxy_addr", c.ProxyAddr},
                     {"swap_contract_addr", c.SwapContractAddr},
                     {"wallet_rpc", c.WalletRpc},
                     {"receive_usdt_eth_addr", c.ReceivePaymentAddrA},
                     {"receive_usdt_trx_addr", c.ReceivePaymentAddrB},
                     {"chain_miner_addr", c.ChainMinerAddr},
                     {"trx_miner_addr", c.OuterMinerAddr}};
}

// Each field is assigned, so a missing key resets it to empty or zero instead of keeping the old
// value. A key that is present with the wrong type, null included, throws.
void from_json(const nlohmann::json& j, StorageConfig& c) {
  c.P2PListen = j.value("p2p_listen", "");
  c.ChainProxyContractAddr = j.value("chain_proxy_contract_addr", "");
  c.ChainProxyContractHeight = j.value("chain_proxy_contract_height", int64_t{0});
  c.WithdrawContractAddr = j.value("withdrawEth_contract_addr", "");
  c.InboxContractAddr = j.value("inbox_contract_addr", "");
  c.OutboxContractAddr = j.value("outbox_contract_addr", "");
  c.TervilContractAddr = j.value("tervil_contract_addr", "");
  c.DownloadDir = j.value("download_dir", "");
  c.MaxDownloadFile = j.value("max_download_file", int64_t{0});
  c.AreaName = j.value("area_name", "");
  c.RemoteAddr = j.value("remote_addr", "");
  // Each array element goes through NodeSlice's from_json, with the same defaults for missing
  // keys.
  c.ProxyAddr = j.value("proxy_addr", std::vector<NodeSlice>{});
  c.SwapContractAddr = j.value("swap_contract_addr", "");
  c.WalletRpc = j.value("wallet_rpc", "");
  c.ReceivePaymentAddrA = j.value("receive_usdt_eth_addr", "");
  c.ReceivePaymentAddrB = j.value("receive_usdt_trx_addr", "");
  c.ChainMinerAddr = j.value("chain_miner_addr", "");
  c.OuterMinerAddr = j.value("trx_miner_addr", "");
}

}  // namespace storage
