#include "tests/samples/samples.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <span>

#include "morvela/tools/tools.h"
#include "quellnet/nodeStore/address.h"
#include "wuzoim/filestore/filestore.h"

namespace tests::samples {

namespace fstore = wuzoim::filestore;
using platform::error::Error;

namespace {

std::string Varint(uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}

// Signed 32- and 64-bit fields are sign-extended to ten bytes on the wire.
std::string IntField(int field, int64_t v) {
  return v == 0 ? std::string() : VarintField(field, static_cast<uint64_t>(v));
}
std::string TextField(int field, std::string_view v) {
  return v.empty() ? std::string() : BytesField(field, v);
}

std::string Base64(std::string_view in) {
  static constexpr char kA[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v =
        uint32_t(uint8_t(in[i])) << 16 | uint32_t(uint8_t(in[i + 1])) << 8 | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kA[(v >> s) & 63]);
  }
  if (in.size() - i == 1) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    out += {kA[v >> 18], kA[(v >> 12) & 63], '=', '='};
  } else if (in.size() - i == 2) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16 | uint32_t(uint8_t(in[i + 1])) << 8;
    out += {kA[v >> 18], kA[(v >> 12) & 63], kA[(v >> 6) & 63], '='};
  }
  return out;
}

// The JSON form of an overlay message with no head and a body carrying content.
std::string MessageJSON(std::string_view content, int64_t timeMs) {
  rapidjson::StringBuffer sb;
  rapidjson::Writer<rapidjson::StringBuffer> w(sb);
  w.StartObject();
  w.Key("head");
  w.Null();
  w.Key("body");
  w.StartObject();
  w.Key("m_id");
  w.Uint64(1);
  w.Key("c_time");
  w.Uint64(static_cast<uint64_t>(timeMs));
  w.Key("r_time");
  w.Uint64(0);
  w.Key("hash");
  w.Null();
  w.Key("r_hash");
  w.Null();
  w.Key("s_rand");
  w.Uint64(0);
  w.Key("r_rand");
  w.Uint64(0);
  w.Key("content");
  std::string b64 = Base64(content);
  w.String(b64.data(), static_cast<rapidjson::SizeType>(b64.size()));
  w.EndObject();
  w.Key("dp");
  w.Null();
  w.EndObject();
  return std::string(sb.GetString(), sb.GetSize());
}

std::string FriendInfo(const Friend& f) {
  return TextField(2, f.addr) + TextField(5, f.pubCurve) + TextField(6, f.pubKey) +
         IntField(8, f.state) + IntField(9, f.blackState) + TextField(12, f.remark) +
         IntField(18, f.isGroup) + IntField(19, f.isTop) + IntField(20, f.isDisturb);
}

// NewAddressData{content = P2pSyncFriendInfo{to, from}, op_type}.
std::string AddressData(const FriendItem& it) {
  std::string info = BytesField(1, FriendInfo(it.to)) + BytesField(2, FriendInfo(it.from));
  return BytesField(3, info) + IntField(5, it.opType);
}

std::string GroupInfo(const Group& g, bool withConfig) {
  std::string out = TextField(1, g.addr) + TextField(4, g.name) + TextField(5, g.img) +
                    TextField(6, g.announcement);
  if (withConfig) {
    std::string conf = IntField(1, g.isRename) + IntField(2, g.isAstrict) +
                       IntField(3, g.isAllChat) + IntField(8, g.mbrChat);
    out += BytesField(16, conf);
  }
  return out;
}

std::string MemberList(const std::vector<Member>& members) {
  std::string list;
  for (const auto& m : members) {
    list += BytesField(7, TextField(2, m.addr) + IntField(3, m.status) + TextField(5, m.nick));
  }
  return list;
}

}  // namespace

std::string VarintField(int field, uint64_t v) { return Varint(uint64_t(field) << 3) + Varint(v); }
std::string BytesField(int field, std::string_view v) {
  return Varint(uint64_t(field) << 3 | 2) + Varint(v.size()) + std::string(v);
}

std::string LogRecord(uint64_t msgId, std::string_view payload, int64_t appendedAtMs) {
  std::string envelope = VarintField(1, msgId) + BytesField(2, payload);
  return VarintField(1, msgId) + BytesField(4, MessageJSON(envelope, appendedAtMs)) +
         VarintField(5, static_cast<uint64_t>(appendedAtMs));
}

