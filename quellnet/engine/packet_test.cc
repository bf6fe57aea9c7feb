#include "quellnet/engine/packet.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "quellnet/engine/protos/packet.rec.h"
#include "quellnet/engine/testing.h"

namespace quellnet::engine {
namespace {

using testing::StringStream;

std::string Unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 3) {
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::string Length(uint64_t l) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; i++) s[i] = static_cast<char>(l >> (8 * i));
  return s;
}

TEST(Packet, WorkedExamples) {
  EXPECT_EQ(*MarshalPacket(5, "abc", std::nullopt),
            Unhex("07 00 00 00 00 00 00 00 08 05 12 03 61 62 63 "));
  EXPECT_EQ(*MarshalPacket(0, std::nullopt, std::nullopt), std::string(8, '\0'));
  EXPECT_EQ(HeartbeatFrame(0), std::string(8, '\0'));
  EXPECT_EQ(HeartbeatFrame(7), Unhex("06 00 00 00 00 00 00 00 12 04 07 00 00 00 "));
}

// The frame writer gives the record's own encoding behind the length field.
TEST(Packet, FrameHoldsTheRecordEncoding) {
  struct Case {
    uint64_t id;
    std::optional<std::string> data, plus;
  };
  const std::vector<Case> cases = {
      {0, std::nullopt, std::nullopt},
      {1, std::string(), std::string()},
      {127, "x", std::nullopt},
      {7, "pong", std::nullopt},
      {128, std::nullopt, "y"},
      {UINT64_MAX, std::string(200, 'd'), std::string(70000, 'p')},
      {300, std::string(16383, 'a'), std::string(16384, 'b')},
  };
  for (const Case& c : cases) {
    protos::Packet rec;
    rec.MsgID = c.id;
    if (c.data && !c.data->empty()) rec.Data = c.data;
    if (c.plus && !c.plus->empty()) rec.Dataplus = c.plus;
    const std::string body = *rec.Marshal();
    auto frame = MarshalPacket(c.id, c.data, c.plus);
    ASSERT_TRUE(frame) << c.id;
    EXPECT_EQ(*frame, Length(body.size()) + body) << c.id;
  }
}

TEST(Packet, HeartbeatVersions) {
  EXPECT_EQ(HeartbeatVersion(Unhex("07 00 00 00 01 ")), 7u);
  EXPECT_EQ(HeartbeatVersion(Unhex("07 00 ")), 0u);
  EXPECT_EQ(HeartbeatVersion(""), 0u);
}

struct ReaderCase {
  const char* name;
  std::string input;
  platform::error::Error err;  // empty: a packet
  uint64_t msgID = 0, size = 0;
  std::string data, dataplus;
  size_t consumed = 0;  // bytes read from the stream
};

TEST(Packet, StreamReader) {
  testing::LogFile();
  std::vector<ReaderCase> cases = {
      {"L=0 is a heartbeat", Length(0), {}, 0, 0, "", "", 8},
      {"data frame",
       Unhex("07 00 00 00 00 00 00 00 08 05 12 03 61 62 63 "),
       {},
       5,
       7,
       "abc",
       "",
       15},
      {"over the limit", Length(max_size + 1) + "xxxx", ErrPacketSizeTooBig, 0, 0, "", "", 8},
      {"top bit set", Length(uint64_t{1} << 63) + "xxxx", ErrPacketSizeTooBig, 0, 0, "", "", 8},
      {"3 of 8 length bytes", std::string(3, '\1'), ErrUnexpectedEnd, 0, 0, "", "", 3},
      {"clean end", "", ErrEndOfStream, 0, 0, "", "", 0},
      {"repeated field keeps the last", Length(4) + Unhex("08 01 08 09 "), {}, 9, 4, "", "", 12},
      {"unknown field dropped", Length(5) + Unhex("08 02 22 01 7a "), {}, 2, 5, "", "", 13},
      {"both payloads", Length(6) + Unhex("12 01 61 1a 01 62 "), {}, 0, 6, "a", "b", 14},
      {"body cut short", Length(10) + "abc", ErrUnexpectedEnd, 0, 0, "", "", 11},
  };
  for (const auto& c : cases) {
    StringStream s(c.input);
    auto p = RecvPackage(s);
    EXPECT_EQ(s.Pos(), c.consumed) << c.name;
    if (c.err) {
      ASSERT_FALSE(p.has_value()) << c.name;
      EXPECT_EQ(p.error(), c.err) << c.name;
      continue;
    }
    ASSERT_TRUE(p.has_value()) << c.name << ": " << p.error().Text();
    EXPECT_EQ(p->MsgID, c.msgID) << c.name;
    EXPECT_EQ(p->Size, c.size) << c.name;
    EXPECT_EQ(p->Data, c.data) << c.name;
    EXPECT_EQ(p->Dataplus, c.dataplus) << c.name;
    EXPECT_EQ(p->Session, nullptr);
  }
}

