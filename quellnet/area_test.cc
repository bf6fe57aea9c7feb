// The area's multicast entry point and its password.

#include "quellnet/area.h"

#include <gtest/gtest.h>

#include "platform/leveldb/store.h"
#include "platform/testenv/testenv.h"
#include "quellnet/engine/engine.h"
#include "quellnet/message_center/message_center.h"
#include "quellnet/nodeStore/node_manager.h"
#include "utils/fake_clock.h"
#include "utils/leveldb.h"

namespace quellnet {
namespace {

// Runs the call twice: with no centre set it must return an error, then with a real centre over a
// LevelDB store it must succeed without peers and leave its message behind.
TEST(Area, SendMulticastMsgIsTheCentres) {
  EXPECT_EQ(version, 1);
  utils::FakeClock clock;  // outlives the area's centre
  Area area;
  EXPECT_TRUE(area.SendMulticastMsg(1, "x"));  // nothing to send through

  area.AreaName = std::string(32, 'A');
  auto self = std::make_shared<nodeStore::Node>();
  self->IdInfo.Id = std::string(32, '\x01');
  area.NodeManager = std::make_shared<nodeStore::NodeManager>(self, area.AreaName);
  // Must be set before the centre is built, which is given a reference to the engine.
  area.SessionEngine = std::make_shared<engine::Engine>("engine");
  const std::string path = platform::testenv::TempDir("area") + "/db";
  auto db = std::make_shared<utils::LevelDB>(path);
  message_center::MessageCenter::Options o;
  o.clock = &clock;
  area.MessageCenter = std::make_shared<message_center::MessageCenter>(
      area.NodeManager, *area.SessionEngine, db, area.AreaName, o);

  // No peer is reachable: still no error, and the message is in the cache.
  ASSERT_FALSE(area.SendMulticastMsg(10201, "content"));
  auto store = db->Store();
  ASSERT_TRUE(store);
  int records = 0;
  auto it = (*store)->NewIterator();
  // Counts every key in the store, so building the centre and sending together must have written
  // exactly one record.
  for (it->SeekToFirst(); it->Valid(); it->Next()) records++;
  EXPECT_EQ(records, 1);
}

TEST(Area, PasswordStaysInMemory) {
  Area area;
  EXPECT_TRUE(area.Pwd.Empty());
  area.Pwd = Password("secret");
  EXPECT_EQ(area.Pwd.Reveal(), "secret");
  Password moved(std::move(area.Pwd));
  // A moved-from std::string has unspecified contents; this holds because the move constructor
  // ends by clearing its source.
  EXPECT_TRUE(area.Pwd.Empty());
  EXPECT_EQ(moved.Reveal(), "secret");
  // Giving the class a copy constructor would break the build here.
  static_assert(!std::is_copy_constructible_v<Password>);
}

}  // namespace
}  // namespace quellnet
