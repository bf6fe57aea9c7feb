#include "bench/replay/workload.h"

#include <chrono>

#include "morvela/improto/improto.h"
#include "morvela/synclog/handler.h"
#include "morvela/synclog/send_msg.h"
#include "morvela/tools/tools.h"

namespace bench::replay {

namespace samples = tests::samples;
namespace improto = morvela::improto;

namespace {

// Conversations and groups of each cluster; entries go round them in turn.
constexpr int kUsersPerCluster = 8;
constexpr int kGroupsPerCluster = 2;
constexpr int64_t kBaseTimeMs = 1'700'000'000'000;

// Pads with 'x' or cuts to exactly size bytes: size 5 leaves "messa". A negative size would become
// a huge length in the cast.
std::string Text(int cluster, int j, int size) {
  std::string s = "message " + std::to_string(cluster) + "/" + std::to_string(j) + " ";
  s.resize(static_cast<size_t>(size), 'x');
  return s;
}

}  // namespace

History MakeHistory(const Shape& shape) {
  History h(static_cast<size_t>(shape.clusters));
  for (int c = 1; c <= shape.clusters; ++c) {
    // Cluster 1 numbers its users 100 to 107 and its groups 150 and 151, and cluster 2 starts at
    // 200; more than 50 of either kind would run into the next range.
    uint32_t base = static_cast<uint32_t>(c) * 100;
    std::vector<std::string> users, groups;
    for (int u = 0; u < kUsersPerCluster; ++u) {
      users.push_back(samples::Address(base + static_cast<uint32_t>(u), c));
    }
    for (int g = 0; g < kGroupsPerCluster; ++g) {
      groups.push_back(samples::Address(base + 50 + static_cast<uint32_t>(g)));
    }
    auto& out = h[static_cast<size_t>(c - 1)];
    out.reserve(static_cast<size_t>(shape.perCluster));
    for (int j = 0; j < shape.perCluster; ++j) {
      Message m;
      // With groupEvery 4, entries 3, 7 and 11 go to groups; with 1, all do. Zero is ruled out
      // first because a remainder by zero is undefined.
      m.group = shape.groupEvery > 0 && j % shape.groupEvery == shape.groupEvery - 1;
      size_t u = static_cast<size_t>(j) % kUsersPerCluster;
      m.from = users[u];
      if (m.group) {
        m.to = groups[static_cast<size_t>(j) % kGroupsPerCluster];
        m.msgType = 3;
      } else {
        // Both directions of each pair of neighbours.
        m.to = users[(u + 1) % kUsersPerCluster];
        // The direction flips with each round of users: entry 0 goes from user 0 to user 1, entry
        // 8 from user 1 to user 0.
        if ((j / kUsersPerCluster) % 2 == 1) std::swap(m.from, m.to);
        m.msgType = 1;
      }
      m.curPuk = std::string(33, static_cast<char>(u + 1));
      m.content = Text(c, j, shape.contentBytes);
      // With 1000 entries per cluster, cluster 1 takes offsets 1000 to 1999 and cluster 2 takes
      // 2000 to 2999, so no two messages share a time.
      m.timeMs = kBaseTimeMs + int64_t{c} * shape.perCluster + j;
      out.push_back(std::move(m));
    }
  }
  return h;
}

samples::Root ToRoot(const History& history) {
  samples::Root root;
  for (size_t i = 0; i < history.size(); ++i) {
    auto& records = root[static_cast<int64_t>(i + 1)];
    for (const Message& m : history[i]) {
      uint64_t id = m.group ? morvela::synclog::MSGID_IMNEW_send_group_msg_v3
                            : morvela::synclog::MSGID_imnew_send_msg;
      records.push_back(samples::LogRecord(
          id, samples::UserMessagePayload(m.from, m.to, m.curPuk, m.content, m.msgType), m.timeMs));
    }
  }
  return root;
}

platform::error::Result<Doc> ToDoc(const Message& m) {
  Doc d;
  d.group = m.group;
  std::string from = samples::B58(m.from), to = samples::B58(m.to);
  platform::error::Result<std::string> content;
  if (m.group) {
    improto::GroupChatReq req;
    req.set_groupaddr(to);
    req.set_messagetype(improto::MESSAGE_TYPE_GROUP);
    req.set_content(m.content);
    content = improto::Marshal(req);
    d.key = to;
  } else {
    improto::SingleChatReq req;
    req.set_receiveraddr(to);
    req.set_senderpuk(morvela::tools::LowerHex(m.curPuk));
    req.set_messagetype(improto::MESSAGE_TYPE_NORMAL);
    req.set_content(m.content);
    content = improto::Marshal(req);
    // A single chat is keyed by both addresses, a group chat by the group's address alone.
    d.key = morvela::synclog::GetCombinedKey(from, to);
    d.single.ToAddr = to;
  }
  if (!content) return platform::error::Fail(content.error());
  // The fields both kinds of document share.
  auto fill = [&](auto& doc) {
    doc.MsgKey = d.key;
    doc.FromAddr = from;
    doc.Content.assign(content->begin(), content->end());
    doc.MsgType = static_cast<int8_t>(static_cast<uint8_t>(m.msgType & 0xff));
    doc.IsOld = 1;
    doc.CreateAt = doc.UpdateAt = morvela::mongo::Time(std::chrono::milliseconds(m.timeMs));
  };
  // The document of the other kind keeps its defaults.
  if (m.group) {
    fill(d.groupMsg);
  } else {
    fill(d.single);
  }
  return d;
}

}  // namespace bench::replay
