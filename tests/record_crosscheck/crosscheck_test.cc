// Our encodings decode in python3-protobuf to the same values, and its encodings decode in ours:
// both sides write canonical bytes (ascending fields, packed lists, sorted map keys), so equal
// bytes after a round trip mean equal values.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/testenv/testenv.h"
#include "quellnet/engine/protos/packet.rec.h"
#include "quellnet/protos/message.rec.h"
#include "record/test/kinds.rec.h"

namespace {

using quellnet::engine::protos::Packet;
using quellnet::protos::Message;
using record::test::Kinds;

// The fixed seed makes each run draw the same records, so a failure repeats. A draw added or
// removed anywhere changes the values of the records filled after it.
std::mt19937_64 rng(5);

// Gives 0 to 5 bytes of any value, zero bytes included.
std::string RandBytes() {
  std::string s(rng() % 6, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}
// Joins up to four whole UTF-8 characters of one, two or three bytes, so the result is valid UTF-8
// however they combine. Protobuf string fields need that; arbitrary bytes belong in RandBytes.
std::string RandText() {
  static const char* pieces[] = {"a", "b", "z", "\xc3\xa9", "\xe4\xb8\xad"};
  std::string s;
  for (int i = rng() % 5; i > 0; --i) s += pieces[rng() % 5];
  return s;
}
// Two draws in three give 0 or 1. The rest shift a 64-bit draw right by 0 to 63 bits, which
// spreads the values over short and long varints instead of nearly always the longest.
uint64_t RandNum() {
  switch (rng() % 3) {
    case 0:
      return 0;
    case 1:
      return 1;
    default:
      return rng() >> (rng() % 64);
  }
}

void FillInner(record::test::Inner& in) {
  in.Name = RandText();
  in.Value = static_cast<int64_t>(RandNum());
}

void FillKinds(Kinds& k, int depth) {
  k.I64 = static_cast<int64_t>(RandNum());
  k.U64 = RandNum();
  k.I32 = static_cast<int32_t>(RandNum());
  k.U32 = static_cast<uint32_t>(RandNum());
  k.Flag = rng() % 2;
  // The draw runs from -1 to 3, so a negative enum value goes through both codecs too.
  k.Color = static_cast<record::test::Color>(static_cast<int32_t>(rng() % 5) - 1);
  k.Real = (rng() % 2) ? 0.0 : static_cast<double>(static_cast<int64_t>(RandNum())) / 3;
  k.Text = RandText();
  // The field is left untouched half the time, and RandBytes may itself give an empty string, so
  // both cases occur.
  if (rng() % 2) k.Data = RandBytes();
  if (rng() % 2) FillInner(k.Inner.emplace());
  for (int i = rng() % 3; i > 0; --i) FillInner(k.Inners.emplace_back());
  for (int i = rng() % 3; i > 0; --i) k.Texts.push_back(RandText());
  for (int i = rng() % 3; i > 0; --i) k.Blobs.push_back(RandBytes());
  for (int i = rng() % 4; i > 0; --i) k.I64S.push_back(static_cast<int64_t>(RandNum()));
  for (int i = rng() % 4; i > 0; --i) k.U64S.push_back(RandNum());
  for (int i = rng() % 4; i > 0; --i) k.I32S.push_back(static_cast<int32_t>(RandNum()));
  // Keys can repeat between rounds, as RandNum often gives 0 or 1 and RandText may be empty. A
  // repeat overwrites the earlier entry, so a map can end up with fewer entries than rounds.
  for (int i = rng() % 3; i > 0; --i) {
    k.StrBytes[RandText()] = RandBytes();
    k.IntStr[static_cast<int64_t>(RandNum())] = RandText();
    k.StrU64[RandText()] = RandNum();
    k.IntBool[static_cast<int64_t>(RandNum())] = rng() % 2;
    FillInner(k.StrInner[RandText()].emplace());
  }
  // The depth test bounds the recursion: a record at depth 0 can hold one at depth 1 and that one
  // at depth 2, which never gets a Self.
  if (depth < 2 && rng() % 3 == 0) FillKinds(k.Self.emplace(), depth + 1);
  k.FarField = static_cast<int64_t>(RandNum());
}

void FillMessage(Message& m) {
  // Head is missing in about a quarter of the messages, as is Body by its own draw, so messages
  // with one, both or neither occur.
  if (rng() % 4) {
    auto& h = m.Head.emplace();
    for (auto* f : {&h.RecvId, &h.RecvSuperId, &h.RecvVnode, &h.Sender, &h.SenderSuperId,
                    &h.SenderVnode, &h.RecvProxyId, &h.SenderProxyId, &h.SearchVnodeEndId}) {
      if (rng() % 2) *f = RandBytes();
    }
    h.Accurate = rng() % 2;
    h.OneByOne = rng() % 2;
    h.SenderMachineID = RandText();
    h.RecvMachineID = RandText();
  }
  if (rng() % 4) {
    auto& b = m.Body.emplace();
    for (auto* f : {&b.MessageId, &b.CreateTime, &b.ReplyTime, &b.SendRand, &b.RecvRand}) {
      *f = RandNum();
    }
    b.Hash = RandBytes();
    b.ReplyHash = RandBytes();
    b.Content = RandBytes();
  }
  if (rng() % 2) m.DataPlus = RandBytes();
}

void FillPacket(Packet& p) {
  p.MsgID = RandNum();
  if (rng() % 2) p.Data = RandBytes();
  if (rng() % 2) p.Dataplus = RandBytes();
}

// An empty string becomes "-" because the files are read back with >>, which skips white space and
// would take the next word for a missing one.
std::string Hex(const std::string& s) {
  if (s.empty()) return "-";
  static const char* d = "0123456789abcdef";
  std::string out;
  // The unsigned type keeps both table indexes within 0 to 15: byte 0xab gives 10 and 11, written
  // "ab". A signed char could give a negative index.
  for (unsigned char c : s) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

// Reverses Hex, "-" included. Digits are taken in pairs, and an odd last digit is dropped.
std::string Unhex(const std::string& h) {
  if (h == "-") return "";
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Decodes in ours and encodes again.
std::string Recode(const std::string& type, const std::string& bytes) {
  // Names other than "Message" and "Packet" are taken as Kinds, so a new record type needs its own
  // branch here. A decoding error is reported by EXPECT_FALSE, but the function still goes on to
  // encode.
  if (type == "Message") {
    Message m;
    EXPECT_FALSE(m.Unmarshal(bytes));
    return *m.Marshal();
  }
  if (type == "Packet") {
    Packet p;
    EXPECT_FALSE(p.Unmarshal(bytes));
    return *p.Marshal();
  }
  Kinds k;
  EXPECT_FALSE(k.Unmarshal(bytes));
  return *k.Marshal();
}

TEST(RecordCrosscheckTest, AgreesWithPythonProtobuf) {
  std::string src = std::getenv("MORVELA_SOURCE_DIR");
  std::string dir = platform::testenv::TempDir("crosscheck");
  std::string protoc = PROTOC;
  // The three include directories let the proto files be named without a path. The generated
  // Python modules land in dir, which crosscheck.py gets as its first argument.
  std::string gen = protoc + " --python_out=" + dir + " -I" + src + "/record/test -I" + src +
                    "/quellnet/protos -I" + src +
                    "/quellnet/engine/protos kinds.proto message.proto packet.proto";
  ASSERT_EQ(std::system(gen.c_str()), 0) << gen;

  std::vector<std::pair<std::string, std::string>> ours;
  // The order matters, as Python's answers carry no number and are matched to this list by
  // position.
  for (int i = 0; i < 200; ++i) {
    Message m;
    FillMessage(m);
    ours.emplace_back("Message", *m.Marshal());
    Kinds k;
    FillKinds(k, 0);
    ours.emplace_back("Kinds", *k.Marshal());
    Packet p;
    FillPacket(p);
    ours.emplace_back("Packet", *p.Marshal());
  }
  {
    // The enclosing block closes the stream, so the whole file is on disk before Python starts.
    std::ofstream in(dir + "/in.txt");
    for (const auto& [t, b] : ours) in << t << " " << Hex(b) << "\n";
  }
  std::string run = "/usr/bin/python3 " + src + "/tests/record_crosscheck/crosscheck.py " + dir +
                    " " + dir + "/in.txt " + dir + "/out.txt";
  ASSERT_EQ(std::system(run.c_str()), 0) << run;

  std::ifstream out(dir + "/out.txt");
  std::string type, hexed;
  size_t i = 0;
  // The end marker is read as a pair like the other lines, so it must carry a second word. The
  // loop stops before counting it, and i is then the number of answers.
  for (; out >> type >> hexed && type != "ours-end"; ++i) {
    ASSERT_LT(i, ours.size());
    // Python may write an entry's empty byte-string value that we leave out; the values agree
    // when its encoding decodes in ours back to our record.
    EXPECT_EQ(Hex(Recode(ours[i].first, Unhex(hexed))), Hex(ours[i].second)) << "record " << i;
  }
  // The loop also ends when the output runs out, so this catches missing answers.
  EXPECT_EQ(i, ours.size());
  int theirs = 0;
  {
    std::ofstream pairs(dir + "/pairs.txt");
    // Reading goes on after the marker, where Python's own records follow. Each output line holds
    // the type, Python's bytes and our encoding of the decoded record, for the compare run.
    while (out >> type >> hexed) {
      pairs << type << " " << hexed << " " << Hex(Recode(type, Unhex(hexed))) << "\n";
      ++theirs;
    }
  }
  EXPECT_EQ(theirs, 600);
  std::string compare = "/usr/bin/python3 " + src + "/tests/record_crosscheck/crosscheck.py " +
                        dir + " " + dir + "/pairs.txt - compare";
  EXPECT_EQ(std::system(compare.c_str()), 0) << "python records decoded differently by ours";
}

// protoc's own decoder reads the packet frame's record as we wrote it.
TEST(RecordCrosscheckTest, ProtocDecodesPacket) {
  std::string src = std::getenv("MORVELA_SOURCE_DIR");
  std::string dir = platform::testenv::TempDir("crosscheck-packet");
  Packet p;
  p.MsgID = 5;
  p.Data = "abc";
  // The length is given because the literal starts with a zero byte; without it the string would
  // be empty.
  p.Dataplus = std::string("\x00\x01", 2);
  {
    std::ofstream out(dir + "/packet.bin", std::ios::binary);
    out << *p.Marshal();
  }
  std::string cmd = std::string(PROTOC) + " --decode=protos.Packet -I" + src +
                    "/quellnet/engine/protos packet.proto < " + dir + "/packet.bin > " + dir +
                    "/packet.txt";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream in(dir + "/packet.txt");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The text format prints unprintable bytes as three-digit octal escapes, so bytes 0 and 1 appear
  // as \000 and \001.
  EXPECT_EQ(text, "MsgID: 5\nData: \"abc\"\nDataplus: \"\\000\\001\"\n");
}

}  // namespace
