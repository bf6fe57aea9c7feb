/*
 * Stores sequence numbers as bits in a binary tree of fixed 2048-number runs. Insert and Delete
 * descend recursively from the root, update heights and rotate on the way back, and learn through
 * changed_ whether a bit flipped; that flag must be false again before the next call. Exists and
 * Range only read. Encode writes nodes parent first, and Decode relies on that order to regrow the
 * same tree without rotations. Nothing here locks, so callers must serialize changes.
 */
#include "wuzoim/filestore/avl/seqset.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

namespace wuzoim::filestore::avl {

using platform::error::Error;
using platform::error::Fail;
using platform::error::Result;

const Error ErrBadEncoding = Error::New("ss: bad encoding");
const Error ErrBadVersion = Error::New("ss: bad version");

namespace {

using node = SequenceSet::node;

int64_t height(const node* n) { return n ? n->h : 0; }
int64_t maxH(const node* n) { return std::max(height(n->l), height(n->r)); }
int64_t balanceF(const node* n) { return n ? height(n->l) - height(n->r) : 0; }

// n->r must exist. n becomes a child of r, so its height has to be recomputed before r's.
node* rotateL(node* n) {
  node* r = n->r;
  n->r = r->l;
  r->l = n;
  n->h = maxH(n) + 1;
  r->h = maxH(r) + 1;
  return r;
}

node* rotateR(node* n) {
  node* l = n->l;
  n->l = l->r;
  l->r = n;
  n->h = maxH(n) + 1;
  l->h = maxH(l) + 1;
  return l;
}

node* rebalance(node* n) {
  int64_t bf = balanceF(n);
  if (bf > 1) {
    // The inner grandchild is the tall one here, and a single rotation would only move the
    // imbalance across. With bases 4096, 0 and 2048 inserted in turn, the first rotation lifts
    // 2048 above 0 and the second makes it the root.
    if (balanceF(n->l) < 0) n->l = rotateL(n->l);
    return rotateR(n);
  }
  if (bf < -1) {
    if (balanceF(n->r) > 0) n->r = rotateR(n->r);
    return rotateL(n);
  }
  return n;
}

// memcpy is used because fields sit at unaligned offsets such as 2 and 6; bytes are written in
// host order.
void putU16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
void putU32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
void putU64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }
uint16_t getU16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
uint32_t getU32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
uint64_t getU64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

}  // namespace

void SequenceSet::freeTree(node* n) {
  // Iterative so that a deep (damaged) tree cannot exhaust the stack.
  std::vector<node*> stack;
  if (n) stack.push_back(n);
  while (!stack.empty()) {
    node* c = stack.back();
    stack.pop_back();
    if (c->l) stack.push_back(c->l);
    if (c->r) stack.push_back(c->r);
    delete c;
  }
}

SequenceSet::node* SequenceSet::copyTree(const node* n) {
  if (!n) return nullptr;
  node* c = new node(*n);
  c->l = copyTree(n->l);
  c->r = copyTree(n->r);
  return c;
}

SequenceSet::SequenceSet(const SequenceSet& o)
    : root_(copyTree(o.root_)), size_(o.size_), nodes_(o.nodes_) {}

SequenceSet& SequenceSet::operator=(const SequenceSet& o) {
  if (this != &o) {
    // Copying first means that a failed allocation leaves this set's old contents in place.
    SequenceSet c(o);
    *this = std::move(c);
  }
  return *this;
}

// Leaves o as a valid empty set, so its destructor has nothing to free.
SequenceSet::SequenceSet(SequenceSet&& o) noexcept
    : root_(std::exchange(o.root_, nullptr)),
      size_(std::exchange(o.size_, 0)),
      nodes_(std::exchange(o.nodes_, 0)) {}

SequenceSet& SequenceSet::operator=(SequenceSet&& o) noexcept {
  if (this != &o) {
    freeTree(root_);
    root_ = std::exchange(o.root_, nullptr);
    size_ = std::exchange(o.size_, 0);
    nodes_ = std::exchange(o.nodes_, 0);
    changed_ = false;
  }
  return *this;
}

SequenceSet::~SequenceSet() { freeTree(root_); }

void SequenceSet::Empty() {
  freeTree(root_);
  root_ = nullptr;
  size_ = 0;
  nodes_ = 0;
}

