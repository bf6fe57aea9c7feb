/*
 * Maps byte-string subjects to values in a radix tree: inner nodes hold a shared prefix, and
 * leaves hold the rest of a subject with its value. Lookup, insert and delete go down from root_
 * with an offset si into the subject. They consume a node's prefix, then let pivot pick the child
 * by the next byte; that byte is not consumed, so the child's own prefix or suffix begins with it.
 * Walks and wildcard matches rebuild subjects in one shared buffer, pre, adding on the way down
 * and cutting back on the way up. size_ is changed in the public methods, not in the private
 * helpers.
 */
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "wuzoim/filestore/stree/node.h"
#include "wuzoim/filestore/stree/parts.h"

namespace wuzoim::filestore::stree {

// How Dump prints a value: numbers as they are, other types through a DumpValue(out, v) found
// beside the type.
template <class V>
void appendValue(std::string& out, const V& v) {
  // bool has to be tested first: it is an arithmetic type too, and to_string would print it as 1
  // or 0.
  if constexpr (std::is_same_v<V, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_arithmetic_v<V>) {
    out += std::to_string(v);
  } else {
    DumpValue(out, v);
  }
}

// An adaptive radix tree from subjects (byte strings) to one value each, with path compression.
// Not safe for concurrent use: its owner's lock guards it.
template <class V>
class SubjectTree {
 public:
  using Callback = std::function<void(std::string_view subject, V& value)>;
  using IterCallback = std::function<bool(std::string_view subject, V& value)>;

  SubjectTree() = default;
  SubjectTree(const SubjectTree&) = delete;
  SubjectTree& operator=(const SubjectTree&) = delete;
  SubjectTree(SubjectTree&&) = default;
  SubjectTree& operator=(SubjectTree&&) = default;

  int64_t Size() const { return size_; }

  SubjectTree& Empty() {
    root_.reset();
    size_ = 0;
    return *this;
  }

  // Stores value under subject. Gives the previous value and true when the subject was present;
  // a subject holding byte 127 is refused with (nothing, false).
  std::pair<std::optional<V>, bool> Insert(std::string_view subject, V value) {
    // Checked before the tree is touched, so a refused subject changes neither the shape nor
    // size_.
    if (subject.find(static_cast<char>(noPivot)) != std::string_view::npos) {
      return {std::nullopt, false};
    }
    auto r = insert(&root_, subject, std::move(value));
    // insert reports true when it overwrote a value, so just a new subject raises the count.
    if (!r.second) size_++;
    return r;
  }

  // The stored value, which stays at this address until the subject is deleted.
  V* Find(std::string_view subject) {
    node<V>* n = root_.get();
    size_t si = 0;
    while (n) {
      if (n->isLeaf()) {
        auto* ln = static_cast<leaf<V>*>(n);
        return ln->match(subject.substr(si)) ? &ln->value : nullptr;
      }
      const std::string& prefix = n->base()->prefix;
      if (!prefix.empty()) {
        // The subtraction cannot wrap: si grows only by prefixes that matched, so it stays within
        // subject.size().
        if (subject.size() - si < prefix.size()) return nullptr;
        if (subject.compare(si, prefix.size(), prefix) != 0) return nullptr;
        si += prefix.size();
      }
      // For foo.baz below the prefix foo.ba, si is 6 and z picks the child. si stays 6, because
      // the child's suffix starts with that same z.
      slot<V>* c = n->findChild(pivot(subject, si));
      if (!c) return nullptr;
      n = c->get();
    }
    return nullptr;
  }

  std::optional<V> Delete(std::string_view subject) {
    if (subject.empty()) return std::nullopt;
    auto r = remove(&root_, subject, 0);
    if (r) size_--;
    return r;
  }

