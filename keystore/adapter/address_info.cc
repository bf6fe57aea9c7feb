/*
 * Copies the key store's records, remembers their texts and converts them to and from JSON. An
 * AddressInfo computes its two texts on first request and keeps them under textsMu_. The JSON
 * readers go through BytesField and NumberField, which take an absent or null field as empty or
 * zero but fail on a wrong type. Errors travel back as Results, wrapped with the field and record
 * they came from.
 */
#include "keystore/adapter/address_info.h"

#include <openssl/evp.h>

namespace keystore::adapter {
namespace {

using platform::error::Fail;
using platform::error::Result;

std::string Base64(const std::vector<uint8_t>& b) {
  // Four characters for every three bytes begun: 2 bytes give 4, none give 0. EVP_EncodeBlock also
  // writes a closing zero, which lands on the string's own terminator.
  std::string out(4 * ((b.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), b.data(),
                                static_cast<int>(b.size()));
  out.resize(n);
  return out;
}

Result<std::vector<uint8_t>> FromBase64(const std::string& s) {
  // OpenSSL's block decoder skips blanks and keeps the padding's zero bytes; take neither.
  if (s.size() % 4 != 0 || s.find_first_of(" \t\r\n") != std::string::npos) {
    return Fail("not padded standard Base64");
  }
  std::vector<uint8_t> out(s.size() / 4 * 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(s.data()),
                                static_cast<int>(s.size()));
  if (n < 0) return Fail("not padded standard Base64");
  size_t pad = 0;
  // The decoder counts padding as data: "/+4=" yields n = 3 with one '=', so 2 bytes remain.
  // Reading s.size() - 2 is in range because a non-empty s has at least 4 characters here.
  if (!s.empty() && s.back() == '=') pad = s[s.size() - 2] == '=' ? 2 : 1;
  out.resize(n - pad);
  return out;
}

// A Base64 field; absent and null read as no bytes.
Result<std::vector<uint8_t>> BytesField(const nlohmann::json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::vector<uint8_t>{};
  if (!it->is_string()) return Fail(std::string(key) + ": not a text");
  auto b = FromBase64(it->get<std::string>());
  if (!b) return Fail(platform::error::Wrap(key, b.error()));
  return b;
}

template <class T>
Result<T> NumberField(const nlohmann::json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return T{};
  if (!it->is_number_integer()) return Fail(std::string(key) + ": not an integer");
  return it->get<T>();
}

}  // namespace

// The mutex cannot be copied, so the fields are listed by hand here and in operator=; a new field
// must be added to both. Declaring these also leaves the struct without a move, so moving a record
// copies it.
AddressInfo::AddressInfo(const AddressInfo& o)
    : Index(o.Index),
      Nickname(o.Nickname),
      Addr(o.Addr),
      Puk(o.Puk),
      SubKey(o.SubKey),
      CheckHash(o.CheckHash),
      Version(o.Version) {
  std::lock_guard lock(o.textsMu_);
  AddrStr = o.AddrStr;
  PukStr = o.PukStr;
}

AddressInfo& AddressInfo::operator=(const AddressInfo& o) {
  if (this == &o) return *this;
  // The texts pass through locals so that the two locks are never held together; otherwise a = b
  // and b = a running at once could deadlock.
  std::string addrStr, pukStr;
  {
    std::lock_guard lock(o.textsMu_);
    addrStr = o.AddrStr;
    pukStr = o.PukStr;
  }
  Index = o.Index;
  Nickname = o.Nickname;
  Addr = o.Addr;
  Puk = o.Puk;
  SubKey = o.SubKey;
  CheckHash = o.CheckHash;
  Version = o.Version;
  std::lock_guard lock(textsMu_);
  AddrStr = std::move(addrStr);
  PukStr = std::move(pukStr);
  return *this;
}

std::string AddressInfo::GetAddrStr() {
  std::lock_guard lock(textsMu_);
  // A later change of Addr goes unnoticed: whoever replaces it must clear AddrStr to get the new
  // text.
  if (AddrStr.empty()) AddrStr = Addr.B58String();
  return AddrStr;
}

std::string AddressInfo::GetPukStr() {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::lock_guard lock(textsMu_);
  if (PukStr.empty()) {
    PukStr.reserve(2 * Puk.size());
    for (uint8_t b : Puk) {
      // 0xAB gives kDigits[10] and kDigits[11], that is "ab".
      PukStr.push_back(kDigits[b / 16]);
      PukStr.push_back(kDigits[b % 16]);
    }
  }
  return PukStr;
}

// A key renamed here but not in AddressInfoFromJson would go unreported, since the reader takes an
// absent field as empty or zero.
nlohmann::json AddressInfoToJson(const AddressInfo& a) {
  return {{"index", a.Index},     {"nickname", a.Nickname},     {"addr", Base64(a.Addr.Bytes())},
          {"puk", Base64(a.Puk)}, {"subKey", Base64(a.SubKey)}, {"checkhash", Base64(a.CheckHash)},
          {"version", a.Version}};
}

Result<AddressInfo> AddressInfoFromJson(const nlohmann::json& j) {
  if (!j.is_object()) return Fail("address info: not an object");
  AddressInfo a;
  auto index = NumberField<uint64_t>(j, "index");
  auto version = NumberField<int64_t>(j, "version");
  auto addr = BytesField(j, "addr");
  auto puk = BytesField(j, "puk");
  auto subKey = BytesField(j, "subKey");
  auto check = BytesField(j, "checkhash");
  // All six fields are read before this loop, so of several faulty ones the first in this list is
  // reported, whatever their order in the JSON.
  for (const platform::error::Error* e :
       {index ? nullptr : &index.error(), version ? nullptr : &version.error(),
        addr ? nullptr : &addr.error(), puk ? nullptr : &puk.error(),
        subKey ? nullptr : &subKey.error(), check ? nullptr : &check.error()}) {
    if (e != nullptr) return Fail(platform::error::Wrap("address info", *e));
  }
  const auto nick = j.find("nickname");
  if (nick != j.end() && !nick->is_null()) {
    if (!nick->is_string()) return Fail("address info: nickname: not a text");
    a.Nickname = nick->get<std::string>();
  }
  // The Results may be dereferenced only now that the loop has ruled out errors.
  a.Index = *index;
  a.Version = *version;
  a.Addr = crypto::AddressCoin(std::move(*addr));
  a.Puk = std::move(*puk);
  a.SubKey = std::move(*subKey);
  a.CheckHash = std::move(*check);
  return a;
}

nlohmann::json DHKeyPairToJson(const DHKeyPair& d) {
  return {{"index", d.Index},
          {"keypair", crypto::dh::KeyPairToJson(d.KeyPair)},
          {"checkhash", Base64(d.CheckHash)},
          {"subKey", Base64(d.SubKey)}};
}

Result<DHKeyPair> DHKeyPairFromJson(const nlohmann::json& j) {
  if (!j.is_object()) return Fail("key-agreement pair: not an object");
  DHKeyPair d;
  auto index = NumberField<uint64_t>(j, "index");
  if (!index) return Fail(platform::error::Wrap("key-agreement pair", index.error()));
  const auto kp = j.find("keypair");
  // Unlike the other fields, keypair has no default, so its absence is an error.
  if (kp == j.end()) return Fail("key-agreement pair: no keypair");
  auto pair = crypto::dh::KeyPairFromJson(*kp);
  if (!pair) return Fail(platform::error::Wrap("key-agreement pair", pair.error()));
  auto check = BytesField(j, "checkhash");
  if (!check) return Fail(platform::error::Wrap("key-agreement pair", check.error()));
  auto subKey = BytesField(j, "subKey");
  if (!subKey) return Fail(platform::error::Wrap("key-agreement pair", subKey.error()));
  d.Index = *index;
  d.KeyPair = *pair;
  d.CheckHash = std::move(*check);
  d.SubKey = std::move(*subKey);
  return d;
}

}  // namespace keystore::adapter
