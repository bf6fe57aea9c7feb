#include "keystore/v2/coin_address/address_coin.h"

#include <gtest/gtest.h>

namespace keystore::v2::coin_address {
namespace {

using B = std::vector<uint8_t>;

TEST(AddressCoinTest, ShortFormOfAZeroKey) {
  const B key(32);
  const AddressCoin im = BuildAddr_old("IM", key);
  EXPECT_EQ(im.Bytes().size(), 27u);
  EXPECT_EQ(im.B58String(), "IMHqoNfpAJFMy9E36DBSk1ktPQ9o9fUAtfB3");
  EXPECT_EQ(im.String(), im.B58String());
  EXPECT_EQ(im.GetPre(), "IM");
  EXPECT_EQ(im.Data().size(), 20u);
  EXPECT_EQ(im.Bytes().back(), 2);

  const AddressCoin bare = BuildAddr_old("", key);
  EXPECT_EQ(bare.Bytes().size(), 25u);
  EXPECT_EQ(bare.B58String(), "HqoNfpAJFMy9E36DBSk1ktPQ9o9gUZUHx1");
  EXPECT_EQ(bare.Data(), im.Data());  // the body does not depend on the prefix
}

TEST(AddressCoinTest, AccessorsStayInsideTheBytes) {
  const AddressCoin empty;
  EXPECT_EQ(empty.B58String(), "");
  EXPECT_EQ(empty.GetPre(), "");
  EXPECT_TRUE(empty.Data().empty());
  const AddressCoin im3(B{'I', 'M', 2});
  EXPECT_EQ(im3.B58String(), "IM3");
  EXPECT_EQ(im3.GetPre(), "IM");
  EXPECT_TRUE(im3.Data().empty());  // fewer than five bytes after the prefix
  // A last byte claiming more prefix than there is.
  const AddressCoin foreign(B{1, 2, 200});
  EXPECT_EQ(foreign.B58String(), "");
  EXPECT_EQ(foreign.GetPre(), "");
  EXPECT_TRUE(foreign.Data().empty());
}

}  // namespace
}  // namespace keystore::v2::coin_address