  // Calls cb for every subject that matches the wildcard filter.
  void Match(std::string_view filter, const Callback& cb) {
    if (!root_ || filter.empty() || !cb) return;
    std::vector<std::string_view> raw;
    genParts(filter, raw);
    std::string pre;
    pre.reserve(256);
    match(root_.get(), Parts(raw), pre, cb);
  }

  // Every entry in storage order until cb returns false.
  void IterFast(const IterCallback& cb) { walk(false, cb); }
  // Every entry in ascending byte order of subjects until cb returns false.
  void IterOrdered(const IterCallback& cb) { walk(true, cb); }

  void Dump(std::ostream& w) {
    std::string out;
    dump(out, root_.get(), 0);
    out.push_back('\n');
    w << out;
  }

 private:
  static slot<V> newLeaf(std::string_view suffix, V value) {
    return std::make_unique<leaf<V>>(suffix, std::move(value));
  }

  // Goes down in a loop. np is the slot that owns the current node, so a split or grown node can
  // take its place without the parent being known.
  std::pair<std::optional<V>, bool> insert(slot<V>* np, std::string_view subject, V value) {
    size_t si = 0;
    for (;;) {
      node<V>* n = np->get();
      if (!n) {
        *np = newLeaf(subject, std::move(value));
        return {std::nullopt, false};
      }
      if (n->isLeaf()) {
        auto* ln = static_cast<leaf<V>*>(n);
        std::string_view rest = subject.substr(si);
        // An overwrite reuses the leaf, so a pointer got from Find stays valid and shows the new
        // value.
        if (ln->match(rest)) {
          std::optional<V> old = ln->value;
          ln->value = std::move(value);
          return {std::move(old), true};
        }
        // Two subjects part inside a leaf. With foo.bar stored and foo.baz arriving, cpi is 6: the
        // new node takes foo.ba, the old leaf keeps r and the new leaf gets z. When one subject is
        // the start of the other, its suffix becomes empty, and pivot still has to give it a key.
        size_t cpi = commonPrefixLen(ln->suffix, rest);
        slot<V> nn = newNode4<V>(rest.substr(0, cpi));
        ln->suffix.erase(0, cpi);
        si += cpi;
        nn->addChild(pivot(subject, si), newLeaf(subject.substr(si), std::move(value)));
        uint8_t oldKey = pivot(ln->suffix, 0);
        nn->addChild(oldKey, std::move(*np));
        *np = std::move(nn);
        return {std::nullopt, false};
      }
      meta* bn = n->base();
      if (!bn->prefix.empty()) {
        std::string_view rest = subject.substr(si);
        size_t cpi = commonPrefixLen(bn->prefix, rest);
        // The subject leaves the prefix partway. With prefix foo and subject far, cpi is 1: a new
        // node takes f, the old node keeps oo under key o, and the new leaf gets ar.
        if (cpi < bn->prefix.size()) {
          slot<V> nn = newNode4<V>(rest.substr(0, cpi));
          si += cpi;
          // A copy, since setPrefix replaces the string it is cut from. It is not empty, because
          // cpi is less than the prefix length, so tail[0] exists.
          std::string tail = bn->prefix.substr(cpi);
          n->setPrefix(tail);
          nn->addChild(static_cast<uint8_t>(tail[0]), std::move(*np));
          nn->addChild(pivot(subject, si), newLeaf(subject.substr(si), std::move(value)));
          *np = std::move(nn);
          return {std::nullopt, false};
        }
        si += bn->prefix.size();
      }
      if (slot<V>* c = n->findChild(pivot(subject, si))) {
        np = c;
        continue;
      }
      // Assigning the grown node to *np destroys the old one, so n must be read again before the
      // child is added.
      if (n->isFull()) {
        *np = n->grow();
        n = np->get();
      }
      n->addChild(pivot(subject, si), newLeaf(subject.substr(si), std::move(value)));
      return {std::nullopt, false};
    }
  }

