#pragma once

// Templated text for the emitters: `$name$` stands for a variable.

#include <initializer_list>
#include <string>
#include <utility>

namespace record::gen {

using Vars = std::initializer_list<std::pair<const char*, std::string>>;

inline std::string Sub(const std::string& tmpl, Vars vars) {
  std::string out;
  size_t i = 0;
  while (i < tmpl.size()) {
    size_t a = tmpl.find('$', i);
    if (a == std::string::npos) break;
    size_t b = tmpl.find('$', a + 1);
    if (b == std::string::npos) break;
    out.append(tmpl, i, a - i);
    std::string name = tmpl.substr(a + 1, b - a - 1);
    bool found = false;
    for (const auto& [k, v] : vars) {
      if (name == k) {
        out += v;
        found = true;
        break;
      }
    }
    if (!found) out += "$" + name + "$";
    i = b + 1;
  }
  out.append(tmpl, i);
  return out;
}

// A C++ string literal of arbitrary bytes.
inline std::string Quote(const std::string& s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c >= 0x20 && c < 0x7f && c != '?') {
      out.push_back(static_cast<char>(c));
    } else {
      out += "\\x";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
      out += "\"\"";  // end the literal so a following hex digit is not taken into the escape
    }
  }
  return out + "\"";
}

}  // namespace record::gen
