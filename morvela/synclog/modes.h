#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/redis/client.h"

namespace morvela::synclog {

// "seq": claims for node every cluster whose store under dir holds more than its claim records.
void Init(const std::string& dir, std::shared_ptr<platform::redis::Client> cli, int64_t node);

// "sync": replays every cluster claimed by node and returns when all replays are done.
void Sync(std::shared_ptr<platform::redis::Client> cli, int64_t node);

// "group": adds the contact rows that group memberships imply and that are missing.
void SyncGroupContacts();

}  // namespace morvela::synclog
