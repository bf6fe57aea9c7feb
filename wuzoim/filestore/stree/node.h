/*
 * Defines the nodes of a radix tree keyed by subject bytes: leaves hold a value and a suffix,
 * inner nodes hold a prefix and children picked by one key byte. Inner nodes have room for 4, 10,
 * 16, 48 or 256 children; a caller must test isFull before addChild and, if needed, swap in the
 * node that grow returns. After deletions, shrink may offer a smaller replacement. Both move the
 * children out, so the old node must be dropped once a replacement comes back. The prefix survives
 * grow, but shrink leaves it for the caller to set.
 */
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "wuzoim/filestore/stree/parts.h"

namespace wuzoim::filestore::stree {

// What every inner kind shares.
struct meta {
  std::string prefix;
  // Number of children, and in the dense kinds also the next free slot. It is wider than a byte
  // because node256 can hold 256.
  uint16_t size = 0;
};

template <class V>
class node;
template <class V>
using slot = std::unique_ptr<node<V>>;

// A node of the tree, inner or leaf. Children are owned through their slots; moving a slot
// moves the pointer only, so a leaf stays where it was allocated for as long as it lives.
template <class V>
class node {
 public:
  virtual ~node() = default;
  virtual void addChild(uint8_t key, slot<V> child) = 0;
  virtual meta* base() = 0;
  virtual std::span<slot<V>> children() = 0;
  virtual void deleteChild(uint8_t key) = 0;
  virtual slot<V>* findChild(uint8_t key) = 0;
  virtual slot<V> grow() = 0;
  virtual bool isFull() const = 0;
  virtual bool isLeaf() const = 0;
  virtual const char* kind() const = 0;
  virtual int numChildren() const = 0;
  virtual std::string_view path() const = 0;
  virtual void setPrefix(std::string_view p) = 0;
  virtual slot<V> shrink() = 0;

  // The stree:: is needed: inside the class the plain name finds this member, which hides the free
  // function.
  PartsMatch matchParts(Parts parts) const { return stree::matchParts(parts, path()); }
  // Stops at the first child for which f returns false. The null test matters for node256, whose
  // span includes empty slots.
  template <class F>
  void iter(F&& f) {
    for (auto& c : children()) {
      if (c && !f(c.get())) return;
    }
  }
};

// A leaf shares the node interface so that one slot type can own either sort, but operations on
// children end the process, so test isLeaf first. path returns the suffix, which lets matchParts
// treat leaves and inner nodes alike.
template <class V>
class leaf final : public node<V> {
 public:
  leaf(std::string_view suffix, V v) : value(std::move(v)), suffix(suffix) {}

  void addChild(uint8_t, slot<V>) override { fatal("addChild called on leaf"); }
  meta* base() override { return nullptr; }
  std::span<slot<V>> children() override { return {}; }
  void deleteChild(uint8_t) override { fatal("deleteChild called on leaf"); }
  slot<V>* findChild(uint8_t) override { fatal("findChild called on leaf"); }
  slot<V> grow() override { fatal("grow called on leaf"); }
  bool isFull() const override { return true; }
  bool isLeaf() const override { return true; }
  const char* kind() const override { return "LEAF"; }
  int numChildren() const override { return 0; }
  std::string_view path() const override { return suffix; }
  void setPrefix(std::string_view) override { fatal("setPrefix called on leaf"); }
  slot<V> shrink() override { fatal("shrink called on leaf"); }

  bool match(std::string_view subject) const { return subject == suffix; }
  void setSuffix(std::string_view s) { suffix.assign(s.data(), s.size()); }

  V value;
  std::string suffix;
};

template <class V>
class node4;
template <class V>
class node10;
template <class V>
class node16;
template <class V>
class node48;
template <class V>
class node256;

// The three small kinds: N slots with a parallel key array, scanned linearly.
template <class V, int N>
class smallNode : public node<V> {
 public:
  explicit smallNode(std::string_view prefix) { m.prefix.assign(prefix.data(), prefix.size()); }

