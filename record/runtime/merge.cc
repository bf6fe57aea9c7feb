/*
 * Merges a single field of one record into the same field of another, with one overload per field
 * type. Two templates do the work for lists and maps. An empty source leaves the target as it was.
 */
#include "record/runtime/merge.h"

namespace record::runtime {
namespace {

// src has to be a different vector from m, as insert does not accept iterators into the vector it
// grows.
template <class T>
void AppendOf(std::vector<T>& m, const std::vector<T>& src) {
  m.insert(m.end(), src.begin(), src.end());
}

template <class M>
void MergeMapOf(M& m, const M& src) {
  // Plain insert would keep the old value of a shared key. Merging {2: c, 3: d} into {1: a, 2: b}
  // gives {1: a, 2: c, 3: d}.
  for (const auto& [k, e] : src) m.insert_or_assign(k, e);
}

}  // namespace

void MergeString(std::string& m, const std::string& src) {
  // Empty counts as not set, so a merge cannot clear a string.
  if (!src.empty()) m = src;
}

void MergeBytes(std::optional<std::string>& m, const std::optional<std::string>& src) {
  if (src && !src->empty()) m = src;
}

void MergeUnknown(std::optional<std::string>& m, const std::optional<std::string>& src) {
  if (src && !src->empty()) {
    // An absent target has no string to append to, so it first gets an empty one.
    if (!m) m.emplace();
    m->append(*src);
  }
}

void Append(std::vector<std::string>& m, const std::vector<std::string>& src) { AppendOf(m, src); }
void Append(std::vector<int64_t>& m, const std::vector<int64_t>& src) { AppendOf(m, src); }
void Append(std::vector<uint64_t>& m, const std::vector<uint64_t>& src) { AppendOf(m, src); }
void Append(std::vector<int32_t>& m, const std::vector<int32_t>& src) { AppendOf(m, src); }

void MergeMap(std::map<int64_t, std::string>& m, const std::map<int64_t, std::string>& src) {
  MergeMapOf(m, src);
}
void MergeMap(std::map<int64_t, uint64_t>& m, const std::map<int64_t, uint64_t>& src) {
  MergeMapOf(m, src);
}
void MergeMap(std::map<int64_t, bool>& m, const std::map<int64_t, bool>& src) {
  MergeMapOf(m, src);
}
void MergeMap(std::map<std::string, std::string>& m,
              const std::map<std::string, std::string>& src) {
  MergeMapOf(m, src);
}
void MergeMap(std::map<std::string, uint64_t>& m, const std::map<std::string, uint64_t>& src) {
  MergeMapOf(m, src);
}
void MergeMap(std::map<std::string, bool>& m, const std::map<std::string, bool>& src) {
  MergeMapOf(m, src);
}

}  // namespace record::runtime