std::string Varint(uint64_t v) {
  std::string out;
  for (; v >= 0x80; v >>= 7) out.push_back(static_cast<char>(v | 0x80));
  out.push_back(static_cast<char>(v));
  return out;
}

std::string Field(uint8_t key, std::string_view bytes) {
  return static_cast<char>(key) + Varint(bytes.size()) + std::string(bytes);
}

// Record bodies of every layout the readers that decode in place must tell apart: the writer's,
// and those that go to the record decoder.
std::vector<std::pair<std::string, std::string>> Bodies() {
  std::vector<std::pair<std::string, std::string>> bodies = {
      {"writer's layout", "\x08\x05" + Field(0x12, "head") + Field(0x1a, std::string(70000, 'b'))},
      {"Data past the window", Field(0x12, std::string(5000, 'd'))},
      {"Data of exactly 64 KiB", "\x08\x07" + Field(0x12, std::string(65536, 'd'))},
      {"Dataplus before Data", Field(0x1a, "b") + Field(0x12, "a")},
      {"Data repeated", Field(0x12, "a") + Field(0x12, std::string(9000, 'z'))},
      {"MsgID after Data", Field(0x12, std::string(300, 'a')) + "\x08\x09"},
      {"unknown field between", Field(0x12, "a") + Field(0x22, "zz") + Field(0x1a, "b")},
      {"empty Data written", Field(0x12, "") + Field(0x1a, "b")},
      {"key in two bytes", "\x92\x00" + Field(0x1a, "b")},
      {"Data longer than the body",
       "\x12\x05"
       "ab"},
      {"MsgID varint too long", std::string(10, '\xff') + "\x01"},
      {"MsgID varint cut", "\x08\xff"},
      {"wrong wire type", "\x10\x01"},
  };
  // A key or a length on either side of the window's edge.
  for (size_t n = 4080; n < 4100; n++) {
    bodies.push_back({"edge " + std::to_string(n),
                      "\x08\x05" + Field(0x12, std::string(n, 'd')) + Field(0x1a, "tail")});
  }
  return bodies;
}

// The stream reader decodes while it reads; whatever the body's layout, it must come to what the
// record decoder makes of the whole body, and read the frame to its end.
TEST(Packet, StreamReaderAgreesWithTheRecordDecoder) {
  testing::LogFile();
  for (const auto& [name, body] : Bodies()) {
    protos::Packet rec;
    const platform::error::Error want = rec.Unmarshal(body);
    const std::string frame = Length(body.size()) + body;
    StringStream s(frame);
    auto p = RecvPackage(s);
    EXPECT_EQ(s.Pos(), frame.size()) << name;
    if (want) {
      ASSERT_FALSE(p.has_value()) << name;
      EXPECT_EQ(p.error().Text(), want.Text()) << name;
      continue;
    }
    ASSERT_TRUE(p.has_value()) << name << ": " << p.error().Text();
    EXPECT_EQ(p->MsgID, rec.MsgID) << name;
    EXPECT_EQ(p->Size, body.size()) << name;
    EXPECT_EQ(p->Data, rec.Data.value_or("")) << name;
    EXPECT_EQ(p->Dataplus, rec.Dataplus.value_or("")) << name;
  }
}

