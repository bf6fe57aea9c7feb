/*
 * Builds a fixed set of IM log entries in memory and writes them out as one store per cluster.
 * Small helpers encode the business payloads, and LogRecord wraps each payload in an envelope, a
 * JSON overlay message and a log entry. DemoSet puts these entries into a Root, using one running
 * time so that entry times rise in the order the entries are made, and keeps the expected chats
 * and times beside them. WriteRoot then appends each cluster's list in order, so the position in
 * the list decides the sequence number.
 */
#include "tests/samples/samples.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <span>

#include "morvela/tools/tools.h"
#include "quellnet/message_center/message.h"
#include "quellnet/nodeStore/address.h"
#include "wuzoim/filestore/filestore.h"
#include "wuzoim/protos/data.rec.h"
#include "wuzoim/protos/group_info.rec.h"
#include "wuzoim/protos/task_info.rec.h"
#include "wuzoim/protos/usermessage.rec.h"

namespace tests::samples {

namespace fstore = wuzoim::filestore;
namespace wp = wuzoim::protos;
using platform::error::Error;

namespace {

// The records' encoder cannot fail.
template <class R>
std::string Encode(const R& r) {
  return *r.Marshal();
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
  // The content is encoded record bytes, which need not be valid text, so it goes into the JSON
  // string as base64.
  std::string b64 = quellnet::message_center::EncodeBase64(content);
  w.String(b64.data(), static_cast<rapidjson::SizeType>(b64.size()));
  w.EndObject();
  w.Key("dp");
  w.Null();
  w.EndObject();
  return std::string(sb.GetString(), sb.GetSize());
}

// 700: the user is the message's To; the profile rides in its Content.
std::string ProfilePayload(std::string_view user, std::string_view nic, std::string_view pfpId,
                           std::string_view pfpUrl, std::string_view pubKey,
                           std::string_view pubCurve) {
  wp::UserInfoMsg info;
  info.Nic = nic;
  info.PfpId = pfpId;
  info.PfpUrl = pfpUrl;
  info.PubKey = pubKey;
  info.PubCurve = pubCurve;
  wp::UserMessage m;
  m.From = user;
  m.To = user;
  m.Content = Encode(info);
  return Encode(m);
}

// Makes one side of a friend item. The top and disturb flags are left alone, and callers set them
// afterwards where they need them, as DemoSet does.
wp::P2PFriendInfo Entry(std::string_view addrText, std::string_view remark,
                        std::string_view pubKey = "", std::string_view pubCurve = "") {
  wp::P2PFriendInfo e;
  e.CNdAdd = addrText;
  e.CPs = remark;
  e.CPubKey = pubKey;
  e.CPubCurve = pubCurve;
  return e;
}

// NewUserMessageBase{body = NewAddressData{content = P2pSyncFriendInfo{to, from}, op_type}}.
wp::NewUserMessageBase FriendBase(const wp::P2PFriendInfo& to, const wp::P2PFriendInfo& from,
                                  int64_t opType) {
  wp::P2PSyncFriendInfo info;
  info.To.emplace() = to;
  info.From.emplace() = from;
  wp::NewAddressData ad;
  ad.Content = Encode(info);
  ad.OpType = opType;
  wp::NewUserMessageBase base;
  base.Body = Encode(ad);
  return base;
}

// One friend change before encoding. In DemoSet opType 1 goes with adding or updating a contact
// and 0 with removing one. Only ReceiptPayload writes tagVersion; SavedFriendsPayload ignores it.
struct FriendItem {
  wp::P2PFriendInfo to, from;
  int64_t tagVersion = 0;
  int64_t opType = 1;
};

// 7090: the user's upload of friend items.
std::string ReceiptPayload(std::string_view user, const std::vector<FriendItem>& items) {
  wp::UserMessageRecv recv;
  auto& list = recv.ToBeUploadDataList.emplace();
  list.Addr = user;
  for (const auto& it : items) {
    auto& d = list.List.emplace_back();
    d.Cmd = 1;
    d.TagVersion = it.tagVersion;
    // The body holds an already encoded record, so a reader has to decode it in a step of its own.
    d.Body = Encode(FriendBase(it.to, it.from, it.opType));
  }
  return Encode(recv);
}

// 7004: saved friend data, a list of type "2".
std::string SavedFriendsPayload(const std::vector<FriendItem>& items) {
  wp::NewUserMessageListBase list;
  // Each item is a complete NewUserMessageBase, and the encoded list then becomes the body of
  // another one, so the same record type appears at two levels.
  for (const auto& it : items) list.List.push_back(FriendBase(it.to, it.from, it.opType));
  list.Type = "2";
  wp::NewUserMessageBase base;
  base.Body = Encode(list);
  return Encode(base);
}

struct Member {
  std::string id;  // raw address bytes or base58 text
  wp::Member_Status status = wp::Member_Status_MASSES;
  std::string nick;
};

// Copies the ids as given, without converting between raw and base58 form, and keeps the order of
// the list.
wp::GroupMemberList Members(const std::vector<Member>& members) {
  wp::GroupMemberList list;
  for (const auto& m : members) {
    auto& e = list.List.emplace_back();
    e.MemberId = m.id;
    e.MemberStatus = m.status;
    e.NickName = m.nick;
  }
  return list;
}

// GroupId takes addr unchanged, which in DemoSet is the raw address, while Change below writes the
// base58 text. The two forms must not be mixed up when comparing group ids.
wp::GroupInfo Info(std::string_view addr, std::string_view name, std::string_view img,
                   std::string_view announcement) {
  wp::GroupInfo g;
  g.GroupId = addr;
  g.NickName = name;
  g.Img = img;
  g.Announcement = announcement;
  return g;
}

// 80114.
std::string CreateGroupPayload(const wp::GroupInfo& g, const std::vector<Member>& members) {
  wp::GroupTransactions tx;
  tx.GroupInfo.emplace() = g;
  tx.GroupMemberList.emplace() = Members(members);
  return Encode(tx);
}

// 8113, 80223 and 80134 carry a member change naming the group by its base58 text.
wp::GroupMemberChange Change(std::string_view groupAddr, int32_t op) {
  wp::GroupMemberChange c;
  c.GroupId = B58(groupAddr);
  c.GroupOperationTypes = op;
  return c;
}

// DemoSet passes op 0 for a member who joins, 1 for one who leaves, 2 for a change of status and 7
// for a new nickname.
std::string MemberChangePayload(std::string_view groupAddr, int32_t op,
                                const std::vector<Member>& members) {
  auto c = Change(groupAddr, op);
  c.GroupMemberList.emplace() = Members(members);
  return Encode(c);
}

}  // namespace

// Wraps from the inside out: payload into envelope bytes, those as base64 into the JSON message,
// and that into the log entry. The id stands in both envelope and entry, and the time in both
// c_time and AppendedAt; the sample test checks that the ids agree.
std::string LogRecord(uint64_t msgId, std::string_view payload, int64_t appendedAtMs) {
  wp::GlobalBusinessReq envelope;
  envelope.MsgId = msgId;
  envelope.Data = payload;
  wp::Log log;
  log.MsgID = msgId;
  log.Data = MessageJSON(Encode(envelope), appendedAtMs);
  log.AppendedAt = appendedAtMs;
  return Encode(log);
}

std::string UserMessagePayload(std::string_view from, std::string_view to, std::string_view curPuk,
                               std::string_view content, int64_t msgType, std::string_view cmd,
                               const std::vector<std::string>& atAddrs) {
  wp::UserMessage m;
  m.From = from;
  m.To = to;
  m.CurPuk = curPuk;
  m.Content = content;
  m.MsgType = msgType;
  m.Cmd = cmd;
  // Ext is created only when there are mentions, so a message without them has no Ext at all.
  if (!atAddrs.empty()) m.Ext.emplace().AtAddrs = atAddrs;
  return Encode(m);
}

std::string B58(std::string_view addr) { return quellnet::nodeStore::B58String(addr); }
// The cluster is worked out from the base58 text, not from the raw bytes, so callers pass the raw
// address.
int64_t ClusterOf(std::string_view addr) {
  return morvela::tools::GetVirtualClusterIdByAddr(B58(addr));
}

// Tries k = 0, 1, 2, ... until the address falls in the wanted cluster, so the same arguments give
// the same address. The loop has no other end: a positive cluster must be one that ClusterOf can
// return.
std::string Address(uint32_t n, int64_t cluster) {
  for (uint32_t k = 0;; ++k) {
    std::string addr(32, '\0');
    for (size_t i = 0; i < addr.size(); ++i) {
      // Each filler byte lies between 1 and 251. For n = 100, k = 0 and i = 8 the sum is 13333,
      // its remainder is 30 and the byte is 31.
      addr[i] = static_cast<char>((n * 131u + k * 7919u + i * 29u + 1u) % 251u + 1u);
    }
    // Comes after the fill, which would otherwise overwrite it. With n in bytes 0 to 3 and k in
    // bytes 4 to 7, two different pairs can never give the same address.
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
    // The first failure ends the whole call, and stores already written for earlier clusters stay
    // on disk.
    if (!fs) return platform::error::Wrap("open " + fc.StoreDir, fs.error());
    // Held for the whole loop, so the records and the sequence state change together. It is
    // declared after fs and therefore released before the store goes away, on the error return
    // too.
    std::unique_lock lk((*fs)->mu);
    // Numbering continues from the store's last number. In a new store the records get 1 to n,
    // which the sample test relies on.
    uint64_t seq = (*fs)->state.LastSeq;
    auto now = std::chrono::system_clock::now().time_since_epoch();
    // One store time, in nanoseconds, serves all records of the cluster. It is separate from the
    // millisecond time inside each entry.
    int64_t ts = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    for (const auto& rec : records) {
      ++seq;
      auto body = std::span(reinterpret_cast<const uint8_t*>(rec.data()), rec.size());
      // seq is published as LastSeq only after the write succeeded, so a failed write returns
      // before that assignment.
      auto w = (*fs)->writeMsgRecord(seq, ts, "", {}, body);
      if (!w) return platform::error::Wrap("write " + fc.StoreDir, w.error());
      (*fs)->state.LastSeq = seq;
      // Zero means that no first number is set yet, so only the first record of an empty store
      // sets it.
      if ((*fs)->state.FirstSeq == 0) (*fs)->state.FirstSeq = seq;
    }
  }
  return {};
}

// Each entry takes the current t and moves it on by one, so no two entries share a time. The saved
// times must be read before the matching t++, as an expected time would otherwise be one too late.
SampleSet DemoSet() {
  SampleSet s;
  s.baseTime = 1700000000123;
  int64_t t = s.baseTime;
  // Four users spread over three clusters, so that conversations are replayed by different
  // clusters and some clusters hold entries that the filter passes over.
  const int64_t clusters[4] = {3, 7, 7, 12};
  for (int i = 0; i < 4; ++i) s.users[i] = Address(100 + i, clusters[i]);
  // These are references into s.users, not copies.
  const auto& [a, b, c, d] = s.users;
  // Profiles, contacts and groups live in this cluster's log, so their order is the log's.
  auto& home = s.root[3];

  const char* nicks[4] = {"alice", "bob", "carol", "dave"};
  const char* avatars[4] = {"10", "11", "12", "x"};
  for (int i = 0; i < 4; ++i) {
    std::string nick = nicks[i];
    s.profileAt[i] = t;
    home.push_back(
        LogRecord(700,
                  ProfilePayload(s.users[i], nick, avatars[i], "https://img.example/" + nick,
                                 "ed-" + nick, "cur-" + nick),
                  t++));
  }
  // alice's second upload names her by base58 text and updates her row.
  home.push_back(LogRecord(
      700, ProfilePayload(B58(a), "alice2", "42", "https://img.example/a2", "", ""), t++));

  // Single chats, each in the cluster of its smaller party and, as the overlay logs both sides,
  // also in the other party's cluster.
  auto chat = [&](const std::string& from, const std::string& to, const char* text) {
    // Built before the record, so that it keeps the time t that the record is about to use up.
    Chat ch{from, to, "\x01\x02\xab", text, 1, {}, t};
    std::string rec = LogRecord(706, UserMessagePayload(from, to, ch.curPuk, text, 1), t++);
    int64_t f = ClusterOf(from), r = ClusterOf(to);
    // Alice in 3 and bob in 7 give a copy in each log, while bob and carol, both in 7, give one.
    // Adding a cluster to the map here leaves the reference home valid, as std::map does not move
    // its elements.
    s.root[std::min(f, r)].push_back(rec);
    if (f != r) s.root[std::max(f, r)].push_back(rec);
    s.chats.push_back(std::move(ch));
  };
  chat(a, b, "hi bob");
  chat(b, a, "hi alice");
  chat(a, b, "lunch?");
  chat(c, d, "hey dave");
  chat(d, c, "hey");
  chat(b, c, "hello carol");
  chat(a, c, "hi carol");

  // alice adds bob and carol; the items are applied by version, not in list order.
  auto fa = Entry(B58(a), "", "ed-alice", "cur-alice");
  FriendItem ab{Entry(B58(b), "Bob", "ed-bob", "cur-bob"), fa, 1};
  FriendItem ac{Entry(B58(c), "Carol", "ed-carol", "cur-carol"), fa, 2};
  s.receiptAt[0] = t;
  home.push_back(LogRecord(7090, ReceiptPayload(a, {ac, ab}), t++));
  // bob's upload names him as the to entry, so the contact is alice: the first item adds her
  // with the from entry's remark, the second updates the row with the to entry's remark and
  // top flag.
  FriendItem ba1{Entry(B58(b), "me"), Entry(B58(a), "Alice", "ed-alice", "cur-alice"), 1};
  FriendItem ba2{Entry(B58(b), "mine"), Entry(B58(a), "Alice2"), 2};
  ba2.to.CIsTop = 1;
  s.receiptAt[1] = t;
  home.push_back(LogRecord(7090, ReceiptPayload(b, {ba2, ba1}), t++));
  // Saved friend data renames bob in alice's list, pins him and mutes him.
  FriendItem saved{Entry(B58(b), "Bobby"), fa};
  saved.to.CIsTop = 1;
  saved.to.CIsDisturb = 1;
  home.push_back(LogRecord(7004, SavedFriendsPayload({saved}), t++));
  // alice removes carol, which also clears their conversation.
  FriendItem gone{Entry(B58(c), ""), fa, 3, 0};
  home.push_back(LogRecord(7090, ReceiptPayload(a, {gone}), t++));

  // No cluster is asked for, so k stays 0. The group's entries go to the home log whatever cluster
  // its address falls in.
  s.group = Address(900);
  s.groupAt[0] = t;
  home.push_back(LogRecord(80114,
                           CreateGroupPayload(Info(s.group, "friends", "img://g", "welcome"),
                                              {{a, wp::Member_Status_OWNER, "A"},
                                               {b, wp::Member_Status_MASSES, "B"},
                                               {c, wp::Member_Status_MASSES, "C"}}),
                           t++));
  auto groupChat = [&](const std::string& from, const std::string& group, const char* text,
                       std::vector<std::string> at) {
    Chat ch{from, group, "\x05", text, 3, std::move(at), t};
    // Reads the mentions from ch, as at has been moved from. The record is made before ch itself
    // is moved into the list.
    home.push_back(
        LogRecord(8194, UserMessagePayload(from, group, ch.curPuk, text, 3, "", ch.atAddrs), t++));
    s.groupChats.push_back(std::move(ch));
  };
  groupChat(a, s.group, "hello group", {B58(b), B58(c)});
  groupChat(b, s.group, "hi all", {});

  auto rename = Change(s.group, 0);
  // The assignment yields the record inside rename, so the settings written through info and conf
  // below reach the message encoded at the end.
  auto& info = rename.GroupInfo.emplace() = Info(s.group, "best friends", "img://g2", "");
  auto& conf = info.GroupConfig.emplace();
  // Four different values, so two settings swapped on the way would show.
  conf.IsRename = 1;
  conf.IsAstrict = 2;
  conf.IsAllChat = 3;
  conf.MbrChat = 4;
  home.push_back(LogRecord(8113, Encode(rename), t++));

  // Members are named by raw address or by base58 text; both reach the same row.
  const auto masses = wp::Member_Status_MASSES;
  home.push_back(LogRecord(80223, MemberChangePayload(s.group, 0, {{d, masses, "D"}}), t++));
  home.push_back(LogRecord(80223, MemberChangePayload(s.group, 1, {{B58(c), masses, ""}}), t++));
  home.push_back(LogRecord(80223, MemberChangePayload(s.group, 7, {{b, masses, "Bee"}}), t++));
  home.push_back(
      LogRecord(80223, MemberChangePayload(s.group, 2, {{d, wp::Member_Status_ADMIN, ""}}), t++));

  s.dissolved = Address(901);
  s.groupAt[1] = t;
  home.push_back(LogRecord(
      80114,
      CreateGroupPayload(Info(s.dissolved, "short lived", "", ""),
                         {{a, wp::Member_Status_OWNER, "A"}, {d, wp::Member_Status_MASSES, "D"}}),
      t++));
  groupChat(d, s.dissolved, "bye", {});
  // This change carries only the group id and operation 0, with neither a member list nor group
  // info.
  home.push_back(LogRecord(80134, Encode(Change(s.dissolved, 0)), t++));
  return s;
}

}  // namespace tests::samples