std::string UserInfoPayload(std::string_view addr, const Profile& p) {
  std::string info = TextField(1, p.nic) + TextField(2, p.pfpId) + TextField(3, p.pfpUrl) +
                     TextField(4, p.pubKey) + TextField(5, p.pubCurve);
  return BytesField(1, addr) + BytesField(2, addr) + BytesField(7, info);
}

std::string UserMessagePayload(std::string_view from, std::string_view to, std::string_view curPuk,
                               std::string_view content, int64_t msgType, std::string_view cmd,
                               const std::vector<std::string>& atAddrs) {
  std::string out = TextField(1, from) + TextField(2, to) + TextField(4, curPuk) +
                    TextField(7, content) + IntField(11, msgType) + TextField(21, cmd);
  if (!atAddrs.empty()) {
    std::string ext;
    for (const auto& a : atAddrs) ext += BytesField(8, a);
    out += BytesField(26, ext);
  }
  return out;
}

std::string ReceiptPayload(std::string_view userAddr, const std::vector<FriendItem>& items) {
  std::string list = BytesField(1, userAddr);
  for (const auto& it : items) {
    std::string base = BytesField(4, AddressData(it));  // NewUserMessageBase{body}
    list += BytesField(2, VarintField(1, 1) + IntField(2, it.tagVersion) + BytesField(3, base));
  }
  return BytesField(7, list);
}

std::string SavedFriendsPayload(const std::vector<FriendItem>& items) {
  std::string listBase;
  for (const auto& it : items) listBase += BytesField(3, BytesField(4, AddressData(it)));
  listBase += BytesField(5, "2");
  return BytesField(4, listBase);
}

std::string CreateGroupPayload(const Group& g, const std::vector<Member>& members) {
  return BytesField(2, GroupInfo(g, false)) + BytesField(3, MemberList(members));
}

std::string UpdateGroupPayload(const Group& g) {
  return TextField(1, B58(g.addr)) + BytesField(4, GroupInfo(g, true));
}

std::string MemberChangePayload(const Group& g, int32_t op, const std::vector<Member>& members) {
  return TextField(1, B58(g.addr)) + IntField(2, op) + BytesField(5, MemberList(members));
}

std::string B58(std::string_view addr) { return quellnet::nodeStore::B58String(addr); }
int64_t ClusterOf(std::string_view addr) {
  return morvela::tools::GetVirtualClusterIdByAddr(B58(addr));
}

std::string Address(uint32_t n, int64_t cluster) {
  for (uint32_t k = 0;; ++k) {
    std::string addr(32, '\0');
    for (size_t i = 0; i < addr.size(); ++i) {
      addr[i] = static_cast<char>((n * 131u + k * 7919u + i * 29u + 1u) % 251u + 1u);
    }
    std::memcpy(addr.data(), &n, sizeof n);
    std::memcpy(addr.data() + 4, &k, sizeof k);
    if (cluster <= 0 || ClusterOf(addr) == cluster) return addr;
  }
}

Error WriteRoot(const std::string& dir, const Root& root) {
  for (const auto& [cluster, records] : root) {
    fstore::FileStoreConfig fc;
    fc.StoreDir = dir + "/db-" + std::to_string(cluster);
    fc.Cipher = fstore::NoCipher;
    fc.Compression = fstore::S2Compression;
    fstore::StreamConfig sc;
    sc.Name = "db-global";
    sc.Storage = fstore::FileStorage;
    auto fs = fstore::NewFileStoreWithCreated(fc, sc, std::chrono::system_clock::now());
    if (!fs) return platform::error::Wrap("open " + fc.StoreDir, fs.error());
    std::unique_lock lk((*fs)->mu);
    uint64_t seq = (*fs)->state.LastSeq;
    auto now = std::chrono::system_clock::now().time_since_epoch();
    int64_t ts = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    for (const auto& rec : records) {
      ++seq;
      auto body = std::span(reinterpret_cast<const uint8_t*>(rec.data()), rec.size());
      auto w = (*fs)->writeMsgRecord(seq, ts, "", {}, body);
      if (!w) return platform::error::Wrap("write " + fc.StoreDir, w.error());
      (*fs)->state.LastSeq = seq;
      if ((*fs)->state.FirstSeq == 0) (*fs)->state.FirstSeq = seq;
    }
  }
  return {};
}

