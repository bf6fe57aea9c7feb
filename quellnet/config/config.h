#pragma once

// The values the overlay's packages share: fixed errors, store keys, start-up settings and the
// library's constants.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "platform/error/error.h"

namespace quellnet::config {

using platform::error::Error;

// Slots of the broadcast semaphore: the number of logical processors, set at start-up.
extern std::atomic<int> CPUNUM;
extern std::atomic<bool> IsSuperWhiteAddress;
inline constexpr std::chrono::seconds VNODE_heartbeat_timeout{60};

// Marks an answer that reports a routing error.
inline const std::string CLASS_router_err = "CLASS_router_err";

// Fixed errors, compared by identity.
extern const Error ERROR_send_to_sender;      // "need send back to sender"
extern const Error ERROR_wait_msg_timeout;    // "wait message timeout"
extern const Error ERROR_get_node_conn_fail;  // "get node conn fail"
extern const Error ERROR_offline;             // "node offline"
extern const Error ERROR_no_neighbor;         // "no neighbor"
extern const Error ERROR_params_fail;         // "params fail"
extern const Error Error_retry_over;          // "retry send error"

// Store keys: 8 bytes, big-endian.
extern const std::string DBKEY_version;              // 2000
extern const std::string DBKEY_broadcast_msg_add;    // 3000
extern const std::string DBKEY_broadcast_msg_clear;  // 3001
extern const std::string DBKEY_broadcast_msg;        // 3002: the multicast cache's table key
inline constexpr uint64_t CurBroadcastAddValue = 1;

using NetModel = int;
inline constexpr NetModel NetType_release = 0;
inline constexpr NetModel NetType_test = 1;

inline constexpr int AreaNameResult_same = 1;
inline constexpr int AreaNameResult_different = 2;
inline constexpr int NodeIdResult_offline = 1;
inline constexpr int NodeIdResult_online = 2;
inline constexpr int NodeIdResult_self = 3;
inline constexpr int NodeIdResult_conect = 4;
inline constexpr int VNodeIdResult_offline = 5;
inline constexpr int VNodeIdResult_online = 6;

inline constexpr int MaxMachineIDLen = 128;
inline constexpr int MaxDevNameLen = 128;
inline constexpr int Addr_byte_length = 32;

inline constexpr uint64_t Version_0 = 0;
inline constexpr uint64_t Version_1 = 1;
inline constexpr uint64_t CUR_VERSION = 1;

inline constexpr int Mining_block_time = 10;

// Overlay control message ids.
inline constexpr uint64_t MSGID_search_node = 108;
inline constexpr uint64_t MSGID_search_node_recv = 109;
inline constexpr uint64_t MSGID_checkNodeOnline = 110;
inline constexpr uint64_t MSGID_checkNodeOnline_recv = 111;
inline constexpr uint64_t MSGID_TextMsg = 112;
inline constexpr uint64_t MSGID_getNearSuperIP = 113;
inline constexpr uint64_t MSGID_getNearSuperIP_recv = 114;
inline constexpr uint64_t MSGID_getNearConnectVnode = 115;
inline constexpr uint64_t MSGID_getNearConnectVnode_recv = 116;
inline constexpr uint64_t MSGID_del_vnode = 117;
inline constexpr uint64_t MSGID_multicast_online_recv = 122;
inline constexpr uint64_t MSGID_ask_close_conn = 127;
inline constexpr uint64_t MSGID_ask_close_conn_recv = 128;
inline constexpr uint64_t MSGID_TextMsg_recv = 129;
inline constexpr uint64_t MSGID_SearchAddr = 130;
inline constexpr uint64_t MSGID_SearchAddr_recv = 131;
inline constexpr uint64_t MSGID_security_create_pipe = 132;
inline constexpr uint64_t MSGID_security_create_pipe_recv = 133;
inline constexpr uint64_t MSGID_security_pipe_error = 134;
inline constexpr uint64_t MSGID_searchID = 135;
inline constexpr uint64_t MSGID_searchID_recv = 136;
inline constexpr uint64_t MSGID_multicast_return = 211;
inline constexpr uint64_t MSGID_multicast_offline_recv = 212;
inline constexpr uint64_t MSGID_multicast_vnode_offline_recv = 213;
inline constexpr uint64_t MSGID_checkAddrOnline = 214;
inline constexpr uint64_t MSGID_checkAddrOnline_recv = 215;
inline constexpr uint64_t MSGID_checkVnodeAddrOnline = 216;
inline constexpr uint64_t MSGID_checkVnodeAddrOnline_recv = 217;
inline constexpr uint64_t MSGID_multicast_send_vnode_recv = 218;
inline constexpr uint64_t MsGID_recv_router_err = 219;
inline constexpr uint64_t MSGID_sync_proxy = 300;
inline constexpr uint64_t MSGID_sync_proxy_recv = 301;
inline constexpr uint64_t MSGID_search_addr_proxy = 302;
inline constexpr uint64_t MSGID_search_addr_proxy_recv = 303;
inline constexpr uint64_t MSGID_SYNC_SUPER_NODE_INFO = 400;
inline constexpr uint64_t MSGID_GET_SYNC_HASH = 401;
inline constexpr uint64_t MSGID_GET_SYNC_HASH_RECV = 402;
inline constexpr uint64_t MSGID_GET_SUPER_NODES = 403;
inline constexpr uint64_t MSGID_SYNC_ONLINE_NODE = 404;
inline constexpr uint64_t MSGID_SYNC_OFFLINE_NODE = 405;
inline constexpr uint64_t MSGID_GET_NODE_IS_ONLINE = 406;
inline constexpr uint64_t MSGID_GET_CLIENT_SUPER_NODES = 407;
inline constexpr uint64_t MSGID_vnode_getstate = 600;
inline constexpr uint64_t MSGID_vnode_getstate_recv = 601;
inline constexpr uint64_t MSGID_vnode_getNearSuperIP = 602;
inline constexpr uint64_t MSGID_vnode_getNearSuperIP_recv = 603;
inline constexpr uint64_t MSGID_vnode_searchID = 604;
inline constexpr uint64_t MSGID_vnode_searchID_recv = 605;
inline constexpr uint64_t MSGID_MAX_ID = 700;

// Connection types, as bit flags.
inline constexpr uint32_t CONN_TYPE_TCP = 1;
inline constexpr uint32_t CONN_TYPE_QUIC = 2;
inline constexpr uint32_t CONN_TYPE_WS = 4;
inline constexpr uint32_t CONN_TYPE_ALL = 255;

inline constexpr int MAX_CLEAN_DATA_LENGTH = 10000;
inline constexpr std::chrono::minutes CLEAN_DATA_TIME{30};
inline constexpr std::chrono::seconds CLEAN_DATA_INTERVAL_TIME{1};

// In seconds.
inline constexpr int64_t Time_name_sync_multicast = 10;
inline constexpr int64_t Time_key_sync_multicast = 10;
inline constexpr int64_t Time_Multicast_online = 60;
inline constexpr int64_t Time_register_addr_name = 10;
inline constexpr int64_t Time_find_name_self = 20;
inline constexpr int64_t Time_getNear_super_ip = 10;
inline constexpr int64_t MsgCacheTimeOver = 86400;

// The library's own version.
inline constexpr int version = 1;

// Start-up: CPUNUM, then the network library's logger on the console at debug level. Returns
// the logger set-up's error, which the start-up only logs.
Error Init();

}  // namespace quellnet::config
