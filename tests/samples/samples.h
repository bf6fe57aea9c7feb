#pragma once

// Sample cluster log roots for the demo, the end-to-end test and the replay benchmark: log
// entries of every replayed message id, built with the IM record classes and written into
// "db-<n>" stores with the store's own writer.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

namespace tests::samples {

// A stored log record: Log{MsgID, Data = JSON of an overlay message whose body content is a
// business envelope carrying payload, AppendedAt}.
std::string LogRecord(uint64_t msgId, std::string_view payload, int64_t appendedAtMs);

// The payload of 706 and 8194: a user message from -> to; atAddrs become the mention list.
std::string UserMessagePayload(std::string_view from, std::string_view to, std::string_view curPuk,
                               std::string_view content, int64_t msgType, std::string_view cmd = "",
                               const std::vector<std::string>& atAddrs = {});

// A deterministic 32-byte address; with cluster > 0, the first one whose base58 text falls in
// that cluster.
std::string Address(uint32_t n, int64_t cluster = 0);
std::string B58(std::string_view addr);
int64_t ClusterOf(std::string_view addr);

// Stored records per cluster, in order.
using Root = std::map<int64_t, std::vector<std::string>>;

// Writes each cluster's records into "<dir>/db-<cluster>" through the store's writer.
platform::error::Error WriteRoot(const std::string& dir, const Root& root);

// A chat message of the sample set, with the time of its log entry.
struct Chat {
  std::string from, to;  // raw addresses; `to` is the group for a group message
  std::string curPuk, content;
  int64_t msgType = 0;
  std::vector<std::string> atAddrs;  // base58 texts
  int64_t at = 0;
};

// The demo's sample set. Users alice, bob, carol and dave (clusters 3, 7, 7, 12) upload their
// profiles (alice twice, the second time naming herself by base58 text; dave's avatar id is not
// a number). Seven single chats go both ways between alice and bob, carol and dave, bob and
// carol, and one from alice to carol. alice adds bob and carol and bob adds alice (items out of
// version order, bob's naming him as the to entry); saved friend data renames, pins and mutes
// bob in alice's list; alice removes carol, which clears their conversation. alice creates
// `group` with bob and carol; two group messages; a rename with new settings; dave joins, carol
// leaves (named by base58 text), bob renames himself, dave becomes admin. alice also creates
// `dissolved` with dave; one message; then it is dissolved.
struct SampleSet {
  Root root;
  std::string users[4];
  std::string group, dissolved;
  int64_t baseTime = 0;
  int64_t profileAt[4] = {};     // each user's first profile upload
  int64_t receiptAt[2] = {};     // the friend uploads of alice and bob
  int64_t groupAt[2] = {};       // the creation of group and of dissolved
  std::vector<Chat> chats;       // single chats, in the order they are replayed
  std::vector<Chat> groupChats;  // group messages, in log order
};
SampleSet DemoSet();

}  // namespace tests::samples
