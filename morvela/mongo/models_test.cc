/*
 * Runs the single-chat and group-chat message models against the MongoDB server named by the test
 * environment. Tests work in randomly named collections, so they do not meet each other's
 * documents. Most reach the server through a collection subclass that records finds and deletes,
 * so a test can check the requests a model made as well as the result it returned. Where a test
 * needs the stored document itself, it calls the base class directly and looks at the raw BSON.
 * Log output is checked by replacing the process-wide default logger for the length of a scope.
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>

#include "morvela/mongo/basic_model.h"
#include "morvela/mongo/errors.h"
#include "morvela/mongo/group_msg_model.h"
#include "morvela/mongo/single_msg_model.h"
#include "platform/testenv/testenv.h"

namespace morvela::mongo {
namespace {

using namespace std::chrono_literals;
using platform::mongo::Bson;
using platform::mongo::Collection;
using platform::mongo::ObjectId;

// Records the finds and deletes a model makes, then passes them on to the server.
class WatchedCollection : public Collection {
 public:
  using Collection::Collection;

  platform::error::Result<std::vector<Bson>> Find(const bson_t* filter,
                                                  const platform::mongo::FindOptions& o) override {
    auto r = Collection::Find(filter, o);
    // Only finds that succeed are recorded, so findSizes lists the batch sizes in call order.
    if (r) findSizes.push_back(static_cast<int>(r->size()));
    return r;
  }
  platform::error::Result<Bson> FindOne(const bson_t* filter) override {
    // Counted before the request, so a failed one shows too, and a count of zero proves that the
    // model never asked.
    ++findOnes;
    return Collection::FindOne(filter);
  }
  platform::error::Result<int64_t> DeleteOne(const bson_t* filter) override {
    ++deleteOnes;
    return Collection::DeleteOne(filter);
  }
  platform::error::Result<int64_t> DeleteMany(const bson_t* filter) override {
    // Returns before the server is reached: the documents stay where they are and deleteCounts
    // gets no entry.
    if (failDeletes) return platform::error::Fail("server went away");
    auto r = Collection::DeleteMany(filter);
    if (r) deleteCounts.push_back(*r);
    return r;
  }

  std::vector<int> findSizes;
  std::vector<int64_t> deleteCounts;
  int findOnes = 0;
  int deleteOnes = 0;
  bool failDeletes = false;
};

std::string URI() { return platform::testenv::Get("MORVELA_MONGO_URI"); }

// A fresh collection (with the models' index) watched by the test.
std::shared_ptr<WatchedCollection> FreshCollection() {
  std::string name = "m_" + ObjectId::New().Hex();
  // This call is made for the index it sets up. Its handle is dropped, and the same collection is
  // opened again below as the recording subclass.
  EXPECT_TRUE(OpenMsgCollection(URI(), "Message", name).has_value());
  return std::make_shared<WatchedCollection>(*platform::mongo::Client::ForURI(URI()), "Message",
                                             name);
}

// Leaves ID and both times unset, so a test that needs them fixed has to set them itself.
SingleMsg Msg(const std::string& key, int64_t id) {
  return SingleMsg{.MsgKey = key,
                   .MsgID = id,
                   .FromAddr = "a",
                   .ToAddr = "b",
                   .Content = {1},
                   .MsgType = 1,
                   .IsOld = 1};
}

// Captures what the models log through the default logger.
class LogCapture {
 public:
  LogCapture() : old_(spdlog::default_logger()) {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    // Level and text only, with no time stamp, so that tests can compare whole lines.
    sink->set_pattern("%l %v");
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("capture", sink));
  }
  // The destructor body runs before out_ is destroyed, so the default logger has stopped writing
  // to that stream by the time it goes away.
  ~LogCapture() { spdlog::set_default_logger(old_); }
  std::string Text() const { return out_.str(); }

 private:
  std::shared_ptr<spdlog::logger> old_;
  std::ostringstream out_;
};

TEST(SingleMsgModelTest, BuildsFromURIWithIndex) {
  auto model = NewSingleMsgModel(URI(), "Message", "m_" + ObjectId::New().Hex());
  ASSERT_TRUE(model.has_value()) << model.error().Text();
  SingleMsg m = Msg("k", 1);
  EXPECT_TRUE((*model)->Insert(m).ok());
  // The short selection timeout makes the unreachable server fail after 200 ms instead of the
  // driver's much longer default wait.
  EXPECT_FALSE(
      NewSingleMsgModel("mongodb://127.0.0.1:1/?serverSelectionTimeoutMS=200", "Message", "x")
          .has_value());
}

TEST(SingleMsgModelTest, InsertFindUpdateDelete) {
  auto coll = FreshCollection();
  auto model = NewSingleMsgModel(coll);

  SingleMsg fresh = Msg("a_b", 1);
  ASSERT_TRUE(model->Insert(fresh).ok());
  ASSERT_TRUE(fresh.ID.has_value());

  ObjectId given = ObjectId::New();
  SingleMsg m = Msg("a_b", 2);
  m.ID = given;
  // The 123 ms part matters: the equality check after FindOne would fail if times were cut to
  // whole seconds.
  m.CreateAt = m.UpdateAt = Time(1700000000123ms);
  ASSERT_TRUE(model->Insert(m).ok());
  EXPECT_EQ(m.ID, given);
  // The id is now taken, so the second insert breaks the unique _id index and the server's message
  // must come through.
  platform::error::Error dup = model->Insert(m);
  EXPECT_TRUE(platform::error::Contains(dup, "duplicate key")) << dup.Text();

  auto found = model->FindOne(given.Hex());
  ASSERT_TRUE(found.has_value()) << found.error().Text();
  EXPECT_EQ(*found, m);

  m.State = 2;
  auto upd = model->Update(m);
  ASSERT_TRUE(upd.has_value()) << upd.error().Text();
  EXPECT_EQ(upd->matchedCount, 1);
  // Update writes the new time into the caller's object as well; the stored date is compared with
  // it below.
  EXPECT_GT(*m.UpdateAt, Time(1700000000123ms));
  // Read back field by field: the test server does not keep binary values written by $set.
  bson_oid_t oid = given.ToOid();
  Bson byId(BCON_NEW("_id", BCON_OID(&oid)));
  // The qualified name skips the counting override and returns raw BSON rather than a SingleMsg.
  auto raw = coll->Collection::FindOne(byId.get());
  ASSERT_TRUE(raw.has_value());
  bson_iter_t it;
  ASSERT_TRUE(bson_iter_init_find(&it, raw->get(), "state"));
  EXPECT_EQ(bson_iter_as_int64(&it), 2);
  ASSERT_TRUE(bson_iter_init_find(&it, raw->get(), "updateAt"));
  EXPECT_EQ(bson_iter_date_time(&it), m.UpdateAt->time_since_epoch().count());
  ASSERT_TRUE(bson_iter_init_find(&it, raw->get(), "createAt"));
  // CreateAt keeps the value given at insert: an update moves only UpdateAt.
  EXPECT_EQ(bson_iter_date_time(&it), 1700000000123);

  // The fallback of -1 keeps an error from passing as a count. Deleting the same id again is no
  // error, it just counts 0.
  EXPECT_EQ(model->Delete(given.Hex()).value_or(-1), 1);
  EXPECT_EQ(model->Delete(given.Hex()).value_or(-1), 0);
  auto gone = model->FindOne(given.Hex());
  ASSERT_FALSE(gone.has_value());
  // The model's error and the collection's own must compare equal, so callers may test for either
  // one.
  EXPECT_EQ(gone.error(), ErrNotFound);
  EXPECT_EQ(gone.error(), platform::mongo::ErrNoDocuments);
}

TEST(SingleMsgModelTest, MalformedIdsNeverReachTheServer) {
  auto coll = FreshCollection();
  auto model = NewSingleMsgModel(coll);
  // Three ways to be malformed: wrong characters, 23 hexadecimal digits (one short of 24), and
  // nothing at all.
  for (const char* id : {"not hex at all", "0123456789abcdef0123456", ""}) {
    auto f = model->FindOne(id);
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error(), ErrInvalidObjectId);
    auto d = model->Delete(id);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error(), ErrInvalidObjectId);
  }
  EXPECT_EQ(ErrInvalidObjectId.Text(), "invalid objectId");
  // Zero requests show that the id is checked before the collection is used, not refused by the
  // server.
  EXPECT_EQ(coll->findOnes, 0);
  EXPECT_EQ(coll->deleteOnes, 0);
}

TEST(SingleMsgModelTest, ClearMsgByKeyDeletesTwoAtATime) {
  auto coll = FreshCollection();
  auto model = NewSingleMsgModel(coll);
  // Five documents give batches of 2, 2 and 1, and then an empty find that ends the loop: four
  // finds but three deletes.
  for (int i = 1; i <= 5; ++i) {
    SingleMsg m = Msg("a_b", i);
    ASSERT_TRUE(model->Insert(m).ok());
  }
  // Another conversation in the same collection, which the clear must leave alone.
  SingleMsg other = Msg("a_c", 1);
  ASSERT_TRUE(model->Insert(other).ok());

  LogCapture log;
  auto r = model->ClearMsgByKey("a_b");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // The result stays 0 although five documents went; the real numbers are in deleteCounts.
  EXPECT_EQ(*r, 0);
  EXPECT_EQ(coll->findSizes, (std::vector<int>{2, 2, 1, 0}));
  EXPECT_EQ(coll->deleteCounts, (std::vector<int64_t>{2, 2, 1}));
  EXPECT_EQ(log.Text(), "error ClearMsgByKey msg_key: a_b\n");
  EXPECT_TRUE(model->FindOne(other.ID->Hex()).has_value());

  coll->findSizes.clear();
  // Clearing an empty conversation succeeds after a single find and sends no delete.
  EXPECT_EQ(model->ClearMsgByKey("a_b").value_or(-1), 0);
  EXPECT_EQ(coll->findSizes, std::vector<int>{0});
}

TEST(SingleMsgModelTest, ClearMsgByKeyReportsAFailedDelete) {
  auto coll = FreshCollection();
  auto model = NewSingleMsgModel(coll);
  SingleMsg m = Msg("a_b", 1);
  ASSERT_TRUE(model->Insert(m).ok());
  // Set after the insert, so the document is there to be found and only the delete fails.
  coll->failDeletes = true;

  LogCapture log;
  auto r = model->ClearMsgByKey("a_b");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "server went away");
  // Three lines in order: the failing step inside the loop, the line written after every loop, and
  // the final one that carries the returned error.
  EXPECT_EQ(log.Text(),
            "error ClearMsgByKey msg_key: a_b, DeleteMany err: server went away\n"
            "error ClearMsgByKey msg_key: a_b\n"
            "error ClearMsgByKey msg_key: a_b, err: server went away\n");
  // One find only: the loop gives up at the failed delete instead of fetching the same batch
  // again.
  EXPECT_EQ(coll->findSizes, std::vector<int>{1});
}

TEST(GroupMsgModelTest, KeepsTimesAndDeletesOneGroup) {
  auto coll = FreshCollection();
  auto model = NewGroupMsgModel(coll);
  GroupMsg stamped{.MsgKey = "g1",
                   .MsgID = 1,
                   .Content = {1},
                   .MsgType = 3,
                   .IsOld = 1,
                   .UpdateAt = Time(1700000000789ms),
                   .CreateAt = Time(1700000000789ms)};
  GroupMsg bare{.MsgKey = "g1", .MsgID = 2};
  GroupMsg otherGroup{.MsgKey = "g2", .MsgID = 1};
  // Inserting through pointers lets the model write the new ids into these three variables, and
  // the lookups below need them.
  for (GroupMsg* m : {&stamped, &bare, &otherGroup}) ASSERT_TRUE(model->Insert(*m).ok());

  auto found = model->FindOne(stamped.ID->Hex());
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->CreateAt, Time(1700000000789ms));
  EXPECT_EQ(*found, stamped);

  // A document without times is stored without the fields, not with zero dates.
  bson_oid_t oid = bare.ID->ToOid();
  Bson byId(BCON_NEW("_id", BCON_OID(&oid)));
  auto raw = coll->Collection::FindOne(byId.get());
  ASSERT_TRUE(raw.has_value());
  bson_iter_t it;
  EXPECT_FALSE(bson_iter_init_find(&it, raw->get(), "createAt"));
  EXPECT_FALSE(bson_iter_init_find(&it, raw->get(), "updateAt"));

  ASSERT_TRUE(model->DeleteGroupMsg("g1").ok());
  EXPECT_FALSE(model->FindOne(stamped.ID->Hex()).has_value());
  EXPECT_FALSE(model->FindOne(bare.ID->Hex()).has_value());
  // otherGroup shares MsgID 1 with a deleted message, so its survival shows that the group key
  // decides, not the message id.
  EXPECT_TRUE(model->FindOne(otherGroup.ID->Hex()).has_value());
}

}  // namespace
}  // namespace morvela::mongo
