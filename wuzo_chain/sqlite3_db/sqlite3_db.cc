/*
 * Turns a RewardLight into JSON text and back. Marshal writes the keys in a fixed order and the
 * byte fields as base64; Unmarshal parses the whole text first, then fills a fresh record through
 * ReadU64 and ReadBytes and stops at the first error. Both readers leave the field untouched when
 * the key is missing or null, which is how defaults survive.
 */
#include "wuzo_chain/sqlite3_db/sqlite3_db.h"

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

namespace wuzo_chain::sqlite3_db {

namespace {

using nlohmann::json;

std::string EncodeBase64(std::string_view bytes) {
  // Each started group of 3 bytes takes 4 characters: 4 bytes give 4 * ((4 + 2) / 3) = 8.
  // EVP_EncodeBlock also writes a closing NUL, which falls on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(n);
  return out;
}

bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

platform::error::Result<std::string> DecodeBase64(std::string_view text) {
  // The decoder below is lenient about blanks, so the text is checked first.
  if (text.size() % 4 != 0) return platform::error::Fail("illegal base64 data");
  size_t pad = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '=') {
      // Padding may stand only in the last two places: in "YQ==" it is at 2 and 3 of 4, while a
      // '=' at 1 fails because 1 + 2 < 4.
      if (i + 2 < text.size()) return platform::error::Fail("illegal base64 data");
      // The count also bars data after padding, so "YQ=Q" fails at its last character.
      pad++;
    } else if (!IsBase64Char(c) || pad > 0) {
      return platform::error::Fail("illegal base64 data");
    }
  }
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return platform::error::Fail("illegal base64 data");
  // EVP_DecodeBlock counts padding as decoded zero bytes: "YQ==" gives n = 3, and 3 - 2 leaves the
  // single byte "a".
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

platform::error::Error ReadU64(const json& j, const char* key, uint64_t& out) {
  auto i = j.find(key);
  if (i == j.end() || i->is_null()) return {};
  // The parser keeps a negative integer as signed and turns a fraction or an integer above 64 bits
  // into floating point, so this one test refuses all three.
  if (!i->is_number_unsigned()) {
    return platform::error::Error::New(std::string("json: field ") + key + " is not uint64");
  }
  out = i->get<uint64_t>();
  return {};
}

platform::error::Error ReadBytes(const json& j, const char* key, std::string& out) {
  auto i = j.find(key);
  if (i == j.end() || i->is_null()) return {};
  if (!i->is_string()) {
    return platform::error::Error::New(std::string("json: field ") + key + " is not a string");
  }
  auto bytes = DecodeBase64(i->get_ref<const std::string&>());
  if (!bytes) return platform::error::Wrap(std::string("json: field ") + key, bytes.error());
  out = std::move(*bytes);
  return {};
}

}  // namespace

std::string Marshal(const RewardLight& r) {
  json j = json::object();
  j["Id"] = r.Id;
  j["Sort"] = r.Sort;
  j["SnapshotId"] = r.SnapshotId;
  // dump throws on strings that are not valid UTF-8; base64 keeps raw address bytes plain ASCII.
  j["Addr"] = EncodeBase64(r.Addr);
  j["Reward"] = r.Reward;
  j["Txid"] = EncodeBase64(r.Txid);
  j["LockHeight"] = r.LockHeight;
  j["Distribution"] = r.Distribution;
  j["CreateTime"] = r.CreateTime;
  // nlohmann's object keeps keys sorted, so the field order is written by hand.
  std::string out = "{";
  bool first = true;
  for (const char* k : {"Id", "Sort", "SnapshotId", "Addr", "Reward", "Txid", "LockHeight",
                        "Distribution", "CreateTime"}) {
    if (!first) out += ',';
    first = false;
    out += json(k).dump();
    out += ':';
    out += j[k].dump();
  }
  out += '}';
  return out;
}

platform::error::Result<RewardLight> Unmarshal(std::string_view text) {
  // With exceptions switched off, malformed text comes back as a discarded value.
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return platform::error::Fail("json: malformed RewardLight");
  if (!j.is_object()) return platform::error::Fail("json: RewardLight is not an object");
  RewardLight r;
  // The list's element type is deduced from the first pair, the only one that has to spell it out.
  for (auto [key, field] : {std::pair{"Id", &r.Id},
                            {"Sort", &r.Sort},
                            {"SnapshotId", &r.SnapshotId},
                            {"Reward", &r.Reward},
                            {"LockHeight", &r.LockHeight},
                            {"Distribution", &r.Distribution},
                            {"CreateTime", &r.CreateTime}}) {
    if (auto err = ReadU64(j, key, *field)) return platform::error::Fail(err);
  }
  if (auto err = ReadBytes(j, "Addr", r.Addr)) return platform::error::Fail(err);
  if (auto err = ReadBytes(j, "Txid", r.Txid)) return platform::error::Fail(err);
  return r;
}

}  // namespace wuzo_chain::sqlite3_db
