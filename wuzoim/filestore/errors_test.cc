/*
 * Checks that store errors keep their exact texts and identities, that the coded catalogue is
 * complete and consistent, and that an ApiError prints and serialises as expected, including when
 * the TTL parser returns it.
 */
#include "wuzoim/filestore/errors.h"

#include <gtest/gtest.h>

#include "wuzoim/filestore/ttl.h"

namespace wuzoim::filestore {
namespace {

TEST(Errors, FixedTextsAndIdentity) {
  EXPECT_EQ(ErrMsgTooLarge.Text(), "message to large");
  EXPECT_EQ(errNoMainKey.Text(), "encrypted store encountered with no main key");
  EXPECT_EQ(ErrBadEncoding.Text(), "ss: bad encoding");
  // Same text, different identity.
  EXPECT_EQ(ErrStoreMsgNotFound.Text(), ApiErrors().at(10037)->Description);
  auto wrapped = platform::error::Wrap("loading", errDeletedMsg);
  EXPECT_TRUE(platform::error::Is(wrapped, errDeletedMsg));
  EXPECT_FALSE(platform::error::Is(wrapped, errBadMsg));
}

TEST(Errors, Catalogue) {
  const auto& t = ApiErrors();
  // 10002 to 10167 is 166 numbers, so this size and the two end keys together leave no gap.
  ASSERT_EQ(t.size(), 166u);
  EXPECT_EQ(t.begin()->first, 10002);
  EXPECT_EQ(t.rbegin()->first, 10167);
  std::map<int, int> byCode;
  for (const auto& [k, v] : t) {
    EXPECT_EQ(k, v->ErrCode);
    byCode[v->Code]++;
  }
  // The counts add up to 166, so adding or recoding an entry means changing them here.
  EXPECT_EQ(byCode,
            (std::map<int, int>{{400, 117}, {404, 4}, {409, 1}, {429, 1}, {500, 31}, {503, 12}}));
  EXPECT_EQ(ErrLogStoreNotLeader->Description, "log store cluster can not handle request");
  EXPECT_EQ(ErrLogStoreNotEnabled->Code, 503);
  // Comparing pointers shows that the constant shares the catalogue's object, not an equal copy.
  EXPECT_EQ(ErrReplicasNotSupported.get(), t.at(10074).get());
}

TEST(Errors, ApiErrorForms) {
  EXPECT_EQ(NewLSMessageTTLInvalidError()->Error(), "invalid per-message TTL (10165)");
  EXPECT_EQ(ApiError{}.ToJSON(), R"({"code":0})");
  EXPECT_EQ((ApiError{400, 10165, "a \"q\""}.ToJSON()),
            R"({"code":400,"err_code":10165,"description":"a \"q\""})");
  auto other = std::make_shared<const ApiError>(ApiError{400, 1, "x"});
  // An option that sets err gets its own object back.
  EXPECT_EQ(NewLSMessageTTLInvalidError({[&](ErrorOptions& o) { o.err = other; }}), other);
  auto r = parseMessageTTL("soon");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "invalid per-message TTL (10165)");
}

}  // namespace
}  // namespace wuzoim::filestore
