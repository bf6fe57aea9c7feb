#include "utils/merkle.h"

#include "utils/bytes.h"

namespace utils {

namespace {

std::string Node(const std::string& prefix, const std::string& left, const std::string& right) {
  std::string in;
  in.reserve(prefix.size() + left.size() + right.size());
  in += prefix;
  in += left;
  in += right;
  return Hash_SHA3_256(in);
}

}  // namespace

std::string merkleroot(uint64_t k, std::vector<std::string> nodes) {
  for (;; k++) {
    const std::string prefix = Uint64ToBytes(k);
    if (nodes.size() == 1) return prefix + nodes[0];
    std::vector<std::string> next;
    next.reserve((nodes.size() + 1) / 2);
    for (size_t i = 0; 2 * i + 1 < nodes.size(); i++) {
      next.push_back(Node(prefix, nodes[2 * i], nodes[2 * i + 1]));
    }
    if (nodes.size() % 2 == 1) next.push_back(Node(prefix, nodes.front(), nodes.back()));
    nodes = std::move(next);
  }
}

std::string BuildMerkleRoot(const std::vector<std::string>& leaves) {
  if (leaves.empty()) return {};
  if (leaves.size() == 1) return Node(Uint64ToBytes(1), leaves[0], leaves[0]);
  return merkleroot(0, leaves);
}

}  // namespace utils
