/*
 * Pins the exact JSON text of a reward, its way back into a record, and the inputs that must be
 * refused.
 */
#include "wuzo_chain/sqlite3_db/sqlite3_db.h"

#include <gtest/gtest.h>

namespace wuzo_chain::sqlite3_db {
namespace {

TEST(RewardLight, JsonFormAndRoundTrip) {
  // The explicit length 3 keeps the leading NUL. Three bytes encode without padding and "ab" with
  // one '=', while the largest uint64 shows that no digits are lost.
  RewardLight r{1, 2, 3, std::string("\x00\xff\x10", 3), 18446744073709551615u, "ab", 7, 8, 9};
  const std::string text = Marshal(r);
  EXPECT_EQ(text, R"({"Id":1,"Sort":2,"SnapshotId":3,"Addr":"AP8Q","Reward":18446744073709551615,)"
                  R"("Txid":"YWI=","LockHeight":7,"Distribution":8,"CreateTime":9})");
  auto back = Unmarshal(text);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, r);
  EXPECT_EQ(Marshal(RewardLight{}),
            R"({"Id":0,"Sort":0,"SnapshotId":0,"Addr":"","Reward":0,"Txid":"",)"
            R"("LockHeight":0,"Distribution":0,"CreateTime":0})");
}

TEST(RewardLight, UnmarshalCases) {
  auto ok = Unmarshal(R"({"Id":5,"Addr":null,"Other":true,"Txid":"YQ=="})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Id, 5u);
  EXPECT_EQ(ok->Txid, "a");
  EXPECT_EQ(ok->Addr, "");
  // The base64 cases fail for different reasons: "YQ=" has 3 characters, "Y=Q=" pads too early,
  // and the escaped newline makes the last one 5 characters long.
  for (const char* bad : {"", "{", "[]", R"({"Id":-1})", R"({"Id":1.5})", R"({"Id":"1"})",
                          R"({"Id":18446744073709551616})", R"({"Addr":"YQ="})",
                          R"({"Addr":"Y=Q="})", R"({"Addr":"YQ==\n"})", R"({"Addr":5})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Unmarshal(bad));
  }
}

}  // namespace
}  // namespace wuzo_chain::sqlite3_db