SequenceSet::node* SequenceSet::insert(node* n, uint64_t seq) {
  if (!n) {
    n = new node();
    // Aligns the run: 5000 gives base 4096 and offset 904, which is word 14, bit 8.
    n->base = seq - seq % kNumEntries;
    n->h = 1;
    uint64_t off = seq - n->base;
    n->bits[off / kBitsPerBucket] = uint64_t{1} << (off % kBitsPerBucket);
    changed_ = true;
    nodes_++;
    return n;
  }
  // Testing seq < base first keeps the subtraction below from wrapping; comparing with base +
  // kNumEntries instead would overflow for the highest run.
  if (seq < n->base) {
    n->l = insert(n->l, seq);
  } else if (seq - n->base >= kNumEntries) {
    n->r = insert(n->r, seq);
  } else {
    uint64_t off = seq - n->base;
    uint64_t& w = n->bits[off / kBitsPerBucket];
    uint64_t bit = uint64_t{1} << (off % kBitsPerBucket);
    if ((w & bit) == 0) {
      w |= bit;
      changed_ = true;
    }
  }
  n->h = maxH(n) + 1;
  return rebalance(n);
}

// Hangs sub at the far left of n. Every base in sub must be below those in n, and heights are
// updated on the way back up.
SequenceSet::node* SequenceSet::insertNodePrev(node* n, node* sub) {
  if (n->l) {
    n->l = insertNodePrev(n->l, sub);
  } else {
    n->l = sub;
  }
  n->h = maxH(n) + 1;
  return rebalance(n);
}

SequenceSet::node* SequenceSet::remove(node* n, uint64_t seq) {
  if (!n) return nullptr;
  if (seq < n->base) {
    n->l = remove(n->l, seq);
  } else if (seq - n->base >= kNumEntries) {
    n->r = remove(n->r, seq);
  } else {
    uint64_t off = seq - n->base;
    uint64_t& w = n->bits[off / kBitsPerBucket];
    uint64_t bit = uint64_t{1} << (off % kBitsPerBucket);
    if (w & bit) {
      w &= ~bit;
      changed_ = true;
    }
    bool empty =
        std::all_of(std::begin(n->bits), std::end(n->bits), [](uint64_t b) { return b == 0; });
    if (empty) {
      nodes_--;
      node* l = n->l;
      node* r = n->r;
      delete n;
      if (!l) {
        n = r;
      } else if (!r) {
        n = l;
      } else {
        // Both children remain, and all of l sorts before all of r, so l goes under r's smallest
        // node: removing 2048 from between 0 and 4096 leaves 4096 with 0 on its left.
        n = insertNodePrev(r, l);
      }
    }
  }
  if (!n) return nullptr;
  n->h = maxH(n) + 1;
  return rebalance(n);
}

void SequenceSet::Insert(uint64_t seq) {
  root_ = insert(root_, seq);
  if (changed_) {
    changed_ = false;
    size_++;
  }
}

bool SequenceSet::Delete(uint64_t seq) {
  if (!root_) return false;
  root_ = remove(root_, seq);
  // An unset flag means seq was not a member, so size_ stays as it was.
  if (!changed_) return false;
  changed_ = false;
  size_--;
  if (size_ <= 0) Empty();
  return true;
}

bool SequenceSet::Exists(uint64_t seq) const {
  for (const node* n = root_; n;) {
    if (seq < n->base) {
      n = n->l;
    } else if (seq - n->base >= kNumEntries) {
      n = n->r;
    } else {
      uint64_t off = seq - n->base;
      return (n->bits[off / kBitsPerBucket] >> (off % kBitsPerBucket)) & 1;
    }
  }
  return false;
}

// f must not change the set, since the walk holds pointers to nodes that a deletion could free.
void SequenceSet::Range(const std::function<bool(uint64_t)>& f) const {
  // In-order walk with an explicit stack.
  std::vector<const node*> stack;
  const node* n = root_;
  while (n || !stack.empty()) {
    while (n) {
      stack.push_back(n);
      n = n->l;
    }
    n = stack.back();
    stack.pop_back();
    for (uint64_t w = 0; w < kNumBuckets; w++) {
      // b &= b - 1 clears the lowest set bit, so 0b1010 yields offsets 1 and 3, and a zero word
      // costs one test.
      for (uint64_t b = n->bits[w]; b != 0; b &= b - 1) {
        if (!f(n->base + w * kBitsPerBucket + static_cast<uint64_t>(std::countr_zero(b)))) return;
      }
    }
    n = n->r;
  }
}

