/*
 * Builds a cluster's Redis key names; cluster 7 has max:7:node, max:7:seq and consumerSeq:7.
 */
#include "morvela/synclog/redis_keys.h"

#include "fmt/format.h"

namespace morvela::synclog {

std::string NodeKey(int64_t clusterId) { return fmt::format("max:{}:node", clusterId); }
std::string SeqKey(int64_t clusterId) { return fmt::format("max:{}:seq", clusterId); }
std::string ConsumerSeqKey(int64_t clusterId) { return fmt::format("consumerSeq:{}", clusterId); }

}  // namespace morvela::synclog
