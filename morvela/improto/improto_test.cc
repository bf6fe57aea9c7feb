/*
 * Pins down the wire format and the registered schema of the client protocol. Records are built by
 * name from the generated registry, filled from protobuf text form, and compared with expected
 * bytes written as spaced hexadecimal. Other tests cover presence, undeclared enum values, unknown
 * fields, the refusal of invalid UTF-8, and the counts, indexes and JSON names in the registry.
 * The tests that use the fixture rely on its Register call having succeeded first.
 */
#include "morvela/improto/improto.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <memory>

#include "morvela/improto/utf8.h"

namespace morvela::improto {
namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::Message;

// Two lower-case digits per byte with single spaces between, the form of the tables below; no
// bytes give "". The loop variable is unsigned because a negative char would index before the
// digits.
std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The reverse of Hex. Each step skips two digits and a space: for "28 01" i is 0 and then 3, and
// at 6 the loop ends. A text that is not hexadecimal makes std::stoi throw.
std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 2 <= hex.size(); i += 3) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

// Makes an empty record of the generated type with this full name, such as "im_types.RecvMsg",
// which the caller then owns. An unknown name is recorded as a test failure and gives null, so
// check the result before using it.
std::unique_ptr<Message> NewRecord(const std::string& fullName) {
  const auto* desc = DescriptorPool::generated_pool()->FindMessageTypeByName(fullName);
  EXPECT_NE(desc, nullptr) << fullName;
  if (desc == nullptr) return nullptr;
  return std::unique_ptr<Message>(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(desc)->New());
}

class ImprotoTest : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite. The ValidUTF8 test needs no registry and so
  // does without this fixture.
  static void SetUpTestSuite() { ASSERT_TRUE(Register().ok()); }
};

