#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "morvela/model/models.h"
#include "morvela/mongo/single_msg_model.h"
#include "platform/error/error.h"

namespace morvela::synclog {

// The stores the profile, receipt and address-data imports write to.
struct UserImportModels {
  std::shared_ptr<model::UsersModel> users;
  std::shared_ptr<model::ContactsModel> contacts;
  // Clears a removed contact's conversation.
  std::shared_ptr<mongo::SingleMsgModel> singleMsg;
};

// Creates or updates the profile row of the user a user message (`data`) names as receiver.
// `timestamp` is the log entry's time in milliseconds since the epoch. Holds UserLock().
platform::error::Error ApplyUserInfo(const UserImportModels& models, std::span<const uint8_t> data,
                                     int64_t timestamp);

// Applies the friend items of a client's upload record as contact additions, updates and
// removals, in ascending tag version. Holds UserLock() while it writes.
platform::error::Error ApplyMsgReceipt(const UserImportModels& models,
                                       std::span<const uint8_t> data, int64_t timestamp);

// Applies saved friend data as contact updates; takes no lock.
platform::error::Error ApplyAddrData(const UserImportModels& models, std::span<const uint8_t> data,
                                     int64_t timestamp);

}  // namespace morvela::synclog
