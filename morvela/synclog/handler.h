#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <unordered_map>

#include "platform/error/error.h"
#include "wuzoim/config/config.h"

namespace morvela::synclog {

// Message ids of the log entries the import replays.
using wuzoim::config::MSGID_imnew_change_group_member_v3;
using wuzoim::config::MSGID_imnew_create_group_transaction3;
using wuzoim::config::MSGID_imnew_dissolve_group_v3;
using wuzoim::config::MSGID_imnew_save_addr_dataNew;
using wuzoim::config::MSGID_IMNEW_send_group_msg_v3;
using wuzoim::config::MSGID_imnew_send_msg;
using wuzoim::config::MSGID_imnew_set_msg_receipt_new;
using wuzoim::config::MSGID_imnew_update_group_info3;
using wuzoim::config::MSGID_imnew_upload_userinfo;

// Replays one log entry: the cluster it was read from (1 to 1000), the business payload (the
// `data` of the entry's envelope) and the entry's append time in milliseconds since the epoch.
using Handler = std::function<platform::error::Error(
    int64_t clusterId, std::span<const uint8_t> data, int64_t appendedAt)>;

using HandlerTable = std::unordered_map<uint64_t, Handler>;

// The process-wide handler table. It is filled at start-up, before any replay task runs, and only
// read afterwards, so it takes no lock.
HandlerTable& FuncMap();

// Adds (or replaces) the handler of msgId.
void Register(uint64_t msgId, Handler h);

// The handler of msgId, or nullptr when none is registered.
const Handler* FindHandler(uint64_t msgId);

// The import's one lock of its own: serialises the user-profile, receipt and group-creation
// handlers and the first message of every conversation in a run.
std::mutex& UserLock();

}  // namespace morvela::synclog
