#include "utils/error.h"

#include <fmt/format.h>

#include <mutex>

#include "platform/log/abnormal_stop.h"
#include "platform/log/console_logger.h"

namespace utils {

namespace {

// The code point of the valid UTF-8 sequence at s[i] and its length; length 0 when invalid
// (bad lead byte, truncated, overlong, surrogate or past U+10FFFF).
std::pair<uint32_t, size_t> DecodeUtf8(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return {c, 1};
  size_t n;
  uint32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return {0, 0};
  }
  if (i + n > s.size()) return {0, 0};
  for (size_t k = 1; k < n; k++) {
    if ((b(i + k) & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return {0, 0};
  }
  return {cp, n};
}

void AppendQuoted(std::string& out, std::string_view s) {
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
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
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
    auto [cp, n] = DecodeUtf8(s, i);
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

}  // namespace

std::string ERROR::String() const {
  std::string out = fmt::format("{{\"c\":{},\"m\":", Code);
  AppendQuoted(out, Msg);
  out.push_back('}');
  return out;
}

ERROR NewErrorSuccess() { return ERROR{ERROR_CODE_success, ""}; }

ERROR NewErrorSysSelf(const platform::error::Error& err) {
  return ERROR{ERROR_CODE_system_error_self, err.Text()};
}

bool ErrorCodeMap::LoadOrStore(uint64_t code, std::string text) {
  std::unique_lock lock(mu_);
  return codes_.try_emplace(code, std::move(text)).second;
}

std::optional<std::string> ErrorCodeMap::Load(uint64_t code) const {
  std::shared_lock lock(mu_);
  auto it = codes_.find(code);
  if (it == codes_.end()) return std::nullopt;
  return it->second;
}

ErrorCodeMap& errorCodeMap() {
  // Never destroyed: libraries may register from threads that outlive static destruction.
  static ErrorCodeMap* registry = new ErrorCodeMap();
  return *registry;
}

platform::error::Error RegisterErrorCode(uint64_t code, std::string text) {
  if (errorCodeMap().LoadOrStore(code, std::move(text))) return {};
  platform::log::LogZero().Error().Uint("error code repeat", code).Send();
  return platform::error::Error::New(fmt::format("error code repeat:{}", code));
}

void RegErrCodeExistFatal(uint64_t code, std::string text) {
  if (auto err = RegisterErrorCode(code, std::move(text)); !err.ok()) {
    platform::log::AbnormalStop(err.Text(), 2);
  }
}

void RegisterBaseErrorCodes() {
  RegErrCodeExistFatal(ERROR_CODE_success, "成功");
  RegErrCodeExistFatal(ERROR_CODE_system_error_remote, "系统错误--远程节点");
  RegErrCodeExistFatal(ERROR_CODE_system_error_self, "系统错误--自己节点");
}

}  // namespace utils
