#pragma once

// The IM service's limits.

#include <atomic>
#include <cstdint>

namespace wuzoim::imconfig {

inline constexpr int64_t NickName_max_length = 16;
inline constexpr int64_t Page_count = 100;
inline constexpr int64_t Msg_expire = 2592000;  // 30 days, seconds
inline constexpr int64_t Msg_MAX_limit = 1000;
inline constexpr int64_t Max_Group_Member_Len = 10000;
inline constexpr int64_t CloudDelTimeDuration = 604800;  // 7 days, seconds
inline constexpr int64_t ERROR_GROUP_ERR = 400;
inline constexpr int64_t ERROR_GROUP_MAX_LEN = 50001;
inline constexpr int64_t ERROR_GROUP_VER = 50002;
inline constexpr int64_t MSG_PULL_TASK_CNT = 10;
inline constexpr int64_t MSG_DEFAULT_PUSH_CNT = 40;
inline constexpr int64_t BUS_DATA_MAX_SIZE = 4194304;  // 4 MiB
inline constexpr int64_t VIRTUAL_CLUSTER_CNT = 1000;
inline constexpr int64_t CLUSTER_PUSH_NODE_SEQ_MAX_DIFF_CNT = 500;

// The cmd of a contact upload, which the receipt import compares against.
inline std::atomic<int32_t> ToBeUploadDataCmdFriend{1};

}  // namespace wuzoim::imconfig
