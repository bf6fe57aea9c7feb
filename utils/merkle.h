#pragma once

// The Merkle root of a block's transaction hashes, as the block head stores it. The tree's shape
// is part of the stored block format: every node hash starts with its level number, an odd level
// pairs its first node with its last, and the root of two or more leaves is the last level's
// number followed by the last node, unhashed. Because of the odd-level pairing, [a, b, c] and
// [a, b, a, c] share a root: whoever builds or checks blocks must refuse repeated leaves.

#include <cstdint>
#include <string>
#include <vector>

namespace utils {

// Empty for no leaves; 32 bytes for one leaf; 8 + node size (40) bytes for two or more.
std::string BuildMerkleRoot(const std::vector<std::string>& leaves);

// The root from the nodes of level k (at least one node).
std::string merkleroot(uint64_t k, std::vector<std::string> nodes);

}  // namespace utils
