/*
 * Derives vnode ids from a node id and an index, checks records against that derivation, and
 * converts records to and from protobuf bytes and JSON. DeriveVid is the single source of ids:
 * BuildNodeinfo fills records with it and Check recomputes it. Both JSON writers start from Object
 * and both readers from ReadIdentity, so the two record types share their identity keys. Reading
 * restores fields without checking the vid, so a caller that needs a genuine record must call
 * Check itself.
 */
#include "quellnet/virtual_node/vnodeinfo.h"

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "keystore/adapter/base58/base58.h"
#include "quellnet/protos/vnode.rec.h"
#include "utils/bytes.h"

namespace quellnet::virtual_node {

using platform::error::Fail;
using platform::error::Result;

namespace {

// Empty ids are left unassigned in the record, while the index is always assigned, even when it is
// 0.
protos::Vnodeinfo Record(const Vnodeinfo& v) {
  protos::Vnodeinfo r;
  if (!v.Nid.empty()) r.Nid = v.Nid;
  r.Index = v.Index;
  if (!v.Vid.empty()) r.Vid = v.Vid;
  return r;
}

std::string Base64(std::string_view b) {
  // Four characters for each started group of three bytes: 32 bytes give 4 * (34 / 3) = 44.
  // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator.
  std::string out(4 * ((b.size() + 2) / 3), '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(b.data()), static_cast<int>(b.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

Result<std::string> Unbase64(std::string_view t) {
  if (t.size() % 4 != 0) return Fail("illegal base64 data");
  std::string out(t.size() / 4 * 3, '\0');
  int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(t.data()), static_cast<int>(t.size()));
  if (n < 0) return Fail("illegal base64 data");
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they are cut off here: "QQ==" decodes
  // to 3 bytes, pad is 2, and one byte remains.
  size_t pad = 0;
  if (!t.empty() && t.back() == '=') pad++;
  if (t.size() > 1 && t[t.size() - 2] == '=') pad++;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// Null for empty matches ReadBytes, which skips null, so an empty id survives a round trip.
nlohmann::ordered_json BytesValue(const std::string& b) {
  return b.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(Base64(b));
}

nlohmann::ordered_json Object(const Vnodeinfo& v) {
  nlohmann::ordered_json j;
  j["nid"] = BytesValue(v.Nid);
  j["index"] = v.Index;
  j["vid"] = BytesValue(v.Vid);
  return j;
}

// Compact output. With the replace handler, invalid UTF-8 in a text such as Addr becomes a
// replacement character; the default handler would throw.
std::string Dump(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A missing key or null leaves the field as it is.
platform::error::Error ReadBytes(const nlohmann::json& j, const char* key, std::string& out) {
  if (!j.contains(key) || j[key].is_null()) return {};
  if (!j[key].is_string())
    return platform::error::Error::New(std::string(key) + ": not a base64 text");
  auto b = Unbase64(j[key].get<std::string>());
  if (!b) return b.error();
  out = std::move(*b);
  return {};
}

platform::error::Error ReadUint(const nlohmann::json& j, const char* key, uint64_t& out) {
  if (!j.contains(key) || j[key].is_null()) return {};
  // Negative numbers and fractions are refused: -1 and 1.0 both fail, 0 passes.
  if (!j[key].is_number_unsigned())
    return platform::error::Error::New(std::string(key) + ": not an unsigned number");
  out = j[key].get<uint64_t>();
  return {};
}

platform::error::Error ReadIdentity(const nlohmann::json& j, Vnodeinfo& v) {
  // contains() is false for anything but an object, so without this test an array would read as an
  // empty identity.
  if (!j.is_object()) return platform::error::Error::New("not an object");
  if (auto e = ReadBytes(j, "nid", v.Nid)) return e;
  if (auto e = ReadUint(j, "index", v.Index)) return e;
  return ReadBytes(j, "vid", v.Vid);
}

}  // namespace

std::optional<AddressNetExtend> DeriveVid(uint64_t index, std::string_view nid) {
  if (index > max_vnode_index) return std::nullopt;
  if (index == 0) return std::string(nid);
  // The index bytes come before the node id in the hash input. Changing this order or encoding
  // changes every id above index 0, and Check would then reject records derived the old way.
  return utils::Hash_SHA3_256(utils::Uint64ToBytes(index) + std::string(nid));
}

std::shared_ptr<Vnodeinfo> BuildNodeinfo(uint64_t index, const AddressNet& nid) {
  auto vid = DeriveVid(index, nid);
  if (!vid) return nullptr;
  return std::make_shared<Vnodeinfo>(Vnodeinfo{nid, index, std::move(*vid)});
}

// An index above the maximum derives nothing and fails. At index 0 the Vid must equal the Nid, so
// a default record passes.
bool Vnodeinfo::Check() const {
  auto vid = DeriveVid(Index, Nid);
  return vid && *vid == Vid;
}

Result<std::string> Vnodeinfo::Proto() const { return Record(*this).Marshal(); }

Result<std::string> FindVnodeVO::Proto() const {
  protos::FindVnodeVO r;
  r.Self.emplace() = Record(Self);
  r.Target.emplace() = Record(Target);
  return r.Marshal();
}

std::string B58String(std::string_view vid) { return keystore::adapter::base58::Encode(vid); }

// Creation counts as the first refresh. The clock is kept by pointer and must outlive the object.
VnodeinfoTimeout::VnodeinfoTimeout(const Vnodeinfo& v, utils::Clock& clock)
    : Vnodeinfo(v), clock_(&clock), timeout_(clock.Now()) {}

std::shared_ptr<VnodeinfoTimeout> CreateVnodeinfoTimeout(const Vnodeinfo& v, utils::Clock& clock) {
  return std::make_shared<VnodeinfoTimeout>(v, clock);
}

std::string VnodeinfoJSON(const Vnodeinfo& v) { return Dump(Object(v)); }

std::string VnodeinfoSJSON(const VnodeinfoS& v) {
  nlohmann::ordered_json j = Object(Vnodeinfo{v.Nid, v.Index, v.Vid});
  j["addr"] = v.Addr;
  j["tcpport"] = v.TcpPort;
  j["quicport"] = v.QuicPort;
  j["wsport"] = v.WsPort;
  return Dump(j);
}

Result<Vnodeinfo> VnodeinfoFromJSON(std::string_view json) {
  Vnodeinfo v;
  // Exceptions are turned off, so malformed text yields a discarded value, tested next.
  nlohmann::json j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded()) return Fail("vnodeinfo json: not JSON");
  if (auto e = ReadIdentity(j, v)) return Fail(platform::error::Wrap("vnodeinfo json", e));
  return v;
}

Result<VnodeinfoS> VnodeinfoSFromJSON(std::string_view json) {
  nlohmann::json j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded()) return Fail("vnodeinfos json: not JSON");
  Vnodeinfo id;
  VnodeinfoS v;
  platform::error::Error e = ReadIdentity(j, id);
  // The first error wins: once e is set, the later reads are skipped.
  if (!e && j.contains("addr") && !j["addr"].is_null()) {
    if (j["addr"].is_string()) {
      v.Addr = j["addr"].get<std::string>();
    } else {
      e = platform::error::Error::New("addr: not a text");
    }
  }
  if (!e) e = ReadUint(j, "tcpport", v.TcpPort);
  if (!e) e = ReadUint(j, "quicport", v.QuicPort);
  if (!e) e = ReadUint(j, "wsport", v.WsPort);
  if (e) return Fail(platform::error::Wrap("vnodeinfos json", e));
  v.Nid = id.Nid;
  v.Index = id.Index;
  v.Vid = id.Vid;
  return v;
}

}  // namespace quellnet::virtual_node
