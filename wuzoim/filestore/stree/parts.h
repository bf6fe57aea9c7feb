#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wuzoim::filestore::stree {

constexpr uint8_t noPivot = 127;
constexpr char tsep = '.';
constexpr char pwc = '*';
constexpr char fwc = '>';

// The key byte at pos, or noPivot once the subject is exhausted.
inline uint8_t pivot(std::string_view subject, size_t pos) {
  return pos >= subject.size() ? noPivot : static_cast<uint8_t>(subject[pos]);
}

inline size_t commonPrefixLen(std::string_view a, std::string_view b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  size_t i = 0;
  while (i < n && a[i] == b[i]) i++;
  return i;
}

inline bool isPwc(std::string_view p) { return p.size() == 1 && p[0] == pwc; }
inline bool isFwc(std::string_view p) { return p.size() == 1 && p[0] == fwc; }

// Appends the parts of filter to parts, as views into filter, and returns the list.
std::vector<std::string_view>& genParts(std::string_view filter,
                                        std::vector<std::string_view>& parts);

// The parts still to be matched: a run of the caller's list whose first entry may be cut short.
// It only views the caller's list, so narrowing it never copies or changes that list.
class Parts {
 public:
  Parts() = default;
  explicit Parts(std::span<const std::string_view> all)
      : rest_(all), head_(all.empty() ? std::string_view() : all[0]) {}

  size_t size() const { return rest_.size(); }
  bool empty() const { return rest_.empty(); }
  std::string_view operator[](size_t i) const { return i == 0 ? head_ : rest_[i]; }
  std::string_view back() const { return size() == 1 ? head_ : rest_.back(); }

  // The parts from i on (i < size()).
  Parts from(size_t i) const {
    if (i == 0) return *this;
    return Parts(rest_.subspan(i));
  }
  // The same parts with the first one replaced by its tail.
  Parts withHead(std::string_view head) const {
    Parts p = *this;
    p.head_ = head;
    return p;
  }
  // Only the last part.
  Parts last() const {
    Parts p(rest_.subspan(rest_.size() - 1));
    p.head_ = back();
    return p;
  }

 private:
  std::span<const std::string_view> rest_;
  std::string_view head_;
};

struct PartsMatch {
  Parts rest;
  bool ok = false;
};

// Matches parts against one node's bytes (an inner node's prefix or a leaf's suffix).
PartsMatch matchParts(Parts parts, std::string_view frag);

// Writes s double-quoted, with backslash escapes for bytes that do not print.
void appendQuoted(std::string& out, std::string_view s);

// Internal inconsistencies that no input can reach end the process with their text.
[[noreturn]] void fatal(const char* what);

}  // namespace wuzoim::filestore::stree