  void addChild(uint8_t key, slot<V> c) override {
    // Writing past N would overrun both arrays. A key that is already present is not detected, and
    // findChild would go on returning the earlier child.
    if (m.size >= N) fatal(fullText());
    this->key[m.size] = key;
    child[m.size] = std::move(c);
    m.size++;
  }
  meta* base() override { return &m; }
  std::span<slot<V>> children() override { return std::span<slot<V>>(child, m.size); }
  void deleteChild(uint8_t key) override {
    // The last entry fills the gap, so the arrays stay dense but lose their order: deleting b from
    // a, b, c, d leaves a, d, c. An absent key changes nothing.
    for (int i = 0, last = m.size - 1; i < m.size; i++) {
      if (this->key[i] != key) continue;
      if (i < last) {
        this->key[i] = this->key[last];
        child[i] = std::move(child[last]);
      }
      this->key[last] = 0;
      child[last].reset();
      m.size--;
      return;
    }
  }
  slot<V>* findChild(uint8_t key) override {
    for (int i = 0; i < m.size; i++) {
      // Hands out the address of the slot, not the child, so the caller can replace the child in
      // place. After a deleteChild the same slot may hold another child or none.
      if (this->key[i] == key) return &child[i];
    }
    return nullptr;
  }
  bool isFull() const override { return m.size >= N; }
  bool isLeaf() const override { return false; }
  int numChildren() const override { return m.size; }
  std::string_view path() const override { return m.prefix; }
  void setPrefix(std::string_view p) override { m.prefix.assign(p.data(), p.size()); }

 protected:
  // Moves the children, in slot order, into a node of another kind.
  void moveTo(node<V>& n) {
    // The source slots become null but m.size stays as it was, so this node is of no further use
    // afterwards.
    for (int i = 0; i < m.size; i++) n.addChild(key[i], std::move(child[i]));
  }
  static const char* fullText() {
    if constexpr (N == 4) return "node4 full!";
    if constexpr (N == 10) return "node10 full!";
    return "node16 full!";
  }

  slot<V> child[N];
  meta m;
  uint8_t key[N] = {};
};

template <class V>
class node4 final : public smallNode<V, 4> {
 public:
  using smallNode<V, 4>::smallNode;
  const char* kind() const override { return "NODE4"; }
  slot<V> grow() override {
    auto n = std::make_unique<node10<V>>(this->m.prefix);
    this->moveTo(*n);
    return n;
  }
  slot<V> shrink() override {
    // The sole child comes back with its path unchanged, so this node's prefix is lost unless the
    // caller joins the two.
    if (this->m.size == 1) return std::move(this->child[0]);
    return nullptr;
  }
};

template <class V>
class node10 final : public smallNode<V, 10> {
 public:
  using smallNode<V, 10>::smallNode;
  const char* kind() const override { return "NODE10"; }
  slot<V> grow() override {
    auto n = std::make_unique<node16<V>>(this->m.prefix);
    this->moveTo(*n);
    return n;
  }
  slot<V> shrink() override {
    // Four children fit node4 exactly; it is then full, and another addChild needs a grow first.
    // The empty prefix below is one the caller must replace.
    if (this->m.size > 4) return nullptr;
    auto n = std::make_unique<node4<V>>(std::string_view());
    this->moveTo(*n);
    return n;
  }
};

template <class V>
class node16 final : public smallNode<V, 16> {
 public:
  using smallNode<V, 16>::smallNode;
  const char* kind() const override { return "NODE16"; }
  slot<V> grow() override {
    auto n = std::make_unique<node48<V>>(this->m.prefix);
    this->moveTo(*n);
    return n;
  }
  slot<V> shrink() override {
    if (this->m.size > 10) return nullptr;
    auto n = std::make_unique<node10<V>>(std::string_view());
    this->moveTo(*n);
    return n;
  }
};

// 48 dense slots behind a 256-byte index holding slot + 1.
template <class V>
class node48 final : public node<V> {
 public:
  explicit node48(std::string_view prefix) { m.prefix.assign(prefix.data(), prefix.size()); }

