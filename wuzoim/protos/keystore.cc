#include "wuzoim/protos/keystore.h"

#include <fmt/format.h>

namespace wuzoim::protos {
namespace {

// A JSON string with the standard escapes, and <, > and & escaped as well so the text can be
// embedded in HTML without change.
std::string JsonQuote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string KeyStatus::Error() const {
  return fmt::format("{{\"c\":{},\"m\":{}}}", Code, JsonQuote(Msg));
}

}  // namespace wuzoim::protos
