/*
 * Checks a node's sessions, the signature over its identity and its two written forms, the binary
 * record and JSON. Keys come from fixed seeds, so each run signs the same data. The signature
 * tests build on one another: the first shows which fields are covered, the next that a separate
 * check ties the id to key and session, and the last has another Ed25519 implementation verify the
 * same bytes.
 */
#include "quellnet/nodeStore/node.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "platform/crypto/ed25519.h"
#include "platform/testenv/testenv.h"
#include "quellnet/nodeStore/test_session.h"
#include "quellnet/protos/node.rec.h"
#include "record/test/wire_case.h"

namespace quellnet::nodeStore {
namespace {

using testing::FakeSession;

platform::crypto::Ed25519KeyPair Keys(uint8_t fill) {
  std::array<uint8_t, 32> seed;
  seed.fill(fill);
  return platform::crypto::Ed25519FromSeed(seed);
}

// The id is derived from the public key. The version and CPuk must be set before signing, as the
// signature covers both.
IdInfo Signed(const platform::crypto::Ed25519KeyPair& k) {
  IdInfo id;
  id.EPuk.assign(k.publicKey.begin(), k.publicKey.end());
  id.Id = BuildAddr(id.EPuk);
  for (size_t i = 0; i < id.CPuk.size(); i++) id.CPuk[i] = static_cast<uint8_t>(i * 7);
  id.V = 0x01020304;
  EXPECT_FALSE(id.SignDHPuk(k.privateKey));
  return id;
}

TEST(NodeTest, SessionsByIndex) {
  Node n;
  auto a = std::make_shared<FakeSession>(1), b = std::make_shared<FakeSession>(2),
       a2 = std::make_shared<FakeSession>(1);
  // Only a session with a different index counts as another one, so a node without sessions, or
  // with just this index, gives false.
  EXPECT_FALSE(n.CheckHaveOtherSessions(*a));
  n.AddSession(a);
  EXPECT_FALSE(n.CheckHaveOtherSessions(*a));
  EXPECT_TRUE(n.CheckHaveOtherSessions(*b));
  n.AddSession(b);
  n.AddSession(a2);
  EXPECT_FALSE(n.RemoveSession(FakeSession(9)));
  EXPECT_EQ(n.GetSessions().size(), 3u);
  // Removal goes by index, not by object: this temporary session was never added, yet it removes
  // both a and a2.
  EXPECT_TRUE(n.RemoveSession(FakeSession(1)));  // both entries of index 1
  ASSERT_EQ(n.GetSessions().size(), 1u);
  EXPECT_EQ(n.GetSessions()[0], b);

  Node copy(n);  // shares the sessions
  EXPECT_EQ(copy.GetSessions()[0], b);
  n.SetIsSuper(true);
  EXPECT_TRUE(n.GetIsSuper());
  // Only 1 reads as super; another non-zero value such as 2 does not.
  n.IsSuper = 2;
  EXPECT_FALSE(n.GetIsSuper());
}

TEST(IdInfoTest, SignatureCoversVAndCPukOnly) {
  auto k = Keys(1);
  IdInfo id = Signed(k);
  ASSERT_EQ(id.Sign.size(), 64u);
  EXPECT_TRUE(id.CheckSignDHPuk());

  IdInfo v = id;
  v.V++;
  EXPECT_FALSE(v.CheckSignDHPuk());
  for (size_t i : {0u, 17u, 31u}) {
    IdInfo c = id;
    c.CPuk[i] ^= 1;
    EXPECT_FALSE(c.CheckSignDHPuk()) << i;
  }
  IdInfo other = id;
  other.Id = std::string(32, 'x');
  // The id is not part of the signed message, so changing it goes unnoticed here. VerifyIdInfo has
  // to catch that.
  EXPECT_TRUE(other.CheckSignDHPuk());
  IdInfo shortKey = id;
  shortKey.EPuk.pop_back();
  EXPECT_FALSE(shortKey.CheckSignDHPuk());
  IdInfo shortSign = id;
  shortSign.Sign.pop_back();
  EXPECT_FALSE(shortSign.CheckSignDHPuk());

  // A private key of any other length is refused and the signature stays.
  IdInfo keep = id;
  std::array<uint8_t, 32> half{};
  EXPECT_TRUE(keep.SignDHPuk(half));
  EXPECT_TRUE(keep.SignDHPuk({}));
  EXPECT_EQ(keep.Sign, id.Sign);
}

TEST(IdInfoTest, VerifyIdInfoTiesTheIdToItsKeyAndSession) {
  auto k = Keys(2);
  IdInfo id = Signed(k);
  EXPECT_TRUE(VerifyIdInfo(id, id.Id));
  IdInfo chosen = id;
  // The signature still verifies, as it does not cover the id; the mismatch between id and key
  // alone causes the refusal.
  chosen.Id = std::string(32, '\0');  // an id the key does not give
  EXPECT_FALSE(VerifyIdInfo(chosen, chosen.Id));
  EXPECT_FALSE(VerifyIdInfo(id, Signed(Keys(3)).Id));  // relayed on another peer's session
  IdInfo bad = id;
  // Here id, key and session agree, and only the signature fails.
  bad.V = 0;
  EXPECT_FALSE(VerifyIdInfo(bad, bad.Id));
}

TEST(IdInfoTest, SignatureVerifiesWithOpenSsl) {
  std::string dir = platform::testenv::TempDir("idinfo");
  std::ofstream f(dir + "/sig.txt");
  for (uint8_t fill : {1, 9, 200}) {
    IdInfo id = Signed(Keys(fill));
    // The signed message is 36 bytes: the version 0x01020304 in little-endian order, then the 32
    // bytes of CPuk.
    std::string msg(reinterpret_cast<const char*>("\x04\x03\x02\x01"), 4);
    msg.append(reinterpret_cast<const char*>(id.CPuk.data()), 32);
    f << record::test::Hex(id.EPuk) << "|" << record::test::Hex(msg) << "|"
      << record::test::Hex(id.Sign) << "\n";
  }
  // The script runs as another process, so the lines must be out of the stream's buffer before it
  // starts.
  f.close();
  const std::string script =
      "import sys\n"
      "from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey\n"
      "h=lambda s: bytes.fromhex(s.replace(' ',''))\n"
      "for line in open(sys.argv[1]):\n"
      "    k,m,s=line.strip().split('|')\n"
      "    Ed25519PublicKey.from_public_bytes(h(k)).verify(h(s),h(m))\n"
      "print('ok')\n";
  // The temporary stream closes at the end of this statement, so the script is complete on disk
  // before it is run.
  std::ofstream(dir + "/verify.py") << script;
  std::string cmd = "/usr/bin/python3 " + dir + "/verify.py " + dir + "/sig.txt";
  FILE* p = popen(cmd.c_str(), "r");
  char buf[16] = {};
  size_t n = fread(buf, 1, sizeof buf - 1, p);
  // A signature that does not verify raises an exception in the script, which then exits non-zero
  // and never prints ok.
  EXPECT_EQ(pclose(p), 0);
  EXPECT_EQ(std::string(buf, n), "ok\n");
}

TEST(NodeTest, RecordForm) {
  Node n;
  // Even an empty node writes its CPuk: field 1 is 0x22 = 34 bytes long and holds field 3 with
  // 0x20 = 32 zero bytes, plus two bytes of tag and length. The other fields are at their defaults
  // and left out.
  EXPECT_EQ(record::test::Hex(*n.Proto()),
            record::test::Hex(record::test::Unhex("0A 22 1A 20") + std::string(32, '\0')));
  n.IdInfo.Id = "\x55";
  n.IdInfo.V = 1;
  n.IsSuper = 2;
  n.WssPort = 443;
  n.TcpPort = 9811;
  n.Addr = "h";
  n.ConnVer = -1;
  auto enc = n.Proto();
  ASSERT_TRUE(enc);
  protos::Node r;
  ASSERT_FALSE(r.Unmarshal(*enc));
  EXPECT_FALSE(r.GetIsSuper());
  EXPECT_EQ(r.GetTcpPort(), 9811u);
  EXPECT_EQ(r.GetConnVer(), -1);
  EXPECT_EQ(r.GetIdInfo().GetId(), "\x55");
  EXPECT_EQ(r.GetIdInfo().GetCPuk().size(), 32u);
  EXPECT_FALSE(r.unrecognized);
  // Nothing of the secure WebSocket port: the same bytes without it.
  n.WssPort = 0;
  EXPECT_EQ(*n.Proto(), *enc);
  n.IsSuper = 1;
  protos::Node s;
  ASSERT_FALSE(s.Unmarshal(*n.Proto()));
  EXPECT_TRUE(s.GetIsSuper());
  EXPECT_EQ(*n.IdInfo.Proto(), *s.GetIdInfo().Marshal());
}

TEST(NodeTest, JsonForm) {
  Node n;
  n.IdInfo = Signed(Keys(4));
  // Replaces the id after signing, which the signature check further down tolerates. The two bytes
  // give the short base64 text AQI=.
  n.IdInfo.Id = "\x01\x02";
  n.IsSuper = 1;
  n.Addr = "10.0.0.1";
  n.TcpPort = 9811;
  n.MachineIDStr = "m";
  n.WssPort = 443;
  const std::string json = NodeJSON(n);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. Id
  // and key are base64 text, while CPuk is an array of numbers.
  EXPECT_EQ(json.rfind("{\"idinfo\":{\"id\":\"AQI=\",\"epuk\":\"", 0), 0u) << json;
  EXPECT_NE(json.find("\"cpuk\":[0,7,14,"), std::string::npos) << json;
  EXPECT_NE(json.find("\"issuper\":1,\"addr\":\"10.0.0.1\",\"tcpport\":9811,\"isapp\":false,"
                      "\"mid\":0,\"mid2\":\"m\",\"v\":0,\"setgod\":false,\"setgodtime\":0,"
                      "\"quicport\":0,\"devname\":\"\",\"connver\":0,\"wsport\":0,"
                      "\"wssport\":443}"),
            std::string::npos)
      << json;
  auto back = NodeFromJSON(json);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->IdInfo.Id, n.IdInfo.Id);
  EXPECT_EQ(back->IdInfo.CPuk, n.IdInfo.CPuk);
  EXPECT_EQ(back->IdInfo.Sign, n.IdInfo.Sign);
  EXPECT_TRUE(back->IdInfo.CheckSignDHPuk());
  // Unlike the binary record, the JSON form carries the secure WebSocket port.
  EXPECT_EQ(back->WssPort, 443);
  EXPECT_EQ(NodeJSON(*back), json);
  // A single character is not valid base64, so the whole node is refused rather than read with an
  // empty id.
  EXPECT_FALSE(NodeFromJSON("{\"idinfo\":{\"id\":\"A\"}}"));
  EXPECT_FALSE(NodeFromJSON("[1"));
  auto id = IdInfoFromJSON(IdInfoJSON(n.IdInfo));
  ASSERT_TRUE(id);
  EXPECT_EQ(id->V, n.IdInfo.V);
}

}  // namespace
}  // namespace quellnet::nodeStore