  void addChild(uint8_t c, slot<V> n) override {
    if (m.size >= 48) fatal("node48 full!");
    child[m.size] = std::move(n);
    // The offset lets 0 mean no child: the first child is recorded as 1 and the forty-eighth as
    // 48.
    key[c] = static_cast<uint8_t>(m.size + 1);
    m.size++;
  }
  meta* base() override { return &m; }
  std::span<slot<V>> children() override { return std::span<slot<V>>(child, m.size); }
  void deleteChild(uint8_t c) override {
    int i = key[c];
    if (i == 0) return;
    i--;
    int last = m.size - 1;
    if (i < last) {
      child[i] = std::move(child[last]);
      // Children do not record their key byte, so the index is searched for the entry naming the
      // last slot. With three children and slot 0 deleted, the entry holding 3 becomes 1.
      for (int ic = 0; ic < 256; ic++) {
        if (key[ic] == last + 1) {
          key[ic] = static_cast<uint8_t>(i + 1);
          break;
        }
      }
    }
    child[last].reset();
    key[c] = 0;
    m.size--;
  }
  slot<V>* findChild(uint8_t c) override {
    int i = key[c];
    return i == 0 ? nullptr : &child[i - 1];
  }
  slot<V> grow() override;
  bool isFull() const override { return m.size >= 48; }
  bool isLeaf() const override { return false; }
  const char* kind() const override { return "NODE48"; }
  int numChildren() const override { return m.size; }
  std::string_view path() const override { return m.prefix; }
  void setPrefix(std::string_view p) override { m.prefix.assign(p.data(), p.size()); }
  slot<V> shrink() override {
    if (m.size > 16) return nullptr;
    auto n = std::make_unique<node16<V>>(std::string_view());
    // Going by key byte rather than by slot recovers each child's key and leaves node16 in
    // ascending key order.
    for (int c = 0; c < 256; c++) {
      if (key[c] != 0) n->addChild(static_cast<uint8_t>(c), std::move(child[key[c] - 1]));
    }
    return n;
  }

  slot<V> child[48];
  meta m;
  uint8_t key[256] = {};
};

template <class V>
class node256 final : public node<V> {
 public:
  explicit node256(std::string_view prefix) { m.prefix.assign(prefix.data(), prefix.size()); }

  void addChild(uint8_t c, slot<V> n) override {
    child[c] = std::move(n);
    // The byte must be free: a child already there would be destroyed, yet the count would still
    // go up.
    m.size++;
  }
  meta* base() override { return &m; }
  // Unlike in the dense kinds, the span covers the whole table, so callers must skip null slots
  // and must not take its length for the number of children.
  std::span<slot<V>> children() override { return std::span<slot<V>>(child, 256); }
  void deleteChild(uint8_t c) override {
    if (child[c]) {
      child[c].reset();
      m.size--;
    }
  }
  slot<V>* findChild(uint8_t c) override { return child[c] ? &child[c] : nullptr; }
  slot<V> grow() override { fatal("grow can not be called on node256"); }
  bool isFull() const override { return false; }
  bool isLeaf() const override { return false; }
  const char* kind() const override { return "NODE256"; }
  int numChildren() const override { return m.size; }
  std::string_view path() const override { return m.prefix; }
  void setPrefix(std::string_view p) override { m.prefix.assign(p.data(), p.size()); }
  slot<V> shrink() override {
    if (m.size > 48) return nullptr;
    auto n = std::make_unique<node48<V>>(std::string_view());
    for (int c = 0; c < 256; c++) {
      if (child[c]) n->addChild(static_cast<uint8_t>(c), std::move(child[c]));
    }
    return n;
  }

  slot<V> child[256];
  meta m;
};

template <class V>
slot<V> node48<V>::grow() {
  auto n = std::make_unique<node256<V>>(m.prefix);
  // The position in the index is the key byte, which becomes the child's direct position in
  // node256.
  for (int c = 0; c < 256; c++) {
    if (key[c] != 0) n->addChild(static_cast<uint8_t>(c), std::move(child[key[c] - 1]));
  }
  return n;
}

template <class V>
slot<V> newNode4(std::string_view prefix) {
  return std::make_unique<node4<V>>(prefix);
}

}  // namespace wuzoim::filestore::stree
