// The sample root reads back, in a fresh opening, as the replay sees it.

#include "tests/samples/samples.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "morvela/synclog/file_log_store.h"
#include "platform/testenv/testenv.h"
#include "quellnet/message_center/message.h"
#include "wuzoim/protos/data.rec.h"
#include "wuzoim/protos/task_info.rec.h"
#include "wuzoim/protos/usermessage.rec.h"

namespace tests::samples {
namespace {

namespace wp = wuzoim::protos;

TEST(SampleRoot, ReopensAndDecodesAsTheReplayReadsIt) {
  std::string dir = platform::testenv::TempDir("samples");
  SampleSet set = DemoSet();
  // An error converts to true, so ASSERT_FALSE means success here and in the decoding checks
  // below.
  ASSERT_FALSE(WriteRoot(dir, set.root));

  std::set<uint64_t> ids;
  size_t replayedChats = 0;
  auto open = morvela::synclog::FileLogStoreOpener();
  for (const auto& [cluster, records] : set.root) {
    auto store = open(dir + "/db-" + std::to_string(cluster));
    ASSERT_TRUE(store.has_value()) << store.error().Text();
    // Holds because the directory is new: numbering starts at 1 and each record takes one number.
    ASSERT_EQ((*store)->LastSeq(), records.size()) << cluster;
    morvela::synclog::StoreMsg sm;
    for (uint64_t seq = 1; seq <= records.size(); ++seq) {
      ASSERT_FALSE((*store)->LoadMsg(seq, sm)) << cluster << "/" << seq;
      // Comparing whole records also proves the order, as sequence number n must return list
      // element n - 1.
      ASSERT_EQ(sm.Msg, records[seq - 1]);
      wp::Log entry;
      ASSERT_FALSE(record::runtime::Unmarshal(sm.Msg, entry));
      ids.insert(entry.MsgID);
      EXPECT_GE(entry.AppendedAt, set.baseTime);
      auto msg = quellnet::message_center::DecodeMessageJSON(entry.GetData());
      ASSERT_TRUE(msg.has_value()) << msg.error().Text();
      // Checks the pointer, the body and the content in turn, since the next lines dereference all
      // three.
      ASSERT_TRUE(*msg && (*msg)->Body && (*msg)->Body->Content);
      wp::GlobalBusinessReq envelope;
      ASSERT_FALSE(record::runtime::Unmarshal(*(*msg)->Body->Content, envelope));
      EXPECT_EQ(envelope.MsgId, entry.MsgID);
      if (entry.MsgID == 706) {
        // A single chat lies in both parties' clusters, and the smaller one replays it.
        wp::UserMessage um;
        ASSERT_FALSE(record::runtime::Unmarshal(envelope.GetData(), um));
        int64_t f = ClusterOf(um.GetFrom()), t = ClusterOf(um.GetTo());
        EXPECT_TRUE(cluster == f || cluster == t) << cluster;
        // Counts a chat only in its smaller cluster. The seven chats are stored as 13 copies, as
        // only bob and carol share a cluster, yet the count is 7.
        if (cluster == std::min(f, t)) ++replayedChats;
      }
    }
  }
  // The sets must match exactly, so a message id added to DemoSet has to be added here too.
  EXPECT_EQ(ids, (std::set<uint64_t>{700, 706, 7004, 7090, 80114, 8113, 80223, 80134, 8194}));
  EXPECT_EQ(replayedChats, set.chats.size());
}

}  // namespace
}  // namespace tests::samples