// Each case is checked in both directions. In the first, 12 is field 2 with a length (2 * 8 + 2),
// followed by 3 and "abc"; 28 01 is field 5 as a varint; 32 03 starts the three content bytes of
// field 6. Packed lists share one length: [1, 300] becomes 03 01 ac 02, as 300 is 44 + 2 * 128. A
// negative enum such as NOT_IN_GROUP is widened to 64 bits and takes ten bytes. Fields come out in
// number order, whatever their order in the text.
TEST_F(ImprotoTest, EncodingsOfFilledRecords) {
  struct Case {
    const char* type;
    const char* text;  // text form of the record
    const char* hex;   // its encoding
  } cases[] = {
      // The import's chat requests.
      {"im_types.SingleChatReq", R"(ReceiverAddr: "abc" MessageType: MESSAGE_TYPE_NORMAL
         Content: "\001\002\003")",
       "12 03 61 62 63 28 01 32 03 01 02 03"},
      {"im_types.GroupChatReq",
       R"(GroupAddr: "g1" MessageType: MESSAGE_TYPE_GROUP Content: "\001")",
       "12 02 67 31 18 03 22 01 01"},
      {"im_types.SingleChatReq", "MessageType: MESSAGE_TYPE_NORMAL", "28 01"},
      {"im_types.GroupChatReq", "MessageType: MESSAGE_TYPE_GROUP", "18 03"},
      {"im_types.GroupChatReq", "MessageType: MESSAGE_TYPE_NULL", "18 00"},
      {"im_types.GroupChatReq", "", ""},
      {"im_types.SingleDelByidReq", "MessageId: [1, 300]", "1a 03 01 ac 02"},
      // Presence: optional fields are written when set to zero, plain ones never.
      {"improto.GroupUser", "InGroup: NOT_IN_GROUP", "38 ff ff ff ff ff ff ff ff ff 01"},
      {"improto.SingleMsg", "MsgType: 2", "30 02"},
      {"improto.SingleMsg", "MsgType: MESSAGE_TYPE_NULL", "30 00"},
      {"improto.ModelUser", "ContactResMsgConf: CCT_EVERYOONE", "58 00"},
      {"improto.Favorite", "Id: 0", ""},
      {"improto.Favorite", "State: FAVORITE_STATE_NORAML", "40 00"},
      {"im_types.MessageBase", "HandlerId: P2P_CLI_RECV", "18 91 bf 05"},
      {"im_types.MessageBase", "HandlerId: P2P_REPLY", "18 90 4e"},
      {"im_types.MessageBase", "HandlerId: NULL", ""},
      {"im_types.P2pMsgData", "cmd: 1", "20 01"},
      {"im_types.P2pMsgData", "cmd: CD_GROUP_VOICE_DATA newPushMsg {}", "1a 00"},
      {"im_types.NewPushMsg", "msg_type: MESSAGE_TYPE_NULL", "18 00"},
      {"im_types.NewPushMsg", "hash: 4294967295 count: -1",
       "10 ff ff ff ff ff ff ff ff ff 01 20 ff ff ff ff 0f"},
      {"im_types.NewPushMsg", R"(noticeAddr: ["", "a", "a"])", "0a 00 0a 01 61 0a 01 61"},
      {"im_types.UpdateContactConfReq", R"(contactNodeId: "n" isTop: SWITCH_OFF)",
       "0a 01 6e 10 00"},
      {"im_types.GetContactInfoRes", "otherRelationType: CONTACT_STATE_FRIEND", "80 01 00"},
      {"im_types.HandleRequestAddContactReq", "status: CONTACT_REQUEST_STATE_APPLY singleChat {}",
       "10 00 1a 00"},
      {"im_types.ContactRequestConversationRes", "messages {} messages {}", "4a 00 4a 00"},
      {"im_types.UpdateNoticeVoiceConfigReq", "soundVoiceMsg: SWITCH_OFF", "40 00"},
      {"im_types.DeviceInfo", "isOnline: DEV_NULL platform: PLATFORM_PNULL", "38 00 40 00"},
      {"im_types.UploadUserInfoReq", R"(nic: "" cur_puk: "" avatarId: 0 config: 0
         contactResMsgConf: CCT_EVERYOONE)",
       "12 00 18 00 3a 00 40 00 48 00"},
      {"im_types.CallVideoCheckReq", R"(toAddr: "a")", "12 01 61"},
      {"im_types.pushData", "dataType: UserInfo repeatCounter: -1",
       "08 00 58 ff ff ff ff ff ff ff ff ff 01"},
      {"im_types.UpdateGroupConfReq", "ConfMemberProtection: SWITCH_OFF MaxUserCnt: 0",
       "10 00 38 00"},
      {"im_types.MemberRole", "role: GROUP_ROLE_OWNER", "10 00"},
      {"im_types.DelFavoriteContentReq", "favoriteConId: [1, 300]", "0a 03 01 ac 02"},
      {"im_types.UpdateFavoriteFolderReq", R"(id: 5 path: "a")", "08 05 22 01 61"},
      {"im_types.UpdateFav", "FavoriteID: 7", "20 07"},
      {"im_types.RecvMsg", "MsgId: [1, 2, 3]", "12 03 01 02 03"},
      {"im_types.RecvMsgData", "ContactsVer: 1 RecvGroups {}", "30 01 52 00"},
      {"rpc.NoticeData", "RoleType: PushGroup", "20 02"},
      {"rpc.NoticeData", "RoleType: Null", ""},
      {"rpc.ContactInfo", "isTop: SWITCH_OFF enableVoice: SWITCH_OFF", "50 00 78 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " {" + c.text + "}");
    auto m = NewRecord(c.type);
    ASSERT_NE(m, nullptr);
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(c.text, m.get()));
    auto bytes = Marshal(*m);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().Text();
    EXPECT_EQ(Hex(*bytes), c.hex);

    // Decoding gives the same record back, presence included.
    auto back = NewRecord(c.type);
    // Decoding starts from the expected bytes, not from Marshal's output, so an error made alike
    // in both directions cannot cancel out.
    std::string raw = Unhex(c.hex);
    ASSERT_TRUE(
        Unmarshal({reinterpret_cast<const uint8_t*>(raw.data()), raw.size()}, back.get()).ok());
    // An optional field set to zero is printed and an unset one is not, so comparing the texts
    // compares presence too.
    EXPECT_EQ(back->ShortDebugString(), m->ShortDebugString());
  }
}

