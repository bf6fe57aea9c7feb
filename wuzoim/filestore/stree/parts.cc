/*
 * Cuts a subject filter into literal runs and wildcards, and matches those parts against the byte
 * fragments met on the way down a tree. genParts does the cutting; matchParts consumes one
 * fragment and returns the parts left for the next, so a match can be carried from node to node.
 * The quoting and abort helpers at the end stand apart from this.
 */
#include "wuzoim/filestore/stree/parts.h"

#include <cstdio>
#include <cstdlib>

namespace wuzoim::filestore::stree {

std::vector<std::string_view>& genParts(std::string_view filter,
                                        std::vector<std::string_view>& parts) {
  parts.reserve(parts.size() + 16);
  const size_t n = filter.size();
  if (n == 0) return parts;
  const size_t e = n - 1;
  size_t start = 0;
  for (size_t i = 0; i < n; i++) {
    char c = filter[i];
    if (c == tsep && i < e) {
      char next = filter[i + 1];
      // A wildcard counts only as a whole token, so "a.*b.c" stays one literal. For "foo.*.bar" at
      // i = 3 this pushes "foo." and "*", then moves i to 5 and start to 6, leaving "bar" for the
      // tail.
      if (next == pwc && ((i + 2 <= e && filter[i + 2] == tsep) || i + 1 == e)) {
        if (i > start) parts.push_back(filter.substr(start, i - start + 1));
        parts.push_back(filter.substr(i + 1, 1));
        i++;
        if (i + 2 <= e) i++;
        start = i + 1;
      } else if (next == fwc && i + 1 == e) {
        if (i > start) parts.push_back(filter.substr(start, i - start + 1));
        parts.push_back(filter.substr(i + 1, 1));
        i++;
        start = i + 1;
      }
    } else if ((c == pwc || c == fwc) && (i == 0 || filter[i - 1] == tsep) &&
               (i == e || (filter[i + 1] == tsep && i + 2 <= e))) {
      parts.push_back(filter.substr(i, 1));
      if (i + 1 <= e) i++;
      start = i + 1;
    }
  }
  if (start < n) {
    if (filter[start] == tsep) start++;
    parts.push_back(filter.substr(start));
  }
  return parts;
}

PartsMatch matchParts(Parts parts, std::string_view frag) {
  const size_t lf = frag.size();
  if (lf == 0) return {parts, true};
  size_t si = 0;
  const size_t lpi = parts.size() - 1;
  for (size_t i = 0; i < parts.size(); i++) {
    if (si >= lf) return {parts.from(i), true};
    std::string_view part = parts[i];
    if (isPwc(part)) {
      size_t dot = frag.find(tsep, si);
      // The token may go on in the next fragment, so a "*" that is not the last part stays at the
      // head of the rest.
      if (dot == std::string_view::npos) {
        if (i == lpi) return {Parts(), true};
        return {parts.from(i), true};
      }
      si = dot + 1;
      continue;
    }
    if (isFwc(part)) return {Parts(), true};
    size_t end = si + part.size() < lf ? si + part.size() : lf;
    if (frag.substr(si, end - si) != part.substr(0, end - si)) return {parts, false};
    if (end < lf) {
      si = end;
      continue;
    }
    // Part "foo." against fragment "fo" matches two bytes and leaves "o." as the head for the next
    // fragment.
    if (end < si + part.size()) return {parts.from(i).withHead(part.substr(end - si)), true};
    if (i == lpi) return {Parts(), true};
    return {parts.from(i + 1), true};
  }
  // Reached when the parts run out without a decision, as with the single part "foo" against
  // "foobar". An empty list also ends here, unless the fragment was empty too.
  return {parts, false};
}

void appendQuoted(std::string& out, std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (c >= 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    // A well-formed multi-byte UTF-8 sequence prints as it is.
    size_t len = c >= 0xf0 && c < 0xf5 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
    // Bytes from 0xf5 up begin no UTF-8 sequence, yet the 0xe0 test above gave them a length of 3.
    if (c >= 0xf5) len = 0;
    bool ok = len > 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; k++) {
      ok = (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80;
    }
    if (ok) {
      out.append(s.substr(i, len));
      // The loop's own i++ steps over the remaining byte of the sequence.
      i += len - 1;
      continue;
    }
    out += "\\x";
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  out.push_back('"');
}

void fatal(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace wuzoim::filestore::stree
