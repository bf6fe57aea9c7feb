#pragma once

// The node's local SQL database support: the callers' lock and the JSON codec of its records.
// Nothing opens the database file yet, so no engine is linked.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace wuzo_chain::sqlite3_db {

// Serialises a node's callers of its database; the node owns one.
using DbLock = std::mutex;

// A light node's reward. Addr and Txid are raw bytes.
struct RewardLight {
  uint64_t Id = 0;
  uint64_t Sort = 0;
  uint64_t SnapshotId = 0;
  std::string Addr;
  uint64_t Reward = 0;
  std::string Txid;
  uint64_t LockHeight = 0;
  uint64_t Distribution = 0;
  uint64_t CreateTime = 0;

  bool operator==(const RewardLight&) const = default;
};

// The JSON form: an object with the field names as keys in field order, numbers as JSON numbers
// and byte strings as padded standard base64 (null reads as empty).
std::string Marshal(const RewardLight& r);
// Unknown keys are ignored and missing ones keep their zero value; malformed JSON, a value of the
// wrong type, a number outside unsigned 64 bits and bad base64 fail.
platform::error::Result<RewardLight> Unmarshal(std::string_view text);

}  // namespace wuzo_chain::sqlite3_db
