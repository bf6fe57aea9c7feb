#pragma once

// The merge steps of generated records for the field kinds that need no record type: a set
// string or byte string replaces the one held, lists are appended to, map entries replace those
// of the same key.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace record::runtime {

void MergeString(std::string& m, const std::string& src);
void MergeBytes(std::optional<std::string>& m, const std::optional<std::string>& src);
// Retained unknown fields: appended.
void MergeUnknown(std::optional<std::string>& m, const std::optional<std::string>& src);
void Append(std::vector<std::string>& m, const std::vector<std::string>& src);
void Append(std::vector<int64_t>& m, const std::vector<int64_t>& src);
void Append(std::vector<uint64_t>& m, const std::vector<uint64_t>& src);
void Append(std::vector<int32_t>& m, const std::vector<int32_t>& src);
// A list of records: element by element, with the growth step that decoding uses too.
template <class T>
void Append(std::vector<T>& m, const std::vector<T>& src) {
  for (const T& e : src) m.emplace_back() = e;
}
void MergeMap(std::map<int64_t, std::string>& m, const std::map<int64_t, std::string>& src);
void MergeMap(std::map<int64_t, uint64_t>& m, const std::map<int64_t, uint64_t>& src);
void MergeMap(std::map<int64_t, bool>& m, const std::map<int64_t, bool>& src);
void MergeMap(std::map<std::string, std::string>& m, const std::map<std::string, std::string>& src);
void MergeMap(std::map<std::string, uint64_t>& m, const std::map<std::string, uint64_t>& src);
void MergeMap(std::map<std::string, bool>& m, const std::map<std::string, bool>& src);

}  // namespace record::runtime
