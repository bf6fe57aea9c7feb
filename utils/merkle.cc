#include "utils/merkle.h"

#include "utils/bytes.h"

namespace utils {

namespace {

// The node of left and right at a level: the level's prefix and both, hashed. in is the caller's,
// reused from node to node.
std::string Node(std::string& in, const std::string& prefix, const std::string& left,
                 const std::string& right) {
  in.assign(prefix).append(left).append(right);
  return Hash_SHA3_256(in);
}

// The level above nodes at level k.
std::vector<std::string> Level(uint64_t k, const std::vector<std::string>& nodes) {
  const std::string prefix = Uint64ToBytes(k);
  std::string in;
  std::vector<std::string> next;
  next.reserve((nodes.size() + 1) / 2);
  for (size_t i = 0; 2 * i + 1 < nodes.size(); i++) {
    next.push_back(Node(in, prefix, nodes[2 * i], nodes[2 * i + 1]));
  }
  if (nodes.size() % 2 == 1) next.push_back(Node(in, prefix, nodes.front(), nodes.back()));
  return next;
}

}  // namespace

std::string merkleroot(uint64_t k, std::vector<std::string> nodes) {
  for (; nodes.size() > 1; k++) nodes = Level(k, nodes);
  return Uint64ToBytes(k) + nodes[0];
}

std::string BuildMerkleRoot(const std::vector<std::string>& leaves) {
  if (leaves.empty()) return {};
  if (leaves.size() == 1) {
    std::string in;
    return Node(in, Uint64ToBytes(1), leaves[0], leaves[0]);
  }
  // The leaves' level is read where they are: a block's ids are not copied for it.
  return merkleroot(1, Level(0, leaves));
}

}  // namespace utils