SampleSet DemoSet() {
  SampleSet s;
  s.baseTime = 1700000000123;
  int64_t t = s.baseTime;
  // Four users spread over three clusters, so that conversations are replayed by different
  // clusters and some clusters hold entries that the filter passes over.
  const int64_t clusters[4] = {3, 7, 7, 12};
  for (int i = 0; i < 4; ++i) s.users[i] = Address(100 + i, clusters[i]);
  const auto& [a, b, c, d] = s.users;
  const int64_t home = 3;  // profiles, contacts and the group live in this cluster's log

  const char* nicks[4] = {"alice", "bob", "carol", "dave"};
  for (int i = 0; i < 4; ++i) {
    Profile p{nicks[i], std::to_string(10 + i), "https://img.example/" + std::string(nicks[i]),
              "ed-" + std::string(nicks[i]), "cur-" + std::string(nicks[i])};
    s.root[home].push_back(LogRecord(700, UserInfoPayload(s.users[i], p), t++));
  }
  // A second profile upload for alice updates her row.
  s.root[home].push_back(
      LogRecord(700, UserInfoPayload(a, {"alice2", "42", "https://img.example/a2", "", ""}), t++));

  // alice adds bob and carol (receipt items are applied by version, not in list order).
  Friend fa{B58(a), "", "ed-alice", "cur-alice"};
  FriendItem ab{{B58(b), "Bob", "ed-bob", "cur-bob"}, fa, 1, 1};
  FriendItem ac{{B58(c), "Carol", "ed-carol", "cur-carol"}, fa, 1, 2};
  s.root[home].push_back(LogRecord(7090, ReceiptPayload(a, {ac, ab}), t++));
  // bob's own upload names him as the to entry: the contact is alice.
  FriendItem ba{{B58(b), "me", "", ""}, {B58(a), "Alice", "ed-alice", "cur-alice"}, 1, 1};
  s.root[home].push_back(LogRecord(7090, ReceiptPayload(b, {ba}), t++));
  // Saved friend data renames bob in alice's list and pins him.
  FriendItem saved{{B58(b), "Bobby", "", ""}, fa, 1, 0};
  saved.to.isTop = 1;
  s.root[home].push_back(LogRecord(7004, SavedFriendsPayload({saved}), t++));

  // Single chats, each in the cluster of its smaller party and, as the overlay logs both sides,
  // also in the other party's cluster.
  struct Chat {
    const std::string *from, *to;
    const char* text;
  };
  const Chat chats[] = {{&a, &b, "hi bob"},   {&b, &a, "hi alice"}, {&a, &b, "lunch?"},
                        {&c, &d, "hey dave"}, {&d, &c, "hey"},      {&b, &c, "hello carol"}};
  for (const auto& ch : chats) {
    std::string rec =
        LogRecord(706, UserMessagePayload(*ch.from, *ch.to, "\x01\x02\xab", ch.text, 1), t++);
    int64_t f = ClusterOf(*ch.from), to = ClusterOf(*ch.to);
    s.root[std::min(f, to)].push_back(rec);
    if (f != to) s.root[std::max(f, to)].push_back(rec);
  }

  // A group of alice (owner), bob and carol; two messages; a rename; dave joins.
  Group g{Address(900), "friends", "img://g", "welcome"};
  s.group = g.addr;
  s.root[home].push_back(
      LogRecord(80114, CreateGroupPayload(g, {{a, 0, "A"}, {b, 2, "B"}, {c, 2, "C"}}), t++));
  s.root[home].push_back(
      LogRecord(8194, UserMessagePayload(a, g.addr, "\x05", "hello group", 3, "", {B58(b)}), t++));
  s.root[home].push_back(LogRecord(8194, UserMessagePayload(b, g.addr, "\x06", "hi all", 3), t++));
  Group renamed = g;
  renamed.name = "best friends";
  renamed.isRename = 1;
  s.root[home].push_back(LogRecord(8113, UpdateGroupPayload(renamed), t++));
  s.root[home].push_back(LogRecord(80223, MemberChangePayload(g, 0, {{d, 2, "D"}}), t++));
  return s;
}

}  // namespace tests::samples
