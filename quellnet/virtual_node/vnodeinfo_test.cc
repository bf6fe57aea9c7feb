// Vnode identities: id derivation (checked against python3's hashlib), Check, the base58 text,
// the refresh time, the JSON forms and the record encodings.

#include "quellnet/virtual_node/vnodeinfo.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

#include "quellnet/protos/register.h"
#include "quellnet/protos/vnode.rec.h"
#include "utils/fake_clock.h"

namespace quellnet::virtual_node {
namespace {

// Two lowercase digits per byte, the form hexdigest() prints and bytes.fromhex() reads. Iterating
// as unsigned char keeps 0xA0 as "a0"; a negative char would widen to "ffffffa0" and be cut to
// "ff" by the buffer.
std::string Hex(std::string_view b) {
  std::string out;
  for (unsigned char c : b) {
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

// 32 differing bytes, 0xA0 to 0xBF, so a hash over reordered bytes would not match.
std::string Nid() {
  std::string n(32, '\0');
  for (size_t i = 0; i < n.size(); i++) n[i] = static_cast<char>(0xA0 + i);
  return n;
}

// The input is pasted into a shell command, so it must be hex digits only. If popen fails the
// result is empty, which cannot equal a 64-digit digest.
std::string PythonSha3(std::string_view hexInput) {
  std::string cmd = "/usr/bin/python3 -c 'import hashlib; print(hashlib.sha3_256(bytes.fromhex(\"" +
                    std::string(hexInput) + "\")).hexdigest())'";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "";
  std::array<char, 128> buf{};
  std::string out;
  while (fgets(buf.data(), buf.size(), p) != nullptr) out += buf.data();
  pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(VnodeinfoTest, Identities) {
  const std::string nid = Nid();
  auto zero = BuildNodeinfo(0, nid);
  ASSERT_NE(zero, nullptr);
  EXPECT_EQ(zero->Vid, nid);
  EXPECT_TRUE(zero->Check());

  auto one = BuildNodeinfo(1, nid);
  ASSERT_NE(one, nullptr);
  // The hashed input is the index as eight little-endian bytes, then the nid: 40 bytes in all.
  // Index 0 above skips the hash and uses the nid itself.
  EXPECT_EQ(Hex(one->Vid), PythonSha3("0100000000000000" + Hex(nid)));
  EXPECT_TRUE(one->Check());

  auto top = BuildNodeinfo(max_vnode_index, nid);
  ASSERT_NE(top, nullptr);
  EXPECT_TRUE(top->Check());
  EXPECT_EQ(BuildNodeinfo(max_vnode_index + 1, nid), nullptr);
  // Built by hand because BuildNodeinfo gives null for an index past the maximum.
  Vnodeinfo beyond{nid, max_vnode_index + 1, one->Vid};
  EXPECT_FALSE(beyond.Check());

  Vnodeinfo altered = *one;
  altered.Vid[17] ^= 0x01;
  EXPECT_FALSE(altered.Check());
  Vnodeinfo otherIndex = *one;
  otherIndex.Index = 2;
  EXPECT_FALSE(otherIndex.Check());

  EXPECT_EQ(B58String(""), "");
  // Each leading zero byte becomes one '1', so two zero bytes give exactly "11" before the digits
  // of the rest.
  std::string lowId = std::string(2, '\0') + std::string(30, '\x7F');
  EXPECT_EQ(B58String(lowId).substr(0, 2), "11");
  EXPECT_NE(B58String(lowId)[2], '1');
}

TEST(VnodeinfoTest, RefreshTime) {
  utils::FakeClock clock;
  auto t = CreateVnodeinfoTimeout(*BuildNodeinfo(3, Nid()), clock);
  EXPECT_EQ(t->Index, 3u);
  clock.Advance(std::chrono::seconds(59));
  // The limit is inclusive: 59 seconds is still fresh, 60 is timed out.
  EXPECT_FALSE(t->CheckTimeout(std::chrono::seconds(60)));
  clock.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(t->CheckTimeout(std::chrono::seconds(60)));
  t->FlashTime();
  EXPECT_FALSE(t->CheckTimeout(std::chrono::seconds(60)));
  // It encodes as its identity alone.
  EXPECT_EQ(*t->Proto(), *static_cast<const Vnodeinfo&>(*t).Proto());
}

TEST(VnodeinfoTest, Encodings) {
  protos::RegisterRecords();
  const std::string nid(32, '\x11');
  Vnodeinfo v{nid, 1, std::string(32, '\x22')};
  auto enc = v.Proto();
  ASSERT_TRUE(enc);
  // 70 = 34 for nid (key, length, 32 bytes) + 2 for index + 34 for vid. Offset 34 is therefore
  // where the index key starts.
  EXPECT_EQ(enc->size(), 70u);
  EXPECT_EQ(Hex(enc->substr(0, 2)) + Hex(enc->substr(34, 4)), "0a2010011a20");

  auto pair = FindVnodeVO{v, {}}.Proto();
  ASSERT_TRUE(pair);
  // 0x46 is 70, the length of self. The empty target still costs two bytes, 12 00, so its presence
  // survives decoding.
  EXPECT_EQ(pair->size(), 74u);
  EXPECT_EQ(Hex(*pair), "0a46" + Hex(*enc) + "1200");

  v.Index = 0;
  // A zero index is left out, which saves its key and value bytes.
  EXPECT_EQ(v.Proto()->size(), 68u);
  EXPECT_EQ(Hex(*FindVnodeVO{}.Proto()), "0a001200");
  EXPECT_EQ(*Vnodeinfo{}.Proto(), "");

  protos::FindVnodeVO back;
  ASSERT_FALSE(back.Unmarshal(*pair));
  EXPECT_EQ(back.GetSelf().GetNid(), nid);
  EXPECT_TRUE(back.Target);
}

TEST(VnodeinfoTest, JsonForms) {
  Vnodeinfo v{"\x01\x02\x03", 7, ""};
  // An empty vid is written as null and reads back as empty.
  EXPECT_EQ(VnodeinfoJSON(v), R"({"nid":"AQID","index":7,"vid":null})");
  auto back = VnodeinfoFromJSON(VnodeinfoJSON(v));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, v);

  VnodeinfoS s{"\xFF", 1, "\x01\x02", "10.0.0.1", 9981, 9982, 9983};
  EXPECT_EQ(VnodeinfoSJSON(s),
            R"({"nid":"/w==","index":1,"vid":"AQI=","addr":"10.0.0.1","tcpport":9981,)"
            R"("quicport":9982,"wsport":9983})");
  auto sback = VnodeinfoSFromJSON(VnodeinfoSJSON(s));
  ASSERT_TRUE(sback);
  EXPECT_EQ(*sback, s);

  // In order: not an object, base64 without padding, a negative index, a number as vid, cut-off
  // text, a number as addr.
  for (const char* bad :
       {"[1]", R"({"nid":"AQI"})", R"({"index":-1})", R"({"vid":5})", "{", R"({"addr":3})"}) {
    EXPECT_FALSE(VnodeinfoSFromJSON(bad)) << bad;
  }
}

}  // namespace
}  // namespace quellnet::virtual_node
