/*
 * Exercises signing, verification and the body helpers through a fake key store built from a known
 * seed and password, so expected signatures can be fixed bytes. Typically a test fills Body and
 * EDPuk, calls DoSign, and then changes one thing to see whether VerifySign still holds. EDPuk
 * must be set by the test, as DoSign leaves it alone. The last two tests cover the status text and
 * the conversion of picture ids.
 */
#include "wuzoim/protos/signing.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <limits>

#include "wuzoim/protos/ed25519.h"
#include "wuzoim/protos/fake_keystore.h"
#include "wuzoim/protos/pfpid.h"
#include "wuzoim/protos/wire_case.h"

namespace wuzoim::protos {
namespace {

// One published vector as hex text: a 32-byte seed, its public key, the message and the 64-byte
// signature.
struct Rfc8032Case {
  const char* seed;
  const char* pub;
  const char* msg;
  const char* sig;
};

// RFC 8032, section 7.1, tests 1 to 3.
const Rfc8032Case kRfc8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b"
     "46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11"
     "d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc"
     "6594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(Signing, Rfc8032VectorsThroughTheKeyStore) {
  for (const auto& v : kRfc8032) {
    SCOPED_TRACE(v.pub);
    FakeKeystore ks(Unhex(v.seed), "pw");
    // Checking the derived public key first separates a wrong key from a wrong signature. Passing
    // the expected text through Unhex and Hex gives both sides the same letter case and spacing.
    ASSERT_EQ(Hex(ks.pub()), Hex(Unhex(v.pub)));
    NewUserMessageBase m;
    m.Body = Unhex(v.msg);
    m.EDPuk = ks.pub();
    ASSERT_TRUE(DoSign(m, ks, "pw").CheckSuccess());
    EXPECT_EQ(Hex(m.GetSign()), Hex(Unhex(v.sig)));
    EXPECT_TRUE(VerifySign(m));
    // A flipped byte of the body, or of the signature, no longer verifies.
    (*m.Body) += 'x';
    // The change is an appended byte, which also works for the first vector, whose message is
    // empty and has no byte to alter.
    EXPECT_FALSE(VerifySign(m));
    // The body is restored so that the next failure can come only from the altered signature.
    m.Body = Unhex(v.msg);
    (*m.Sign)[0] ^= 1;
    EXPECT_FALSE(VerifySign(m));
  }
}

// Fields other than Body are changed after signing, and verification must still succeed for both
// record types.
TEST(Signing, OnlyTheBodyIsBound) {
  FakeKeystore ks(std::string(32, '\x07'), "pw");
  NewUserMessageBase m;
  m.Body = "payload";
  m.EDPuk = ks.pub();
  ASSERT_TRUE(DoSign(m, ks, "pw").CheckSuccess());
  m.From = "f";
  m.To = "t";
  m.Version = 9;
  m.CurPuk = "c";
  EXPECT_TRUE(VerifySign(m));

  // An absent and an empty body sign the same empty message.
  NewUserMessageBase absent, empty;
  empty.Body = "";
  ASSERT_TRUE(DoSign(absent, ks, "pw").CheckSuccess());
  ASSERT_TRUE(DoSign(empty, ks, "pw").CheckSuccess());
  // Ed25519 is deterministic, so equal messages under one key give equal signatures and can be
  // compared directly.
  EXPECT_EQ(absent.GetSign(), empty.GetSign());

  ChamberData c;
  c.Body = "chamber";
  c.EDPuk = ks.pub();
  ASSERT_TRUE(DoSign(c, ks, "pw").CheckSuccess());
  c.Pwd = "new";
  c.Txt = "t";
  c.Members.emplace_back();
  EXPECT_TRUE(VerifySign(c));
  c.Body = "chamber!";
  EXPECT_FALSE(VerifySign(c));
}

// Each failure starts from a known Sign and checks that it is unchanged, including one that was
// absent.
TEST(Signing, KeyStoreFailuresLeaveTheSignature) {
  FakeKeystore ks(std::string(32, '\x01'), "pw");
  NewUserMessageBase m;
  m.Body = "b";
  m.Sign = "earlier";
  EXPECT_EQ(DoSign(m, ks, "wrong").Code, 40005u);
  EXPECT_EQ(m.GetSign(), "earlier");
  ks.truncatePriv_ = true;
  EXPECT_TRUE(DoSign(m, ks, "pw").CheckFail());
  EXPECT_EQ(m.GetSign(), "earlier");
  // truncatePriv_ is still set at this point, so the expected code also shows that the empty store
  // is what gets reported.
  ks.empty_ = true;
  ChamberData c;
  EXPECT_EQ(DoSign(c, ks, "pw").Code, 40011u);
  // Sign stays absent; a failure does not leave an empty string in its place.
  EXPECT_FALSE(c.Sign);
}

TEST(Signing, MalformedKeysAndSignaturesAreFalse) {
  FakeKeystore ks(std::string(32, '\x02'), "pw");
  NewUserMessageBase m;
  m.Body = "b";
  ASSERT_TRUE(DoSign(m, ks, "pw").CheckSuccess());
  // No key at all, and one byte either side of the required 32. DoSign has already run, so the
  // signature is a real one throughout.
  for (size_t n : {0, 31, 33}) {
    m.EDPuk = std::string(n, 'k');
    EXPECT_FALSE(VerifySign(m)) << n;
  }
  m.EDPuk = ks.pub();
  // Shows that the signature was good, so the checks after it fail because of what they change.
  EXPECT_TRUE(VerifySign(m));
  std::string sig = m.GetSign();
  m.Sign.reset();
  EXPECT_FALSE(VerifySign(m));
  // 63 bytes, one short of a signature.
  m.Sign = sig.substr(0, 63);
  EXPECT_FALSE(VerifySign(m));
  // The first 64 bytes are a valid signature, yet the extra byte must cause refusal and not be
  // ignored.
  m.Sign = sig + "x";
  EXPECT_FALSE(VerifySign(m));
  // 32 bytes that are no point of the curve.
  EXPECT_FALSE(Ed25519Verify(std::string(32, '\xff'), "b", sig));
}

TEST(Signing, BodyOperationsAndAddresses) {
  NewUserMessageBase m;
  UserMessage empty;
  // A record with nothing set encodes to no bytes, which is a success and leaves a present, empty
  // body.
  ASSERT_TRUE(SetProtoBody(m, &empty).ok());
  ASSERT_TRUE(m.Body);
  EXPECT_TRUE(m.Body->empty());
  // An empty body is not written, so the wrapper comes back without one.
  NewUserMessageBase back;
  ASSERT_TRUE(back.Unmarshal(*m.Marshal()).ok());
  EXPECT_FALSE(back.Body);

  EXPECT_FALSE(SetProtoBody(m, nullptr).ok());
  ASSERT_TRUE(m.Body);
  EXPECT_TRUE(m.Body->empty());

  UserInfoMsg info;
  info.Nic = "a";
  ASSERT_TRUE(SetProtoBody(m, &info).ok());
  // Field 1 with wire type 2 is the tag 0A, then the length 01 and the letter "a" as 61.
  EXPECT_EQ(Hex(m.GetBody()), "0A 01 61");
  UserInfoMsg out;
  // Decoding must reset the target and not merge into it, so this value has to be gone afterwards.
  out.PfpId = "stale";
  ASSERT_TRUE(GetBodyStruct(m, &out).ok());
  EXPECT_EQ(out.GetNic(), "a");
  EXPECT_EQ(out.GetPfpId(), "");
  // The byte 00 reads as a tag with field number 0, which the format does not allow. The error
  // names the record being decoded, not the wrapper.
  m.Body = Unhex("00");
  EXPECT_EQ(GetBodyStruct(m, &out).Text(), "proto: UserInfoMsg: illegal tag 0 (wire type 0)");
  EXPECT_FALSE(GetBodyStruct(m, nullptr).ok());

  SetBody(m, std::nullopt);
  EXPECT_FALSE(m.Body);
  SetBody(m, std::string("xy"));
  EXPECT_EQ(m.GetBody(), "xy");

  EXPECT_EQ(GetFromAddr(m), "");
  m.From = "12345";
  m.To = std::string(32, 'z');
  // Five bytes are returned as they are, although the other addresses here have 32.
  EXPECT_EQ(GetFromAddr(m), "12345");
  EXPECT_EQ(GetToAddr(m), std::string(32, 'z'));
  NodeMachineByVersion node;
  node.NodeId = "ab";
  EXPECT_EQ(Hex(GetFromAddr(node)), "61 62");
}

TEST(KeyStoreStatus, JsonText) {
  using utils::ERROR;
  EXPECT_EQ(ERROR{}.Error(), R"({"c":0,"m":""})");
  EXPECT_EQ((ERROR{40005, ""}).Error(), R"({"c":40005,"m":""})");
  EXPECT_EQ((ERROR{2, "a<b>&\"\n"}).Error(), R"({"c":2,"m":"a\u003cb\u003e\u0026\"\n"})");
  EXPECT_TRUE((ERROR{5, "x"}).CheckFail());
}

// The whole text must be an optional sign followed by decimal digits; anything else, spaces
// included, gives 0. Values out of range stop at the nearest 64-bit limit, so 9223372036854775808
// gives the maximum. Malformed text wins over overflow: twenty nines give the maximum, but twenty
// nines and an "x" give 0, so the limit may not be returned before the rest is read.
TEST(PfpId, Conversion) {
  const struct {
    const char* text;
    int64_t want;
  } cases[] = {
      {"12", 12},
      {"+7", 7},
      {"-3", -3},
      {"", 0},
      {"-", 0},
      {"+", 0},
      {"abc", 0},
      {" 5", 0},
      {"5 ", 0},
      {"1e3", 0},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"9223372036854775808", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"-9223372036854775809", std::numeric_limits<int64_t>::min()},
      {"99999999999999999999", std::numeric_limits<int64_t>::max()},
      {"-99999999999999999999", std::numeric_limits<int64_t>::min()},
      {"99999999999999999999x", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(PfpIdValue(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace wuzoim::protos
