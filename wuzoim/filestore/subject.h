#pragma once

#include <span>
#include <string_view>
#include <vector>

namespace wuzoim::filestore {

// A subject or filter: non-empty dot-separated tokens, ">" only last, no blanks in tokens. With
// checkRunes also no zero byte, no invalid UTF-8 and no U+FFFD.
bool isValidSubject(std::string_view subject, bool checkRunes);

// True when a "*" or ">" stands as a token of its own.
bool subjectHasWildcard(std::string_view filter);

// Appends the tokens of subject (split at every ".", empty ones included) to list.
std::vector<std::string_view>& tokenizeSubjectIntoSlice(std::vector<std::string_view>& list,
                                                        std::string_view subject);

// Every subject matched by tokens is also matched by test.
bool isSubsetMatchTokenized(std::span<const std::string_view> tokens,
                            std::span<const std::string_view> test);

// An empty filter or ">" selects every subject.
inline bool isAllFilter(std::string_view filter) { return filter.empty() || filter == ">"; }

}  // namespace wuzoim::filestore
