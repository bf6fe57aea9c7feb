#pragma once

#include <cstdint>
#include <string>

#include "platform/error/error.h"
#include "platform/redis/client.h"

namespace morvela::synclog {

// The Redis keys of one cluster: who claimed it, the last sequence its claimer saw, and where
// its replay resumes.
std::string NodeKey(int64_t clusterId);
std::string SeqKey(int64_t clusterId);
std::string ConsumerSeqKey(int64_t clusterId);

// Reads an integer key. A missing key, or one whose value is not an integer, reads as fallback.
// A failed call is not a missing key: it is tried a few times, and if it keeps failing it is
// logged at error level and returned, for the caller to decide.
platform::error::Result<int64_t> ReadIntKey(platform::redis::Client& cli, const std::string& key,
                                            int64_t fallback);

}  // namespace morvela::synclog