std::vector<uint8_t> SequenceSet::Encode(std::vector<uint8_t> buf) const {
  size_t len = EncodeLen();
  if (buf.capacity() < len) buf = std::vector<uint8_t>();
  buf.resize(len);
  uint8_t* p = buf.data();
  p[0] = kMagic;
  p[1] = kVersion;
  putU32(p + 2, static_cast<uint32_t>(nodes_));
  putU32(p + 6, static_cast<uint32_t>(size_));
  size_t i = kMinLen;
  std::vector<const node*> stack;
  if (root_) stack.push_back(root_);
  while (!stack.empty()) {
    const node* n = stack.back();
    stack.pop_back();
    putU64(p + i, n->base);
    for (uint64_t w = 0; w < kNumBuckets; w++) putU64(p + i + 8 + w * 8, n->bits[w]);
    putU16(p + i + 8 + kNumBuckets * 8, static_cast<uint16_t>(n->h));
    i += kNodeLen;
    // Right is pushed first so that left is popped first, giving node, left subtree, right
    // subtree.
    if (n->r) stack.push_back(n->r);
    if (n->l) stack.push_back(n->l);
  }
  return buf;
}

// Plain insertion without rotation or height update; the caller supplies the heights. Equal bases
// go right, where Decode's order check meets them one after the other.
void SequenceSet::attach(node* n) {
  if (!root_) {
    root_ = n;
    return;
  }
  for (node* c = root_;;) {
    node*& next = n->base < c->base ? c->l : c->r;
    if (!next) {
      next = n;
      return;
    }
    c = next;
  }
}

Result<SequenceSet::Decoded> SequenceSet::Decode(std::span<const uint8_t> buf) {
  if (buf.size() < kMinLen || buf[0] != kMagic) return Fail(ErrBadEncoding);
  if (buf[1] != 1 && buf[1] != 2) return Fail(ErrBadVersion);
  uint64_t count = getU32(buf.data() + 2);
  uint64_t members = getU32(buf.data() + 6);
  Decoded d;
  // Version 1 nodes hold 64 words, twice kNumBuckets, so their members are inserted one by one
  // into new nodes and the stored heights are ignored.
  if (buf[1] == 1) {
    constexpr size_t kV1NodeLen = 8 + 64 * 8 + 2;
    if (buf.size() < kMinLen + kV1NodeLen * count) return Fail(ErrBadEncoding);
    for (uint64_t k = 0; k < count; k++) {
      const uint8_t* p = buf.data() + kMinLen + k * kV1NodeLen;
      uint64_t base = getU64(p);
      for (uint64_t w = 0; w < 64; w++) {
        for (uint64_t b = getU64(p + 8 + w * 8); b != 0; b &= b - 1) {
          d.set.Insert(base + w * 64 + static_cast<uint64_t>(std::countr_zero(b)));
        }
      }
    }
    if (static_cast<uint64_t>(d.set.size_) != members) return Fail(ErrBadEncoding);
    d.consumed = kMinLen + kV1NodeLen * count;
    return d;
  }
  if (buf.size() < kMinLen + kNodeLen * count) return Fail(ErrBadEncoding);
  d.set.size_ = static_cast<int64_t>(members);
  uint64_t bitsSet = 0;
  for (uint64_t k = 0; k < count; k++) {
    const uint8_t* p = buf.data() + kMinLen + k * kNodeLen;
    node* n = new node();
    n->base = getU64(p);
    for (uint64_t w = 0; w < kNumBuckets; w++) {
      n->bits[w] = getU64(p + 8 + w * 8);
      bitsSet += static_cast<uint64_t>(std::popcount(n->bits[w]));
    }
    n->h = getU16(p + 8 + kNumBuckets * 8);
    d.set.nodes_++;
    // Attached before the alignment check so that d.set owns the node and frees it on a failed
    // return.
    d.set.attach(n);
    if (n->base % kNumEntries != 0) return Fail(ErrBadEncoding);
  }
  // The stored count is trusted by the state report and the bases by every lookup: a set whose
  // bitmaps disagree with them would hide or resurrect deleted records, so it is refused.
  if (bitsSet != members) return Fail(ErrBadEncoding);
  bool ordered = true;
  bool first = true;
  uint64_t prevBase = 0;
  std::vector<const node*> stack;
  const node* n = d.set.root_;
  while (ordered && (n || !stack.empty())) {
    while (n) {
      stack.push_back(n);
      n = n->l;
    }
    n = stack.back();
    stack.pop_back();
    // In-order bases already ascend and are multiples of 2048, so only a duplicate gives a
    // difference below kNumEntries, namely 0.
    if (!first && n->base - prevBase < kNumEntries) ordered = false;
    first = false;
    prevBase = n->base;
    n = n->r;
  }
  if (!ordered) return Fail(ErrBadEncoding);
  // A set of one node consumes 10 + 266 = 276 bytes, and whatever follows starts there.
  d.consumed = kMinLen + kNodeLen * count;
  return d;
}

void SortSequences(std::vector<uint64_t>& seqs) { std::sort(seqs.begin(), seqs.end()); }

}  // namespace wuzoim::filestore::avl
