/*
 * Turns values into compact JSON text and JSON text back into a tree, with base64 both ways for
 * byte strings. On the way out the writer keeps a stack of open containers and a flag for a key
 * that waits for its value; keys and values pass through BeforeValue, which decides the comma from
 * those two. On the way in, Parse runs the library's parser with a tree builder that stores wide
 * integers as binary values, and JsonIntegerLiteral turns them back into digits.
 */
#include "utils/json_codec.h"

#include <fmt/format.h>

#include <array>

#include "platform/log/json_line.h"

namespace utils {

const JsonCodec json(/*escapeHTML=*/true);

void JsonCodec::AppendQuoted(std::string& out, std::string_view s) const {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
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
        default:
          if (c < 0x20 || (escapeHTML_ && (c == '<' || c == '>' || c == '&'))) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      i++;
      continue;
    }
    auto [cp, n] = platform::log::DecodeUtf8(s, i);
    if (n == 0) {
      out += "\\ufffd";
      i++;
    } else if (cp == 0x2028 || cp == 0x2029) {
      // Valid JSON, but they end a line in JavaScript source.
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out.push_back('"');
}

namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The inverse of the alphabet, built at compile time: 'A' gives 0, '/' gives 63, and -1 marks a
// byte outside it, '=' and line breaks included.
constexpr std::array<int8_t, 256> MakeBase64Values() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; i++) t[static_cast<unsigned char>(kBase64[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr std::array<int8_t, 256> kBase64Values = MakeBase64Values();

// True for an optional minus and at least one digit. "1.5" and "1e5" fail on their other
// characters, so they stay floats.
bool IsIntegerLiteral(std::string_view s) {
  if (!s.empty() && s[0] == '-') s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The tree builder of the library, except that an integer literal beyond 64 bits, which the
// library would round to a float, is kept as its digits.
struct ExactIntegers : nlohmann::detail::json_sax_dom_parser<nlohmann::json> {
  using Base = nlohmann::detail::json_sax_dom_parser<nlohmann::json>;
  explicit ExactIntegers(nlohmann::json& root) : Base(root, /*allow_exceptions=*/false) {}
  // Hides the base method rather than overriding it: sax_parse is a template over the handler's
  // type, so the call lands here. The parser reports an integer beyond 64 bits as a float together
  // with its source text, and that text still has the digits the double has lost.
  bool number_float(double v, const std::string& text) {
    if (!IsIntegerLiteral(text)) return Base::number_float(v, text);
    nlohmann::json::binary_t digits(std::vector<uint8_t>(text.begin(), text.end()));
    return Base::binary(digits);
  }
};

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

platform::error::Result<nlohmann::json> JsonCodec::Parse(std::string_view text) const {
  nlohmann::json root;
  ExactIntegers sax(root);
  // The parse is strict, so text after the first value, as in "{} {}", is an error too.
  if (!nlohmann::json::sax_parse(text, &sax) || sax.is_errored()) {
    return platform::error::Fail("invalid JSON text");
  }
  return root;
}

JsonWriter& JsonWriter::Open(char c) {
  // The comma belongs to the enclosing container, so it is settled before the new level is pushed.
  BeforeValue();
  out_.push_back(c);
  empty_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::Close(char c) {
  out_.push_back(c);
  // The parent was already marked as non-empty when this container was opened. Each call needs a
  // matching Open, since popping an empty vector is undefined.
  empty_.pop_back();
  return *this;
}

// Writes the comma due before a key or an element. In {"a":1,"b":2} the key "a" clears the empty
// mark, 1 follows its key and returns early, and "b" finds the mark cleared and gets the comma. At
// the top level there is no container and nothing to separate.
void JsonWriter::BeforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (empty_.empty()) return;
  if (!empty_.back()) out_.push_back(',');
  empty_.back() = false;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  BeforeValue();
  codec_.AppendQuoted(out_, key);
  out_.push_back(':');
  // Makes the next value skip its comma; without it the text would read "a":,1.
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::Text(std::string_view text) {
  BeforeValue();
  codec_.AppendQuoted(out_, text);
  return *this;
}

JsonWriter& JsonWriter::Bytes(std::string_view bytes) {
  if (bytes.empty()) return Null();
  BeforeValue();
  out_.push_back('"');
  out_ += EncodeBase64(bytes);
  out_.push_back('"');
  return *this;
}

JsonWriter& JsonWriter::Uint(uint64_t v) { return Number(fmt::format("{}", v)); }
JsonWriter& JsonWriter::Int(int64_t v) { return Number(fmt::format("{}", v)); }
JsonWriter& JsonWriter::Bool(bool v) { return Number(v ? "true" : "false"); }
JsonWriter& JsonWriter::Null() { return Number("null"); }

// The literal goes out unquoted and unchecked, which is why true, false and null can use this path
// as well. The caller must pass valid JSON.
JsonWriter& JsonWriter::Number(std::string_view literal) {
  BeforeValue();
  out_ += literal;
  return *this;
}

std::string EncodeBase64(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups: 2 bytes give (2 + 2) / 3 * 4 = 4 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  auto at = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])); };
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kBase64[(v >> s) & 63]);
  }
  // One or two bytes are left and the missing ones count as zero bits. "fo" is 0x666F00, whose
  // sextets 25, 38 and 60 give "Zm8", and one '=' completes the group.
  if (size_t left = bytes.size() - i; left > 0) {
    uint32_t v = at(i) << 16 | (left == 2 ? at(i + 1) << 8 : 0);
    out.push_back(kBase64[v >> 18]);
    out.push_back(kBase64[(v >> 12) & 63]);
    out.push_back(left == 2 ? kBase64[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// Collects sextets in acc and emits three bytes per four of them; a shorter last group is settled
// after the loop. Reported positions count every input character, skipped line breaks included.
platform::error::Result<std::string> DecodeBase64(std::string_view text) {
  auto illegal = [](size_t at) {
    return platform::error::Fail(fmt::format("illegal base64 data at input byte {}", at));
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int have = 0;     // sextets in acc
  int padding = 0;  // '=' seen
  size_t quantumStart = 0;
  for (size_t i = 0; i < text.size(); i++) {
    const char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      // Padding fills the last quantum after two or three sextets, and ends the data.
      if (have < 2 || have + padding >= 4) return illegal(i);
      padding++;
      continue;
    }
    // Once a pad has been seen, only more padding or line breaks may follow.
    if (padding > 0) return illegal(i);
    const int8_t v = kBase64Values[static_cast<unsigned char>(c)];
    if (v < 0) return illegal(i);
    if (have == 0) quantumStart = i;
    acc = acc << 6 | static_cast<uint32_t>(v);
    if (++have == 4) {
      // acc holds 24 bits here, and each cast keeps the low 8 bits of its shift.
      out.push_back(static_cast<char>(acc >> 16));
      out.push_back(static_cast<char>(acc >> 8));
      out.push_back(static_cast<char>(acc));
      acc = 0;
      have = 0;
    }
  }
  if (have == 0 && padding == 0) return out;
  // A group left short is reported where it began: "Zm8" fails at byte 0, "Zm9vZg" at byte 4.
  if (have + padding != 4) return illegal(have == 0 ? text.size() : quantumStart);
  // Two sextets are 12 bits, one byte and 4 spare bits; three are 18 bits, two bytes and 2 spare.
  // The spare bits are dropped without being checked. For "Zg==", acc is 25 * 64 + 32 = 1632, and
  // 1632 >> 4 is 102, 'f'.
  if (have == 2) {
    out.push_back(static_cast<char>(acc >> 4));
  } else {
    out.push_back(static_cast<char>(acc >> 10));
    out.push_back(static_cast<char>(acc >> 2));
  }
  return out;
}

const nlohmann::json* JsonMember(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  // Keys are held in sorted order, so among several that match but for case the first in byte
  // order wins: "KEY" before "Key". The pointer refers into obj and is good only while obj lives
  // unchanged.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (EqualFold(it.key(), key)) return &*it;
  }
  return nullptr;
}

platform::error::Result<std::string> JsonIntegerLiteral(const nlohmann::json& v) {
  // Unsigned comes first because the library's is_number_integer is true for unsigned values too,
  // and reading one above the int64_t range as signed would change it.
  if (v.is_number_unsigned()) return fmt::format("{}", v.get<uint64_t>());
  if (v.is_number_integer()) return fmt::format("{}", v.get<int64_t>());
  if (v.is_binary()) return std::string(v.get_binary().begin(), v.get_binary().end());
  return platform::error::Fail("json: the value is not an integer");
}

}  // namespace utils
