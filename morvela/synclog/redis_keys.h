#pragma once

#include <cstdint>
#include <string>

namespace morvela::synclog {

// Node that claimed a cluster ("seq" writes it, "sync" selects clusters by it).
std::string NodeKey(int64_t clusterId);
// Last sequence seen by the claiming node.
std::string SeqKey(int64_t clusterId);
// Resume point of a cluster's replay: the first sequence to take up. Set from outside.
std::string ConsumerSeqKey(int64_t clusterId);

}  // namespace morvela::synclog
