// The sample root reads back, in a fresh opening, as the replay sees it.

#include "tests/samples/samples.h"

#include <gtest/gtest.h>

#include <set>

#include "morvela/synclog/file_log_store.h"
#include "morvela/synclog/payload.h"
#include "platform/testenv/testenv.h"
#include "record/runtime/record.h"
#include "wuzoim/bean/parse.h"
#include "wuzoim/protos/task_info.rec.h"

namespace tests::samples {
namespace {

using namespace morvela::synclog;

TEST(SampleRoot, ReopensAndDecodesAsTheReplayReadsIt) {
  std::string dir = platform::testenv::TempDir("samples");
  SampleSet set = DemoSet();
  ASSERT_FALSE(WriteRoot(dir, set.root));

  std::set<uint64_t> ids;
  auto open = FileLogStoreOpener();
  for (const auto& [cluster, records] : set.root) {
    auto store = open(dir + "/db-" + std::to_string(cluster));
    ASSERT_TRUE(store.has_value()) << store.error().Text();
    ASSERT_EQ((*store)->LastSeq(), records.size()) << cluster;
    StoreMsg sm;
    for (uint64_t seq = 1; seq <= records.size(); ++seq) {
      ASSERT_FALSE((*store)->LoadMsg(seq, sm)) << cluster << "/" << seq;
      ASSERT_EQ(sm.Msg, records[seq - 1]);
      wuzoim::protos::Log entry;
      ASSERT_FALSE(record::runtime::Unmarshal(sm.Msg, entry));
      ids.insert(entry.MsgID);
      EXPECT_GE(entry.AppendedAt, set.baseTime);
      auto data = EntryPayload(entry.GetData());
      ASSERT_TRUE(data.has_value());
      if (entry.MsgID == 706) {
        // A single chat lies in both parties' clusters, and the smaller one replays it.
        auto p = wuzoim::bean::ParseUserMessage(
            std::span(reinterpret_cast<const uint8_t*>(data->data()), data->size()));
        ASSERT_TRUE(p.has_value());
        int64_t f = ClusterOf(p->From), t = ClusterOf(p->To);
        EXPECT_TRUE(cluster == f || cluster == t) << cluster;
      }
    }
  }
  EXPECT_EQ(ids, (std::set<uint64_t>{700, 706, 7004, 7090, 80114, 8113, 80223, 8194}));
}

}  // namespace
}  // namespace tests::samples