// A stream that ends inside the body, wherever: an unexpected end, and nothing past what came.
TEST(Packet, StreamReaderCutInsideTheBody) {
  const std::string frame = *MarshalPacket(3, std::string(5000, 'd'), std::string(70000, 'p'));
  for (size_t cut :
       {size_t{9}, size_t{12}, size_t{4104}, size_t{5010}, size_t{40000}, frame.size() - 1}) {
    StringStream s(frame.substr(0, cut));
    auto p = RecvPackage(s);
    ASSERT_FALSE(p.has_value()) << cut;
    EXPECT_EQ(p.error(), ErrUnexpectedEnd) << cut;
    EXPECT_EQ(s.Pos(), cut);
  }
  StringStream s(frame.substr(0, 8));
  auto p = RecvPackage(s);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error(), ErrEndOfStream);
}

// A large payload is read by the stream straight into the packet's Data: no second copy.
TEST(Packet, LargePayloadIsReadInPlace) {
  class Spy final : public ByteStream {
   public:
    explicit Spy(std::string data) : s_(std::move(data)) {}
    platform::error::Error ReadExact(std::span<uint8_t> buf) override {
      if (buf.size() > largest.size()) largest = buf;
      return s_.ReadExact(buf);
    }
    platform::error::Error WriteAll(std::string_view) override { return {}; }
    void SetDeadline(std::optional<Clock::time_point>) override {}
    void Close() override {}
    std::string RemoteAddr() const override { return ""; }
    std::span<uint8_t> largest;

   private:
    StringStream s_;
  };
  // Within the reader's first piece, so that the buffer a copying reader reads into is still
  // held when the copy is made, and the two cannot share an address.
  const std::string payload(60000, 'd');
  Spy s(*MarshalPacket(7, payload, std::nullopt));
  auto p = RecvPackage(s);
  ASSERT_TRUE(p.has_value());
  ASSERT_EQ(p->Data, payload);
  const auto* data = reinterpret_cast<const uint8_t*>(p->Data.data());
  EXPECT_GE(s.largest.size(), payload.size() - 4096);
  EXPECT_GE(s.largest.data(), data);
  EXPECT_LE(s.largest.data() + s.largest.size(), data + p->Data.size());
}

// 2^30 passes the limit: the reader goes on to the body, which this source cuts short.
TEST(Packet, LimitIsInclusive) {
  StringStream s(Length(max_size) + "abc");
  auto p = RecvPackage(s);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error(), ErrUnexpectedEnd);
  EXPECT_EQ(s.Pos(), 11u);
}

TEST(Packet, UndecodableBodyIsLogged) {
  testing::LogFile();
  StringStream s(Length(2) + Unhex("0a 05 "));
  auto p = RecvPackage(s);
  ASSERT_FALSE(p.has_value());
  EXPECT_NE(testing::LogText().find("recv packet proto unmarshal error:" + p.error().Text()),
            std::string::npos);
}

TEST(Packet, MessageReader) {
  struct Case {
    const char* name;
    std::string message;
    platform::error::Error err;
    uint64_t msgID, size;
    std::string data;
  };
  std::vector<Case> cases = {
      {"7 bytes", std::string(7, '\0'), ErrShortMessage, 0, 0, ""},
      {"8 bytes whatever L says", Length(3), {}, 0, 3, ""},
      {"L=100 with 20 following",
       Length(100) + Unhex("12 12 ") + std::string(18, 'q'),
       {},
       0,
       100,
       std::string(18, 'q')},
      {"over the limit", Length(max_size + 1), ErrPacketSizeTooBig, 0, 0, ""},
      {"data frame", Unhex("07 00 00 00 00 00 00 00 08 05 12 03 61 62 63 "), {}, 5, 7, "abc"},
  };
  for (const auto& c : cases) {
    for (bool inPlace : {false, true}) {
      auto p = inPlace ? RecvWsPackageTaking(std::string(c.message)) : RecvWsPackage(c.message);
      if (c.err) {
        ASSERT_FALSE(p.has_value()) << c.name;
        EXPECT_EQ(p.error(), c.err) << c.name;
        continue;
      }
      ASSERT_TRUE(p.has_value()) << c.name << ": " << p.error().Text();
      EXPECT_EQ(p->MsgID, c.msgID) << c.name;
      EXPECT_EQ(p->Size, c.size) << c.name;
      EXPECT_EQ(p->Data, c.data) << c.name;
    }
  }
}

