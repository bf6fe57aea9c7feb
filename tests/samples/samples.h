#pragma once

// Sample cluster log roots for the demo, the end-to-end test and the replay benchmark: log
// entries of every replayed message id, written into "db-<n>" stores with the store's own writer.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

namespace tests::samples {

// Protobuf wire encoding of the few fields the samples set.
std::string VarintField(int field, uint64_t v);
std::string BytesField(int field, std::string_view v);

// A stored log record: Log{MsgID, Data = JSON of an overlay message whose body content is a
// business envelope carrying payload, AppendedAt}.
std::string LogRecord(uint64_t msgId, std::string_view payload, int64_t appendedAtMs);

// Payloads of the replayed message ids.
struct Profile {
  std::string nic, pfpId, pfpUrl, pubKey, pubCurve;
};
std::string UserInfoPayload(std::string_view addr, const Profile& p);  // 700
// 706 and 8194: a user message from -> to; atAddrs become the mention list.
std::string UserMessagePayload(std::string_view from, std::string_view to, std::string_view curPuk,
                               std::string_view content, int64_t msgType, std::string_view cmd = "",
                               const std::vector<std::string>& atAddrs = {});
// A friend entry: the contact's base58 text and its remark.
struct Friend {
  std::string addr, remark, pubKey, pubCurve;
  int32_t state = 0, blackState = 0, isGroup = 0, isTop = 0, isDisturb = 0;
};
// 7090: user uploads friend items (to = the contact, from = the user), one per tagVersion.
struct FriendItem {
  Friend to, from;
  int64_t opType = 1;
  int64_t tagVersion = 0;
};
std::string ReceiptPayload(std::string_view userAddr, const std::vector<FriendItem>& items);
// 7004: saved friend data (type "2").
std::string SavedFriendsPayload(const std::vector<FriendItem>& items);
struct Member {
  std::string addr;  // raw address bytes
  int32_t status = 2;
  std::string nick;
};
struct Group {
  std::string addr;  // raw address bytes
  std::string name, img, announcement;
  int32_t isRename = 0, isAstrict = 0, isAllChat = 0, mbrChat = 0;
};
std::string CreateGroupPayload(const Group& g, const std::vector<Member>& members);  // 80114
std::string UpdateGroupPayload(const Group& g);                                      // 8113
// 80223: a member change of kind op.
std::string MemberChangePayload(const Group& g, int32_t op, const std::vector<Member>& members);

// A deterministic 32-byte address; with cluster > 0, the first one whose base58 text falls in
// that cluster.
std::string Address(uint32_t n, int64_t cluster = 0);
std::string B58(std::string_view addr);
int64_t ClusterOf(std::string_view addr);

// Stored records per cluster, in order.
using Root = std::map<int64_t, std::vector<std::string>>;

// Writes each cluster's records into "<dir>/db-<cluster>" through the store's writer.
platform::error::Error WriteRoot(const std::string& dir, const Root& root);

// The demo's sample set: four users with profiles, their contacts, single chats placed in the
// cluster that replays them, a group with members, its messages and changes.
struct SampleSet {
  Root root;
  std::string users[4];
  std::string group;
  int64_t baseTime = 0;
};
SampleSet DemoSet();

}  // namespace tests::samples
