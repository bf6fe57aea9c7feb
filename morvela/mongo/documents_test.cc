/*
 * Checks the BSON form of both message types: field names and types, the omission of unset fields,
 * and reading back to an equal message. The last test builds documents by hand to cover numeric
 * types that ToBson does not write for those fields, and a field of the wrong type.
 */
#include "morvela/mongo/documents.h"

#include <gtest/gtest.h>

namespace morvela::mongo {
namespace {

using namespace std::chrono_literals;

// Gives BSON_TYPE_EOD for a missing key, a type no stored field has, so the same comparison can
// also check absence.
bson_type_t TypeOf(const bson_t* doc, const char* key) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, doc, key)) return BSON_TYPE_EOD;
  return bson_iter_type(&it);
}

TEST(DocumentsTest, SingleMsgFieldsAndTypes) {
  // The values probe the encoding: 1 << 40 needs 64 bits, -56 must keep its sign, and the content
  // holds a zero byte that must not end it.
  SingleMsg m{.ID = platform::mongo::ObjectId::New(),
              .MsgKey = "a_b",
              .MsgID = int64_t{1} << 40,
              .FromAddr = "a",
              .ToAddr = "b",
              .Content = {0, 1, 2, 0xff},
              .MsgType = -56,
              .State = 3,
              .SendTime = 11,
              .ReadTime = 12,
              .IsOld = 1,
              .UpdateAt = Time(1700000000123ms),
              .CreateAt = Time(1700000000456ms)};
  platform::mongo::Bson b = ToBson(m);
  struct {
    const char* key;
    bson_type_t type;
  } want[] = {{"_id", BSON_TYPE_OID},           {"msg_key", BSON_TYPE_UTF8},
              {"msg_id", BSON_TYPE_INT64},      {"from_addr", BSON_TYPE_UTF8},
              {"to_addr", BSON_TYPE_UTF8},      {"content", BSON_TYPE_BINARY},
              {"msg_type", BSON_TYPE_INT32},    {"state", BSON_TYPE_INT32},
              {"send_time", BSON_TYPE_INT64},   {"read_time", BSON_TYPE_INT64},
              {"is_old", BSON_TYPE_INT32},      {"updateAt", BSON_TYPE_DATE_TIME},
              {"createAt", BSON_TYPE_DATE_TIME}};
  for (const auto& w : want) EXPECT_EQ(TypeOf(b.get(), w.key), w.type) << w.key;
  // An equal count rules out fields beyond the thirteen listed.
  EXPECT_EQ(bson_count_keys(b.get()), std::size(want));

  SingleMsg back;
  ASSERT_TRUE(FromBson(b.get(), back).ok());
  EXPECT_EQ(back, m);
}

TEST(DocumentsTest, GroupMsgRoundTripAndUnsetFieldsLeftOut) {
  GroupMsg m{.MsgKey = "g1",
             .MsgID = 7,
             .FromAddr = "a",
             .Content = {9},
             .MsgType = 3,
             .AtList = "x,y",
             .IsOld = 1};
  platform::mongo::Bson b = ToBson(m);
  for (const char* key : {"_id", "updateAt", "createAt", "to_addr"}) {
    EXPECT_EQ(TypeOf(b.get(), key), BSON_TYPE_EOD) << key;
  }
  EXPECT_EQ(TypeOf(b.get(), "at_list"), BSON_TYPE_UTF8);
  GroupMsg back;
  ASSERT_TRUE(FromBson(b.get(), back).ok());
  EXPECT_EQ(back, m);
}

TEST(DocumentsTest, NumbersOfAnyTypeAndWrongTypes) {
  // The server may hand numbers back as doubles or 32-bit integers.
  platform::mongo::Bson b(BCON_NEW("msg_id", BCON_DOUBLE(42.0), "msg_type", BCON_INT64(-56)));
  SingleMsg m;
  // The other fields are absent from this document, which is no error: they keep their defaults.
  ASSERT_TRUE(FromBson(b.get(), m).ok());
  EXPECT_EQ(m.MsgID, 42);
  EXPECT_EQ(m.MsgType, -56);

  platform::mongo::Bson bad(BCON_NEW("msg_key", BCON_INT32(1)));
  platform::error::Error e = FromBson(bad.get(), m);
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.Text().find("msg_key"), std::string::npos);
}

}  // namespace
}  // namespace morvela::mongo