// The reader that decodes in the message's own buffer gives what the record decoder gives, for
// the writer's layouts and for every other one it hands over.
TEST(Packet, InPlaceMessageReaderAgrees) {
  const std::string big(70000, 'b');
  std::vector<std::string> bodies = {
      "",
      Unhex("08 05 "),
      Unhex("12 03 61 62 63 "),
      Unhex("08 09 12 00 "),
      Unhex("08 09 12 03 61 62 63 1a 02 78 79 "),              // Dataplus after the payload
      Unhex("08 09 12 03 61 62 "),                             // the payload cut short
      Unhex("08 09 12 02 61 62 63 "),                          // a byte past the payload
      Unhex("08 09 12 02 61 62 20 01 "),                       // an unknown field after it
      Unhex("12 01 61 08 05 "),                                // MsgID after the payload
      Unhex("08 ff ff ff ff ff ff ff ff ff ff 01 12 01 61 "),  // MsgID's varint too long
      Unhex("08 ff "),
      Unhex("08 05 12 "),
      *MarshalPacket(77, big, std::nullopt),
      *MarshalPacket(0, big, std::string("plus")),
  };
  for (size_t i = 0; i < bodies.size(); i++) {
    // The marshalled frames come whole; the others get their length in front.
    const std::string message =
        i + 2 >= bodies.size() ? bodies[i] : Length(bodies[i].size()) + bodies[i];
    auto want = RecvWsPackage(std::string_view(message));
    auto got = RecvWsPackageTaking(std::string(message));
    ASSERT_EQ(got.has_value(), want.has_value()) << i;
    if (!want) {
      EXPECT_EQ(got.error(), want.error()) << i;
      continue;
    }
    EXPECT_EQ(got->MsgID, want->MsgID) << i;
    EXPECT_EQ(got->Size, want->Size) << i;
    EXPECT_EQ(got->Data, want->Data) << i;
    EXPECT_EQ(got->Dataplus, want->Dataplus) << i;
  }
}

// The message reader that takes its message gives what the copying one gives, whatever the
// layout, whatever L says, and with bytes after the record.
TEST(Packet, TakingMessageReaderAgreesWithTheCopyingOne) {
  testing::LogFile();
  auto bodies = Bodies();
  bodies.push_back({"Dataplus larger than Data",
                    "\x08\x05" + Field(0x12, "head") + Field(0x1a, std::string(900, 'b'))});
  bodies.push_back({"Dataplus alone", Field(0x1a, "b")});
  bodies.push_back({"MsgID alone", "\x08\x05"});
  bodies.push_back({"nothing", ""});
  std::vector<std::pair<std::string, std::string>> messages = {
      {"7 bytes", std::string(7, '\0')},
      {"over the limit", Length(max_size + 1) + Field(0x12, "a")},
  };
  for (const auto& [name, body] : bodies) {
    messages.push_back({name, Length(body.size()) + body});
    messages.push_back({name + ", L short", Length(body.size() / 2) + body});
    messages.push_back({name + ", then a byte", Length(body.size()) + body + "\x08"});
  }
  for (const auto& [name, message] : messages) {
    auto want = RecvWsPackage(message);
    auto got = RecvWsPackageTaking(message);
    if (!want) {
      ASSERT_FALSE(got.has_value()) << name;
      EXPECT_EQ(got.error().Text(), want.error().Text()) << name;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << name << ": " << got.error().Text();
    EXPECT_EQ(got->MsgID, want->MsgID) << name;
    EXPECT_EQ(got->Size, want->Size) << name;
    EXPECT_EQ(got->Data, want->Data) << name;
    EXPECT_EQ(got->Dataplus, want->Dataplus) << name;
  }
}

// The writer's frame with a large Data: the message's own buffer becomes Data.
TEST(Packet, TakingMessageReaderKeepsTheMessagesBuffer) {
  std::string message = *MarshalPacket(7, std::string(60000, 'd'), std::string("tail"));
  const char* buffer = message.data();
  auto p = RecvWsPackageTaking(std::move(message));
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->Data, std::string(60000, 'd'));
  EXPECT_EQ(p->Dataplus, "tail");
  EXPECT_EQ(p->Data.data(), buffer);
}

}  // namespace
}  // namespace quellnet::engine