  // Looks one level ahead, so that the parent of the matching leaf does the erasing and can shrink
  // afterwards. The leaf case below is therefore reached only when the root itself is a leaf.
  std::optional<V> remove(slot<V>* np, std::string_view subject, size_t si) {
    node<V>* n = np->get();
    if (!n) return std::nullopt;
    if (n->isLeaf()) {
      auto* ln = static_cast<leaf<V>*>(n);
      if (!ln->match(subject.substr(si))) return std::nullopt;
      std::optional<V> v = std::move(ln->value);
      np->reset();
      return v;
    }
    const std::string& prefix = n->base()->prefix;
    if (!prefix.empty()) {
      if (subject.size() - si < prefix.size()) return std::nullopt;
      if (subject.compare(si, prefix.size(), prefix) != 0) return std::nullopt;
      si += prefix.size();
    }
    uint8_t p = pivot(subject, si);
    slot<V>* c = n->findChild(p);
    if (!c) return std::nullopt;
    if (!(*c)->isLeaf()) return remove(c, subject, si);
    auto* ln = static_cast<leaf<V>*>(c->get());
    if (!ln->match(subject.substr(si))) return std::nullopt;
    // The value has to be moved out first, as deleteChild destroys the leaf.
    std::optional<V> v = std::move(ln->value);
    n->deleteChild(p);
    // A replacement comes back when the node has become too large for its children. A lone child
    // that moves up must absorb this node's prefix, which no longer stands above it: foo.ba and z
    // become foo.baz.
    if (slot<V> nn = n->shrink()) {
      std::string pre = n->base()->prefix;
      if (nn->isLeaf()) {
        auto* l = static_cast<leaf<V>*>(nn.get());
        l->suffix.insert(0, pre);
      } else if (!pre.empty()) {
        nn->setPrefix(pre + std::string(nn->base()->prefix));
      }
      *np = std::move(nn);
    }
    return v;
  }

  // Follows the filter parts down the tree; matchParts takes off the parts that n covers and
  // returns the rest. Siblings share pre, so each exit breaks out of the loop to reach the resize
  // that restores it.
  void match(node<V>* n, Parts parts, std::string& pre, const Callback& cb) {
    const size_t entry = pre.size();
    const bool hasFWC = !parts.empty() && !parts.back().empty() && parts.back()[0] == fwc;
    const bool hasTermPWC = !parts.empty() && isPwc(parts.back());
    for (;;) {
      PartsMatch m = n->matchParts(parts);
      if (!m.ok) break;
      Parts nparts = m.rest;
      if (n->isLeaf()) {
        if (nparts.empty() || (hasFWC && nparts.size() == 1)) {
          auto* ln = static_cast<leaf<V>*>(n);
          size_t at = pre.size();
          pre += ln->suffix;
          cb(pre, ln->value);
          pre.resize(at);
        }
        break;
      }
      pre += n->base()->prefix;
      // The parts ran out within this node's prefix. A final * may have covered just the start of
      // its token, so it is put back for the children: foo.* over the prefix foo.ba still has to
      // reach the leaves r and z. A suffix holding tsep belongs to a longer subject and is passed
      // over.
      if (nparts.empty() && !hasFWC) {
        if (hasTermPWC) nparts = parts.last();
        n->iter([&](node<V>* c) {
          if (c->isLeaf()) {
            auto* ln = static_cast<leaf<V>*>(c);
            // An empty suffix means that the subject ends exactly at this node.
            if (ln->suffix.empty()) {
              cb(pre, ln->value);
            } else if (hasTermPWC && ln->suffix.find(tsep) == std::string::npos) {
              size_t at = pre.size();
              pre += ln->suffix;
              cb(pre, ln->value);
              pre.resize(at);
            }
          } else if (hasTermPWC) {
            match(c, nparts, pre, cb);
          }
          return true;
        });
        break;
      }
      // A final > also covers everything below, so it is put back. From here on nparts is not
      // empty, which nparts[0] relies on.
      if (hasFWC && nparts.empty()) nparts = parts.last();
      std::string_view first = nparts[0];
      // A wildcard gives no byte to branch on, so the children are tried one by one.
      if (isPwc(first) || isFwc(first)) {
        n->iter([&](node<V>* c) {
          match(c, nparts, pre, cb);
          return true;
        });
        break;
      }
      slot<V>* c = n->findChild(pivot(first, 0));
      if (!c) break;
      n = c->get();
      parts = nparts;
    }
    pre.resize(entry);
  }

