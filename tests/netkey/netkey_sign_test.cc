// IM records signed with a wallet keystore's network key and verified under its public key.

#include <gtest/gtest.h>

#include "keystore/v2/config/codes.h"
#include "keystore/v2/test_util.h"
#include "keystore/v2/wallet.h"
#include "wuzoim/protos/keystore.h"
#include "wuzoim/protos/signing.h"

namespace {

// The IM signing functions' view of a key store: the network key of one keystore.
class NetKeySource : public wuzoim::protos::Keystore {
 public:
  // Shares ownership, so the keystore lives at least as long as this source.
  explicit NetKeySource(std::shared_ptr<keystore::v2::Keystore> ks) : ks_(std::move(ks)) {}
  wuzoim::protos::NetAddrKeyPair GetNetAddrKeyPair(std::string_view password) const override {
    // The error travels with the keys instead of being checked here, so a wrong password surfaces
    // in the result of DoSign.
    auto [pub, prk, err] = ks_->GetNetAddrKeyPair(password);
    return {std::move(pub), std::move(prk), std::move(err)};
  }

 private:
  std::shared_ptr<keystore::v2::Keystore> ks_;
};

TEST(NetKeySignTest, SignsAndVerifiesUnderTheNetworkKey) {
  keystore::v2::testing::InitOnce();
  auto store = std::make_shared<keystore::v2::testing::MemStore>();
  keystore::v2::Wallet w("", "IM", store);
  w.CheckHashClock = keystore::v2::testing::SlowClock();
  auto [index, err] = w.AddKeystoreRand("pw");
  ASSERT_TRUE(err.CheckSuccess());
  auto ks = w.GetKeystore(index).first;
  NetKeySource source(ks);
  auto [pub, prk, kerr] = ks->GetNetAddrKeyPair("pw");
  ASSERT_TRUE(kerr.CheckSuccess());

  wuzoim::protos::NewUserMessageBase m;
  m.Body = std::string("hello, peer");
  // VerifySign gets nothing but the message, so the key to check under has to travel in it. It
  // must be the public half of the pair that source yields for the same password.
  m.EDPuk = pub;
  ASSERT_TRUE(wuzoim::protos::DoSign(m, source, "pw").CheckSuccess());
  ASSERT_TRUE(m.Sign.has_value());
  EXPECT_EQ(m.Sign->size(), 64u);
  EXPECT_TRUE(wuzoim::protos::VerifySign(m));
  // Every other keystore has another network key.
  w.AddKeystoreRand("pw");
  // The copy keeps body and signature, so the swapped key alone can make the check fail.
  wuzoim::protos::NewUserMessageBase other = m;
  other.EDPuk = std::get<0>(w.GetKeystore(1).first->GetNetAddrKeyPair("pw"));
  EXPECT_FALSE(wuzoim::protos::VerifySign(other));
  // One letter changes case while the signature stays that of the old body.
  m.Body = std::string("hello, peeR");
  EXPECT_FALSE(wuzoim::protos::VerifySign(m));

  ::testing::internal::CaptureStderr();
  // The body has changed since this signature was made, so signing anew would replace it; equality
  // below shows that a failed DoSign leaves the old one in place.
  const auto sign = m.Sign;
  EXPECT_EQ(wuzoim::protos::DoSign(m, source, "wrong").Code,
            keystore::v2::config::ERROR_code_netAddr_password_fail);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(m.Sign, sign);
}

}  // namespace
