/*
 * Orders ids by XOR distance or by value, and keeps a table whose slot i holds the nearest id
 * offered so far to the root with bit i flipped. The first id offered fills every slot, so later
 * ones always have a holder to be compared with. AddId and Probe make the same comparison against
 * the cached target points, but Probe only notes which slots would change. The splits of the id
 * space at the end do not depend on the table.
 */
#include "quellnet/nodeStore/logic_ids.h"

#include <algorithm>
#include <mutex>

namespace quellnet::nodeStore {

std::atomic<unsigned> NodeIdLevel{256};

unsigned TableLevel() { return std::min(NodeIdLevel.load(), 256u); }

void Kademlia::Add(const U256& id) {
  if (seen_.insert(id).second) nodes_.push_back(id);
}

const std::vector<U256>& Kademlia::Get(const U256& target) {
  findNode_ = target;
  // This sorts the member list and returns a reference to it, so a later Add or Get changes what
  // the caller sees.
  std::sort(nodes_.begin(), nodes_.end(),
            [&](const U256& a, const U256& b) { return (a ^ target) < (b ^ target); });
  return nodes_;
}

void IdDESC::Sort() { std::sort(ids.begin(), ids.end(), std::greater<>()); }

void AddressBytes::Sort() { std::sort(ids.begin(), ids.end(), std::greater<>()); }

namespace {
std::string Hex(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  for (unsigned char c : b) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}
}  // namespace

LogicNumBuider::LogicNumBuider(std::shared_ptr<const std::string> id, unsigned level)
    : id_(std::move(id)), level_(std::min(level, 256u)) {}

std::shared_ptr<const LogicNumBuider::Points> LogicNumBuider::GetPoints() {
  std::string hex = Hex(*id_);
  {
    std::shared_lock lock(lock_);
    // The shared root may have changed since the last build, so the cached points count only while
    // its hex text matches. An empty root never matches and is rebuilt on each call.
    if (!idStr_.empty() && idStr_ == hex) return ids_;
  }
  std::unique_lock lock(lock_);
  idStr_ = hex;
  U256 root = U256::FromBytes(*id_);
  // A fresh object is filled instead of the old one, which earlier callers may still hold.
  auto points = std::make_shared<Points>();
  points->bytes.reserve(level_);
  points->nums.reserve(level_);
  for (unsigned i = 0; i < level_; i++) {
    points->nums.push_back(root.FlipBit(i));
    points->bytes.push_back(points->nums.back().Bytes());
  }
  ids_ = points;
  return ids_;
}

std::shared_ptr<const std::vector<std::string>> LogicNumBuider::GetNodeNetworkNum() {
  auto p = GetPoints();
  // The result points at the byte list but shares ownership of the whole Points object, keeping it
  // alive.
  return {p, &p->bytes};
}

Ids::Ids(std::string root, unsigned level)
    : level_(std::min(level, 256u)),
      root_(std::make_shared<const std::string>(std::move(root))),
      ids_(level_),
      nums_(level_),
      logicNumBuider_(root_, level_) {}

std::pair<bool, std::vector<std::string>> Ids::AddId(std::string_view id) {
  const U256 offered = U256::FromBytes(id);
  if (count_ < 1) {
    std::fill(ids_.begin(), ids_.end(), std::string(id));
    std::fill(nums_.begin(), nums_.end(), offered);
    count_++;
    return {true, {}};
  }
  auto points = logicNumBuider_.GetPoints();
  bool changed = false;
  std::vector<std::string> lost;
  for (unsigned i = 0; i < level_; i++) {
    // Only a strictly nearer number takes the slot; an equal value never displaces the holder,
    // whatever its byte form.
    const U256& p = points->nums[i];
    // With root 0, slot 2 has point 4: a holder 1 is at distance 5 and an offered 6 at distance 2,
    // so 6 takes the slot.
    if ((offered ^ p) < (nums_[i] ^ p)) {
      lost.push_back(std::move(ids_[i]));
      ids_[i] = std::string(id);
      nums_[i] = offered;
      changed = true;
    }
  }
  std::vector<std::string> removed;
  for (std::string& o : lost) {
    // A holder that lost one slot may keep another, so this check has to wait until all slots are
    // settled.
    if (std::find(ids_.begin(), ids_.end(), o) == ids_.end()) removed.push_back(std::move(o));
  }
  // Counts the calls that changed the table, not the ids in it; zero means that nothing was
  // offered yet.
  if (changed) count_++;
  return {changed, std::move(removed)};
}

std::pair<bool, std::vector<std::string>> Ids::Probe(std::string_view id) {
  if (count_ < 1) return {true, {}};
  const U256 offered = U256::FromBytes(id);
  auto points = logicNumBuider_.GetPoints();
  std::vector<bool> taken(level_);
  std::vector<unsigned> lost;
  for (unsigned i = 0; i < level_; i++) {
    const U256& p = points->nums[i];
    if ((offered ^ p) < (nums_[i] ^ p)) {
      taken[i] = true;
      lost.push_back(i);
    }
  }
  // As AddId lists them: once per slot lost, for the holders that keep no slot.
  std::vector<std::string> removed;
  for (unsigned i : lost) {
    bool kept = false;
    // Slots marked as taken would go to the offered id, so only the others can keep a displaced
    // holder in the table.
    for (unsigned j = 0; j < level_ && !kept; j++) kept = !taken[j] && ids_[j] == ids_[i];
    if (!kept) removed.push_back(ids_[i]);
  }
  return {!lost.empty(), std::move(removed)};
}

bool Ids::Holds(std::string_view id) const {
  if (count_ < 1) return false;
  const U256 v = U256::FromBytes(id);
  return std::find(nums_.begin(), nums_.end(), v) != nums_.end();
}

std::vector<std::string> Ids::GetIds() const {
  std::vector<std::string> out;
  if (count_ < 1) return out;
  for (const std::string& id : ids_) {
    if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
  }
  return out;
}

std::vector<U256> BuildArithmeticSequence(uint64_t n) {
  std::vector<U256> out;
  if (n < 2) return out;
  // The division rounds down: for n = 4, q is 2^254 - 1 and the last boundary is 3 * 2^254 - 3,
  // which leaves the top range slightly wider.
  const U256 q = U256::Max().DivSmall(n);
  for (uint64_t k = 1; k < n; k++) out.push_back(q.MulSmall(k));
  return out;
}

const std::vector<U256>& Number_interval() {
  static const std::vector<U256> v = BuildArithmeticSequence(16);
  return v;
}
const std::vector<U256>& Number_interval06() {
  static const std::vector<U256> v = BuildArithmeticSequence(6);
  return v;
}
const std::vector<U256>& Number_quarter() {
  static const std::vector<U256> v = BuildArithmeticSequence(4);
  return v;
}

}  // namespace quellnet::nodeStore
