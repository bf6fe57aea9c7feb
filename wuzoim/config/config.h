/*
 * Gives the program one shared set of numbers and start-up strings, declared inline so that
 * several source files can include them without duplicate definitions. The MSGID constants are
 * uint64_t, while the remaining codes are signed int. Values repeat between groups, so a bare
 * number does not tell which constant it came from. The two keystore paths are joined from
 * directory and file names at start-up.
 */
#pragma once

// Message ids and other constants of the IM service, and its start-up values. Only the message
// ids whose numbers are known are defined here.

#include <array>
#include <cstdint>
#include <set>
#include <string>

namespace wuzoim::config {

inline constexpr uint64_t MSGID_register_name = 102;
// A _recv id cannot be computed from its partner: 102 pairs with 103, 410 with 412, 706 with 7061,
// and 19999 with the lower 19998.
inline constexpr uint64_t MSGID_register_name_recv = 103;
inline constexpr uint64_t MSGID_TextMsg = 112;
// This id and MSGID_http_response are both 127, so one switch cannot have a case for each, and the
// number alone does not tell them apart.
inline constexpr uint64_t MSGID_ask_close_conn = 127;
inline constexpr uint64_t MSGID_http_response = 127;
inline constexpr uint64_t MSGID_ask_close_conn_recv = 128;
inline constexpr uint64_t MSGID_TextMsg_recv = 129;
inline constexpr uint64_t MSGID_store_syncFileInfo = 410;
inline constexpr uint64_t MSGID_store_syncFileInfo_recv = 412;
inline constexpr uint64_t MSGID_imnew_upload_userinfo = 700;
inline constexpr uint64_t MSGID_imnew_send_msg = 706;
inline constexpr uint64_t MSGID_imnew_save_addr_dataNew = 7004;
inline constexpr uint64_t MSGID_imnew_get_userinfo_only = 7011;
inline constexpr uint64_t MSGID_imnew_get_userinfo_only_recv = 7021;
inline constexpr uint64_t MSGID_imnew_send_msg_recv = 7061;
inline constexpr uint64_t MSGID_imnew_set_msg_receipt_new = 7090;
inline constexpr uint64_t MSGID_imnew_update_group_info3 = 8113;
inline constexpr uint64_t MSGID_IMNEW_send_group_msg_v3 = 8194;
inline constexpr uint64_t MSGID_CLUSTER_GET_SERVER_NODES_FOR_ADDR = 9996;
inline constexpr uint64_t MSGID_GlobalBusiness_recv = 19998;
inline constexpr uint64_t MSGID_GlobalBusiness = 19999;
inline constexpr uint64_t MSGID_CLUSTERLOG_TRANSFER_LOG = 24001;
inline constexpr uint64_t MSGID_CLUSTER_GET_ALL_MASTER_ROUND = 24031;
inline constexpr uint64_t MSGID_imnew_set_msg_receipt_new_recv = 70901;
inline constexpr uint64_t MSGID_imnew_create_group_transaction3 = 80114;
inline constexpr uint64_t MSGID_imnew_dissolve_group_v3 = 80134;
inline constexpr uint64_t MSGID_imnew_change_group_member_v3 = 80223;
inline constexpr uint64_t MSGID_get_bind_domain = 190012;

// The run from 9990 to 9999 skips 9996, which MSGID_CLUSTER_GET_SERVER_NODES_FOR_ADDR above holds.
inline constexpr int BusConnectMsgId = 9990;
inline constexpr int BusGetClusterInfoMsgId = 9991;
inline constexpr int BusGetClusterInfoReplyMsgId = 9992;
inline constexpr int BusDisConnectMsgId = 9993;
inline constexpr int BusPingConnectMsgId = 9994;
inline constexpr int BusRemoveNodeMsgId = 9995;
inline constexpr int BusSearchThreeNodesReplyMsgId = 9997;
inline constexpr int BusCreateClientMsgId = 9998;
inline constexpr int BusGetNodeSeq = 9999;
inline constexpr int P2pNoticeTypeDelReadMsg = 1;
inline constexpr int P2pNoticeTypeBlockStranger = 2;
inline constexpr int P2pNoticeTypeAuthLogin = 3;
inline constexpr int P2pNoticeDevProxy = 4;
inline constexpr int P2pNoticeDevData = 5;
inline constexpr int UpdateMachine = 2;
inline constexpr int CmdPullGetMsg = 1;
inline constexpr int CmdPullGroupGetMsg = 2;
inline constexpr int CmdPullMd = 3;
inline constexpr int CmdOtherClientLoginIn = 4;
inline constexpr int CmdSingleMsg = 5;
inline constexpr int CmdGroupMsg = 6;
inline constexpr int CmdGroupChangeMsg = 7;
inline constexpr int CmdCommonMsg = 8;
inline constexpr int CmdP2pMsgData = 9;
inline constexpr int PrivateMsgType = 44;
inline constexpr int ProxyDevTypeMain = 1;
inline constexpr int ProxyDevTypeSecondary = 3;
// -1 has every bit set, so the Machine codes must be compared as whole values, not tested as
// flags.
inline constexpr int DelMachine = -1;
inline constexpr int AddMachine = 1;
inline constexpr int CloseMachine = 4;

inline const std::string Path_configDir = "conf";
inline const std::string Core_keystore_old = "keystore.key";
inline const std::string Core_keystore = "wallet.bin";
// Built from the strings above, which must stay defined earlier in this header so that they are
// initialized first; the result is conf/keystore.key.
inline const std::string KeystoreFileAbsPathOld = Path_configDir + "/" + Core_keystore_old;
inline const std::string KeystoreFileAbsPath = Path_configDir + "/" + Core_keystore;

// The IM service's network-area identifier.
const std::array<uint8_t, 32>& AreaName();

inline const std::set<std::string> ForbiddenArea;

}  // namespace wuzoim::config
