#pragma once

#include <cstdint>
#include <span>

#include "platform/error/error.h"

namespace morvela::synclog {

// The nine handlers of the import, one per replayed message id (see handler.h for the ids).
platform::error::Error UploadUserInfo(int64_t clusterId, std::span<const uint8_t> data,
                                      int64_t appendedAt);
platform::error::Error SendMsgHandler(int64_t clusterId, std::span<const uint8_t> data,
                                      int64_t appendedAt);
platform::error::Error SaveAddrDataH1(int64_t clusterId, std::span<const uint8_t> data,
                                      int64_t appendedAt);
platform::error::Error SetMsgReceiptNew(int64_t clusterId, std::span<const uint8_t> data,
                                        int64_t appendedAt);
platform::error::Error CreateGroupTransactionV3(int64_t clusterId, std::span<const uint8_t> data,
                                                int64_t appendedAt);
platform::error::Error UpdateGroupV3(int64_t clusterId, std::span<const uint8_t> data,
                                     int64_t appendedAt);
platform::error::Error GroupMemberChangeV3(int64_t clusterId, std::span<const uint8_t> data,
                                           int64_t appendedAt);
platform::error::Error DissolveGroupV3(int64_t clusterId, std::span<const uint8_t> data,
                                       int64_t appendedAt);
platform::error::Error SendGroupMsgV3(int64_t clusterId, std::span<const uint8_t> data,
                                      int64_t appendedAt);

// Fills FuncMap with the nine handlers. Called once at start-up, before any replay.
void RegisterHandlers();

}  // namespace morvela::synclog