  void walk(bool ordered, const IterCallback& cb) {
    if (!root_) return;
    std::string pre;
    pre.reserve(256);
    std::deque<std::vector<node<V>*>> lists;
    iter(root_.get(), pre, ordered, lists, 0, cb);
  }

  // The child lists of ordered walks are kept per depth and reused, so a walk allocates once per
  // level it reaches.
  bool iter(node<V>* n, std::string& pre, bool ordered, std::deque<std::vector<node<V>*>>& lists,
            size_t depth, const IterCallback& cb) {
    if (n->isLeaf()) {
      auto* ln = static_cast<leaf<V>*>(n);
      size_t at = pre.size();
      pre += ln->suffix;
      bool more = cb(pre, ln->value);
      pre.resize(at);
      return more;
    }
    size_t at = pre.size();
    pre += n->base()->prefix;
    bool more = true;
    // The visitor returns the callback's answer, so a false from deep down ends the iteration at
    // each level above.
    if (!ordered) {
      n->iter([&](node<V>* c) {
        more = iter(c, pre, false, lists, depth + 1, cb);
        return more;
      });
    } else {
      // An inner node at this depth has inner nodes at all smaller depths, whose lists exist
      // already, so adding one is enough.
      if (lists.size() <= depth) {
        lists.emplace_back();
        lists.back().reserve(256);
      }
      std::vector<node<V>*>& kids = lists[depth];
      kids.clear();
      n->iter([&](node<V>* c) {
        kids.push_back(c);
        return true;
      });
      // Siblings differ in their first byte, so ordering them by path orders whole subtrees. An
      // empty suffix sorts first, which puts foo before foo.bar.
      std::stable_sort(kids.begin(), kids.end(),
                       [](node<V>* a, node<V>* b) { return a->path() < b->path(); });
      // Deeper levels use lists[depth + 1..] only, and a deque keeps kids where it is.
      for (size_t i = 0; more && i < kids.size(); i++) {
        more = iter(kids[i], pre, true, lists, depth + 1, cb);
      }
    }
    pre.resize(at);
    return more;
  }

  // The root gets "-- "; at depth 2 a line starts with four spaces and "|__ ".
  static void dumpPre(std::string& out, int depth) {
    if (depth == 0) {
      out += "-- ";
      return;
    }
    for (int i = 0; i < depth; i++) out += "  ";
    out += "|__ ";
  }

  // n is null only for an empty tree, since the recursion passes on existing children.
  void dump(std::string& out, node<V>* n, int depth) {
    if (!n) {
      out += "EMPTY\n";
      return;
    }
    dumpPre(out, depth);
    if (n->isLeaf()) {
      auto* ln = static_cast<leaf<V>*>(n);
      out += " LEAF: Suffix: ";
      appendQuoted(out, ln->suffix);
      out += " Value: ";
      appendValue(out, ln->value);
      out.push_back('\n');
      return;
    }
    out += ' ';
    out += n->kind();
    out += " Prefix: ";
    appendQuoted(out, n->base()->prefix);
    out.push_back('\n');
    n->iter([&](node<V>* c) {
      dump(out, c, depth + 1);
      return true;
    });
  }

  slot<V> root_;
  int64_t size_ = 0;
};

template <class V>
std::unique_ptr<SubjectTree<V>> NewSubjectTree() {
  return std::make_unique<SubjectTree<V>>();
}

}  // namespace wuzoim::filestore::stree
