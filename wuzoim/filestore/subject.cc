/*
 * Checks and compares dot-separated subjects and filters. Validation scans the bytes once for
 * damaged text if asked, then once more token by token. The other functions look for wildcard
 * tokens, split a subject into views of the caller's string, and decide on such token lists
 * whether one filter lies within another. The views stay valid only as long as that string does.
 */
#include "wuzoim/filestore/subject.h"

#include <cstdint>

namespace wuzoim::filestore {

namespace {

// Valid UTF-8 without U+FFFD: the replacement character means the text was already damaged.
bool cleanRunes(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  size_t n = s.size();
  for (size_t i = 0; i < n;) {
    uint8_t c = p[i];
    if (c == 0) return false;
    if (c < 0x80) {
      i++;
      continue;
    }
    size_t len;
    uint32_t cp;
    // Lead bytes 0xc0 and 0xc1 could only start overlong forms, so the range begins at 0xc2.
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
      cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (size_t k = 1; k < len; k++) {
      if ((p[i + k] & 0xc0) != 0x80) return false;
      // Each continuation byte adds six bits. For ef bf bd, cp goes from 0xf to 0x3ff to 0xfffd,
      // which is refused below.
      cp = cp << 6 | (p[i + k] & 0x3f);
    }
    // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
        (cp >= 0xd800 && cp <= 0xdfff) || cp == 0xfffd) {
      return false;
    }
    i += len;
  }
  return true;
}

}  // namespace

bool isValidSubject(std::string_view subject, bool checkRunes) {
  if (subject.empty()) return false;
  if (checkRunes && !cleanRunes(subject)) return false;
  bool sfwc = false;
  size_t start = 0;
  // Runs one past the end, so that the last token is closed as well; "a." thus ends in an empty
  // token and fails.
  for (size_t i = 0; i <= subject.size(); i++) {
    if (i < subject.size() && subject[i] != '.') continue;
    std::string_view t = subject.substr(start, i - start);
    start = i + 1;
    // sfwc is set by an earlier ">", so any token after it makes the subject invalid.
    if (t.empty() || sfwc) return false;
    if (t.find_first_of(" \t\n\f\r") != std::string_view::npos) return false;
    if (t == ">") sfwc = true;
  }
  return true;
}

bool subjectHasWildcard(std::string_view filter) {
  for (size_t i = 0; i < filter.size(); i++) {
    char c = filter[i];
    if (c != '*' && c != '>') continue;
    // Both neighbours must be a dot or an end: "a.*.b" has a wildcard, "a.b*" has none.
    if ((i == 0 || filter[i - 1] == '.') && (i + 1 == filter.size() || filter[i + 1] == '.')) {
      return true;
    }
  }
  return false;
}

std::vector<std::string_view>& tokenizeSubjectIntoSlice(std::vector<std::string_view>& list,
                                                        std::string_view subject) {
  size_t start = 0;
  for (size_t i = 0; i < subject.size(); i++) {
    if (subject[i] == '.') {
      list.push_back(subject.substr(start, i - start));
      start = i + 1;
    }
  }
  list.push_back(subject.substr(start));
  return list;
}

bool isSubsetMatchTokenized(std::span<const std::string_view> tokens,
                            std::span<const std::string_view> test) {
  for (size_t i = 0; i < test.size(); i++) {
    if (i >= tokens.size()) return false;
    std::string_view t2 = test[i];
    if (t2.empty()) return false;
    // tokens still has one here, so ">" covers at least one token: foo.bar lies within foo.>, but
    // foo does not.
    if (t2 == ">") return true;
    std::string_view t1 = tokens[i];
    if (t1.empty() || t1 == ">") return false;
    if (t1 == "*") {
      // A "*" stands for many tokens, so a literal in test is too narrow for it.
      if (t2 != "*") return false;
    } else if (t2 != "*" && t2 != t1) {
      return false;
    }
  }
  // Without a ">" in test the lengths must agree: foo.bar.baz does not lie within foo.*.
  return tokens.size() == test.size();
}

}  // namespace wuzoim::filestore
