#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "platform/error/error.h"

namespace wuzoim::filestore::avl {

extern const platform::error::Error ErrBadEncoding;  // "ss: bad encoding"
extern const platform::error::Error ErrBadVersion;   // "ss: bad version"

// A compact set of sequence numbers: an AVL tree whose nodes each hold an aligned run of 2048
// sequences as a bitmap, so clustered deletions cost one bit each.
class SequenceSet {
 public:
  static constexpr uint8_t kMagic = 22;
  static constexpr uint8_t kVersion = 2;
  static constexpr size_t kHdrLen = 2;
  static constexpr size_t kMinLen = 10;
  static constexpr uint64_t kBitsPerBucket = 64;
  static constexpr uint64_t kNumBuckets = 32;
  static constexpr uint64_t kNumEntries = kBitsPerBucket * kNumBuckets;
  static constexpr size_t kNodeLen = 8 + kNumBuckets * 8 + 2;

  struct node {
    uint64_t base = 0;
    uint64_t bits[kNumBuckets] = {};
    node* l = nullptr;
    node* r = nullptr;
    int64_t h = 0;
  };

  SequenceSet() = default;
  SequenceSet(const SequenceSet& o);
  SequenceSet& operator=(const SequenceSet& o);
  SequenceSet(SequenceSet&& o) noexcept;
  SequenceSet& operator=(SequenceSet&& o) noexcept;
  ~SequenceSet();

  void Insert(uint64_t seq);
  bool Delete(uint64_t seq);
  bool Exists(uint64_t seq) const;
  // Calls f for every member in ascending order until f returns false.
  void Range(const std::function<bool(uint64_t)>& f) const;
  int64_t Size() const { return size_; }
  int64_t Nodes() const { return nodes_; }
  void Empty();

  size_t EncodeLen() const { return kMinLen + kNodeLen * static_cast<size_t>(nodes_); }
  // Writes into buf's storage when its capacity suffices, else into a fresh buffer; never fails.
  std::vector<uint8_t> Encode(std::vector<uint8_t> buf) const;

  struct Decoded;
  // Reads an encoding (version 1 or 2) from the start of buf; trailing bytes are left alone.
  static platform::error::Result<Decoded> Decode(std::span<const uint8_t> buf);

  const node* root() const { return root_; }

 private:
  node* insert(node* n, uint64_t seq);
  node* remove(node* n, uint64_t seq);
  node* insertNodePrev(node* n, node* sub);
  void attach(node* n);
  static void freeTree(node* n);
  static node* copyTree(const node* n);

  node* root_ = nullptr;
  int64_t size_ = 0;
  int64_t nodes_ = 0;
  bool changed_ = false;
};

struct SequenceSet::Decoded {
  SequenceSet set;
  size_t consumed = 0;
};

// Ascending unsigned sort of a list of sequences (deleted and lost lists).
void SortSequences(std::vector<uint64_t>& seqs);

}  // namespace wuzoim::filestore::avl
