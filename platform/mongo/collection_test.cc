/*
 * Runs the collection operations against a live MongoDB server whose URI comes from the test
 * environment, and checks the text form of object ids, which needs no server. Each server test
 * writes to a newly named collection, so exact counts can be expected. Documents and filters are
 * built with BCON and owned by Bson values, which free them.
 */
#include "platform/mongo/collection.h"

#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include "platform/testenv/testenv.h"

namespace platform::mongo {
namespace {

// A collection of its own for each test, so that runs and tests do not see each other's data.
std::unique_ptr<Collection> FreshCollection() {
  auto client = Client::ForURI(testenv::Get("MORVELA_MONGO_URI"));
  EXPECT_TRUE(client.has_value());
  // The fresh object id makes the name unique; nothing here drops the collection afterwards.
  return std::make_unique<Collection>(*client, "PlatformMongoTest", "c_" + ObjectId::New().Hex());
}

int64_t IntField(const bson_t* doc, const char* key) {
  // Reads the number whatever its stored integer width.
  bson_iter_t it;
  EXPECT_TRUE(bson_iter_init_find(&it, doc, key)) << key;
  return bson_iter_as_int64(&it);
}

Bson Doc(const char* key, int64_t n) {
  return Bson(BCON_NEW("k", BCON_UTF8(key), "n", BCON_INT64(n)));
}

TEST(CollectionTest, InsertFindUpdateDelete) {
  auto coll = FreshCollection();
  // The temporary document lives until the insert has returned.
  for (int64_t n : {1, 2, 3}) ASSERT_TRUE(coll->InsertOne(Doc("a", n).get()).ok());
  ASSERT_TRUE(coll->InsertOne(Doc("b", 9).get()).ok());

  Bson byA(BCON_NEW("k", BCON_UTF8("a")));
  // Three documents match, so a result of two shows that the limit was applied.
  auto two = coll->Find(byA.get(), {.limit = 2});
  ASSERT_TRUE(two.has_value()) << two.error().Text();
  EXPECT_EQ(two->size(), 2u);
  auto all = coll->Find(byA.get());
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 3u);

  Bson none(BCON_NEW("k", BCON_UTF8("zzz")));
  auto missing = coll->FindOne(none.get());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), ErrNoDocuments);

  // Only the second "a" document has n = 2, so both counts must be 1.
  Bson byN(BCON_NEW("n", BCON_INT64(2)));
  Bson set(BCON_NEW("$set", "{", "n", BCON_INT64(20), "}"));
  auto upd = coll->UpdateOne(byN.get(), set.get());
  ASSERT_TRUE(upd.has_value()) << upd.error().Text();
  EXPECT_EQ(upd->matchedCount, 1);
  EXPECT_EQ(upd->modifiedCount, 1);
  Bson byN20(BCON_NEW("n", BCON_INT64(20)));
  auto found = coll->FindOne(byN20.get());
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(IntField(found->get(), "n"), 20);

  // Three "a" documents remain, the updated one included: one goes here and DeleteMany takes the
  // other two.
  auto one = coll->DeleteOne(byA.get());
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(*one, 1);
  auto many = coll->DeleteMany(byA.get());
  ASSERT_TRUE(many.has_value());
  EXPECT_EQ(*many, 2);
  EXPECT_TRUE(coll->Find(byA.get())->empty());
  // An empty filter matches every document.
  EXPECT_EQ(coll->Find(Bson(bson_new()).get())->size(), 1u);  // "b" is untouched
}

TEST(CollectionTest, DuplicateIdIsRejected) {
  auto coll = FreshCollection();
  // A named variable, because BCON_OID takes its address.
  bson_oid_t oid = ObjectId::New().ToOid();
  Bson doc(BCON_NEW("_id", BCON_OID(&oid), "n", BCON_INT32(1)));
  ASSERT_TRUE(coll->InsertOne(doc.get()).ok());
  error::Error dup = coll->InsertOne(doc.get());
  ASSERT_FALSE(dup.ok());
  // The server's wording reaches the caller because ErrorFrom keeps the driver's message as it is.
  EXPECT_TRUE(error::Contains(dup, "duplicate key")) << dup.Text();
}

TEST(CollectionTest, CreateIndexUsesDefaultNameAndIsRepeatable) {
  auto coll = FreshCollection();
  Bson keys(BCON_NEW("msg_key", BCON_INT32(1), "msg_id", BCON_INT32(1)));
  ASSERT_TRUE(coll->CreateIndex(keys.get()).ok());
  // The same keys give the same index name, so the repeated command asks for an index that is
  // already there.
  EXPECT_TRUE(coll->CreateIndex(keys.get()).ok());

  auto client = Client::ForURI(testenv::Get("MORVELA_MONGO_URI"));
  // Collection has no call that lists indexes, so the test borrows a driver client and asks
  // directly.
  PooledClient c((*client)->pool());
  mongoc_collection_t* raw =
      mongoc_client_get_collection(c.get(), coll->db().c_str(), coll->name().c_str());
  mongoc_cursor_t* cursor = mongoc_collection_find_indexes_with_opts(raw, nullptr);
  std::vector<std::string> names;
  const bson_t* idx;
  while (mongoc_cursor_next(cursor, &idx)) {
    bson_iter_t it;
    if (bson_iter_init_find(&it, idx, "name")) names.emplace_back(bson_iter_utf8(&it, nullptr));
  }
  mongoc_cursor_destroy(cursor);
  mongoc_collection_destroy(raw);
  // The listing also holds the server's own index on _id, so the name is counted rather than the
  // list size. Exactly one shows both the default name and that the second call added nothing.
  EXPECT_EQ(std::count(names.begin(), names.end(), "msg_key_1_msg_id_1"), 1);
}

TEST(ObjectIdTest, HexForms) {
  ObjectId id = ObjectId::New();
  auto back = ObjectId::FromHex(id.Hex());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, id);
  // 24 digits with both letter cases mixed.
  EXPECT_TRUE(ObjectId::FromHex("0123456789abcdefABCDEF01").has_value());
  // Among these are 23 and 25 digits, one short and one over, and 24 characters ending in a letter
  // that is no hexadecimal digit.
  for (const char* bad : {"", "0123456789abcdef0123456", "0123456789abcdef012345678",
                          "0123456789abcdef0123456g", "zzzzzzzzzzzzzzzzzzzzzzzz"}) {
    EXPECT_FALSE(ObjectId::FromHex(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace platform::mongo