TEST_F(ImprotoTest, AccessorsPresenceAndUndeclaredValues) {
  // Absent optional fields read as the enum's zero value; presence tells them apart.
  SingleChatReq req;
  EXPECT_EQ(req.messagetype(), MESSAGE_TYPE_NULL);
  EXPECT_FALSE(req.has_messagetype());
  // Storing the zero value still marks the field as set, and Marshal then writes it: tag 28, value
  // 00.
  req.set_messagetype(MESSAGE_TYPE_NULL);
  EXPECT_TRUE(req.has_messagetype());
  EXPECT_EQ(Hex(*Marshal(req)), "28 00");

  // Undeclared numbers survive and print as digits.
  SingleMsg msg;
  // Field 6 as a varint holding 2, a number its enum does not declare. Proto3 enums are open, so
  // the number is stored in the field itself.
  std::string raw = Unhex("30 02");
  ASSERT_TRUE(Unmarshal({reinterpret_cast<const uint8_t*>(raw.data()), raw.size()}, &msg).ok());
  EXPECT_EQ(msg.msgtype(), 2);
  EXPECT_EQ(msg.ShortDebugString(), "MsgType: 2");
  EXPECT_EQ(EnumInGroup_Name(NOT_IN_GROUP), "NOT_IN_GROUP");
  EnumMsgState state;
  // The schema spells the name NORAML and parsing wants the exact name, so the usual spelling is
  // not found.
  EXPECT_TRUE(EnumMsgState_Parse("MSG_STATE_NORAML", &state));
  EXPECT_FALSE(EnumMsgState_Parse("MSG_STATE_NORMAL", &state));

  // Unknown fields are kept and written back after the known ones; unpacked lists are read.
  struct {
    const char* type;
    const char* in;
    const char* out;
  } rewrites[] = {
      {"im_types.CallVideoCheckReq", "0a 01 61", "0a 01 61"},
      {"im_types.CallVideoCheckReq", "0a 01 61 12 01 62", "12 01 62 0a 01 61"},
      {"im_types.DeviceInfo", "30 05 0a 01 61", "0a 01 61 30 05"},
      {"im_types.DelFavoriteContentReq", "08 01 08 ac 02", "0a 03 01 ac 02"},
      {"im_types.RecvMsg", "10 01 10 02 10 03", "12 03 01 02 03"},
      {"im_types.AddDeviceReq", "28 09", "28 09"},
  };
  // In the second case field 1 (0a) is unknown to CallVideoCheckReq, so it is set aside and
  // follows field 2 in the output. In the fourth, two single varints, 08 01 and 08 ac 02, are read
  // into one list and written back packed under 0a 03.
  for (const auto& r : rewrites) {
    SCOPED_TRACE(std::string(r.type) + " " + r.in);
    auto m = NewRecord(r.type);
    std::string in = Unhex(r.in);
    ASSERT_TRUE(Unmarshal({reinterpret_cast<const uint8_t*>(in.data()), in.size()}, m.get()).ok());
    EXPECT_EQ(Hex(*Marshal(*m)), r.out);
  }
}

TEST_F(ImprotoTest, InvalidUTF8IsRefused) {
  // The byte ff occurs nowhere in valid UTF-8.
  const std::string bad = "ab\xff";
  SingleChatReq direct;
  direct.set_senderaddr(bad);
  EXPECT_FALSE(Marshal(direct).has_value());

  RpcSingleChatReq nested;
  nested.mutable_singlechat()->set_receiveraddr(bad);
  auto e = Marshal(nested);
  ASSERT_FALSE(e.has_value());
  // The name given is that of the field in its own record type, without the path from the outer
  // record that led to it.
  EXPECT_NE(e.error().Text().find("im_types.SingleChatReq.ReceiverAddr"), std::string::npos);

  // The first element is valid, so the refusal shows that the check goes on through the whole
  // list.
  CreateGroupReq list;
  list.add_members("ok");
  list.add_members("\xc0\x80");  // overlong NUL
  EXPECT_FALSE(Marshal(list).has_value());

  // Of two bad fields the one with the lower number is named.
  SingleChatReq two;
  // Set in the opposite order to the field numbers, so the result cannot come from the order of
  // the calls.
  two.set_senderpuk(bad);
  two.set_receiveraddr(bad);
  auto first = Marshal(two);
  ASSERT_FALSE(first.has_value());
  EXPECT_NE(first.error().Text().find("im_types.SingleChatReq.ReceiverAddr"), std::string::npos);

  // Bytes fields take any bytes.
  RPCResponse resp;
  // The text check looks at fields of type string and passes over bytes fields, though both are
  // held in a std::string.
  resp.set_body("\xff\xfe");
  EXPECT_TRUE(Marshal(resp).has_value());

  // RPCResponse.Message (2) holding ff does not decode; truncated input does not either.
  for (const char* hex : {"12 01 ff", "12 05 61", "0a"}) {
    // "12 05 61" announces five bytes and brings one; "0a" stops after the tag, before any length.
    std::string in = Unhex(hex);
    RPCResponse r;
    EXPECT_FALSE(Unmarshal({reinterpret_cast<const uint8_t*>(in.data()), in.size()}, &r).ok())
        << hex;
  }
}

TEST(ValidUTF8, AsciiRunsAroundOtherSequences) {
  // Runs of ASCII longer than a word, ending on and off word boundaries, around the sequences
  // that end a run.
  const std::string run8 = "abcdefgh", run11 = "abcdefghijk";
  // The lengths are 0, 8, 11 and 17, so with eight-byte words the sequence after the run starts on
  // a word boundary twice and three bytes or one byte past it otherwise.
  for (const std::string& run : {std::string(), run8, run11, run8 + run8 + "x"}) {
    SCOPED_TRACE(run.size());
    EXPECT_TRUE(ValidUTF8(run));
    // The run after the sequence shows that the check picks up again behind it.
    EXPECT_TRUE(ValidUTF8(run + "\xc3\xa9" + run));          // é
    EXPECT_TRUE(ValidUTF8(run + "\xf0\x9f\x98\x80" + run));  // U+1F600
    EXPECT_FALSE(ValidUTF8(run + "\xff" + run));
    // Nothing follows the lead byte here, so the check meets the end of the input where a
    // continuation byte is due.
    EXPECT_FALSE(ValidUTF8(run + "\xc3"));                // cut short
    // These bytes would decode to U+D800, the first surrogate, which UTF-8 does not allow.
    EXPECT_FALSE(ValidUTF8(run + "\xed\xa0\x80" + run));  // a surrogate
    // These would decode to U+002F, a slash, which has to be written as the single byte 2f.
    EXPECT_FALSE(ValidUTF8(run + "\xe0\x80\xaf" + run));  // overlong
  }
}

TEST_F(ImprotoTest, RegistryHoldsTheSchema) {
  const auto* pool = DescriptorPool::generated_pool();
  int records = 0, enums = 0, services = 0;
  for (const char* path : SchemaFiles()) {
    const auto* file = pool->FindFileByName(path);
    ASSERT_NE(file, nullptr) << path;
    // The presence rules tested above rest on proto3: a plain field at zero is left out, an
    // optional one is written once set.
    EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
    // Counts top-level records, without any nested in others. The totals below change whenever the
    // schema gains or loses one.
    records += file->message_type_count();
    enums += file->enum_type_count();
    services += file->service_count();
  }
  EXPECT_EQ(records, 121);
  EXPECT_EQ(enums, 24);
  EXPECT_EQ(services, 1);
  EXPECT_EQ(SchemaFiles().size(), 13u);

  const auto* rpcFile = pool->FindFileByName("improto/rpc.proto");
  ASSERT_EQ(rpcFile->dependency_count(), 3);
  // Dependencies are listed in the order of the import statements, so this also fixes their order.
  EXPECT_EQ(rpcFile->dependency(2)->name(), "device_im.proto");
  const auto* svc = pool->FindServiceByName("rpc.rpc");
  ASSERT_NE(svc, nullptr);
  ASSERT_EQ(svc->method_count(), 9);
  // Methods are numbered from 0 in the order of declaration, so inserting one before SingleChat
  // would break this.
  EXPECT_EQ(svc->method(5)->name(), "SingleChat");
  EXPECT_EQ(svc->method(5)->input_type()->full_name(), "rpc.RpcSingleChatReq");
  EXPECT_EQ(svc->method(8)->output_type()->full_name(), "rpc.RPCResponse");

  const auto* chat = pool->FindMessageTypeByName("im_types.SingleChatReq");
  EXPECT_EQ(chat->FindFieldByName("MessageType")->enum_type()->full_name(),
            "improto.EnumMessageType");
  // Protobuf places a proto3 optional field in a one-field oneof named after it with a leading
  // underscore; this confirms that MessageType is declared optional.
  EXPECT_EQ(chat->FindFieldByName("MessageType")->containing_oneof()->name(), "_MessageType");
  // An index is the position in the declaring file, from 0, and has nothing to do with field
  // numbers. A type inserted earlier in the file shifts it.
  EXPECT_EQ(chat->index(), 0);
  EXPECT_EQ(pool->FindMessageTypeByName("im_types.GetGroupChatMsgRes")->index(), 15);
  EXPECT_EQ(pool->FindEnumTypeByName("improto.EnumFavoriteState")->index(), 16);
  EXPECT_EQ(pool->FindEnumTypeByName("im_types.MSGID")->value_count(), 73);

  struct {
    const char* field;
    const char* json;
  } names[] = {{"im_types.UploadUserInfoReq.cur_puk", "curPuk"},
               {"rpc.NoticeMsgInfo.msg_key", "msgKey"},
               {"im_types.NewPushMsg.msg_type", "msgType"},
               {"im_types.SingleChatReq.SenderAddr", "SenderAddr"},
               {"im_types.AddDeviceReq.proxyID", "proxyID"}};
  for (const auto& n : names) {
    const auto* f = pool->FindFieldByName(n.field);
    ASSERT_NE(f, nullptr) << n.field;
    // The default JSON name drops each underscore and capitalises the letter after it, so cur_puk
    // becomes curPuk. SenderAddr has no underscore and keeps its capital S.
    EXPECT_EQ(f->json_name(), n.json) << n.field;
  }

  rpc::NoticeMsgInfo info;
  // The reader accepts the schema's own name, msg_key, as well as the JSON form, msgType. The
  // writer uses the JSON form for both unless told otherwise.
  ASSERT_TRUE(
      google::protobuf::util::JsonStringToMessage(R"({"msg_key": "k", "msgType": 3})", &info).ok());
  std::string json;
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(info, &json).ok());
  EXPECT_EQ(json, R"({"msgType":3,"msgKey":"k"})");
}

}  // namespace
}  // namespace morvela::improto
