/*
 * Feeds hand-encoded user messages to SendMsg and its handler, then reads the results back from a
 * MongoDB collection and an SQL database. A test fills a Msg, Encode turns it into record bytes,
 * and Docs or Ids fetch the documents stored under the conversation key. The stores and the
 * collection are shared by the suite, so tests stay apart by using different addresses and
 * therefore different keys. Message ids count per key, which is why a test can expect them to
 * start at 1.
 */
#include "morvela/synclog/send_msg.h"

#include <gtest/gtest.h>
#include <mongoc/mongoc.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>

#include "morvela/improto/improto.h"
#include "morvela/model/testing.h"
#include "morvela/synclog/first_msg.h"
#include "morvela/synclog/handlers.h"
#include "morvela/synclog/replay.h"
#include "platform/mongo/collection.h"
#include "quellnet/nodeStore/address.h"

namespace morvela::synclog {
namespace {

using platform::error::Error;
using platform::mongo::Bson;
using quellnet::nodeStore::B58String;

// Appends v in base 128, lowest seven bits first, with the top bit set on each byte but the last.
// 300 becomes 0xac 0x02: the low byte of 300 | 0x80 is 0xac, and 300 >> 7 is 2.
void Varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>(v | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

// Writes a length-delimited field: tag, length, raw bytes. The tag is the field number times 8
// plus wire type 2, so field 21 gives 170, itself a two-byte varint, 0xaa 0x01.
void Bytes(std::string& out, int field, const std::string& v) {
  Varint(out, static_cast<uint64_t>(field) << 3 | 2);
  Varint(out, v.size());
  out += v;
}

struct Msg {
  std::string from{}, to{}, puk = "\x01\xab", content = "hi", cmd{};
  int64_t msgType = 1;
};

// The user message record as the old service stored it.
std::string Encode(const Msg& m) {
  std::string out;
  Bytes(out, 1, m.from);
  Bytes(out, 2, m.to);
  Bytes(out, 4, m.puk);
  Bytes(out, 7, m.content);
  Varint(out, 11 << 3);
  // A negative type goes out as its 64-bit two's complement, so -1 takes ten bytes.
  Varint(out, static_cast<uint64_t>(m.msgType));
  if (!m.cmd.empty()) Bytes(out, 21, m.cmd);
  Bytes(out, 30, "unknown field");
  return out;
}

std::span<const uint8_t> Span(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

int64_t Int(const bson_t* doc, const char* key) {
  bson_iter_t it;
  EXPECT_TRUE(bson_iter_init_find(&it, doc, key)) << key;
  return bson_iter_as_int64(&it);
}

// The chat request stored as a document's content.
improto::SingleChatReq Request(const bson_t* doc) {
  improto::SingleChatReq req;
  bson_iter_t it;
  EXPECT_TRUE(bson_iter_init_find(&it, doc, "content") && BSON_ITER_HOLDS_BINARY(&it));
  bson_subtype_t sub;
  uint32_t len = 0;
  const uint8_t* bin = nullptr;
  // bin points into the document's own memory, so doc must stay alive until Unmarshal has read it.
  bson_iter_binary(&it, &sub, &len, &bin);
  EXPECT_TRUE(improto::Unmarshal({bin, len}, &req).ok());
  return req;
}

// Keeps the stores under test next to a direct handle on the same collection, so results are not
// read through the model that wrote them.
class SendMsgTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env_ = new model::testing::Env(model::testing::FreshEnv("sync_sendmsg", 13));
    std::string uri = platform::testenv::Get("MORVELA_MONGO_URI");
    // A new object id in the name gives each run its own collection, so earlier documents cannot
    // upset the counts.
    std::string name = "single_" + platform::mongo::ObjectId::New().Hex();
    // A server that is gone fails the suite here, before any test uses what was not made.
    auto single = mongo::NewSingleMsgModel(uri, "Message", name);
    ASSERT_TRUE(single.has_value()) << single.error().Text();
    auto versions = model::NewMessageVersionsModel(env_->db, env_->cache);
    ASSERT_TRUE(versions.has_value()) << versions.error().Text();
    auto client = platform::mongo::Client::ForURI(uri);
    ASSERT_TRUE(client.has_value()) << client.error().Text();
    models_.singleMsg = *single;
    models_.messageVersions = *versions;
    coll_ = new platform::mongo::Collection(*client, "Message", name);
  }

  // The stored documents of key, ordered by message id.
  std::vector<Bson> Docs(const std::string& key) {
    Bson filter(BCON_NEW("msg_key", BCON_UTF8(key.c_str())));
    auto docs = coll_->Find(filter.get());
    if (!docs) {
      ADD_FAILURE() << docs.error().Text();
      return {};
    }
    std::sort(docs->begin(), docs->end(), [](const Bson& a, const Bson& b) {
      return Int(a.get(), "msg_id") < Int(b.get(), "msg_id");
    });
    // The vector sits inside a Result, so without the explicit move it would be copied.
    return std::move(*docs);
  }

  std::vector<int64_t> Ids(const std::string& key) {
    std::vector<int64_t> ids;
    for (const Bson& d : Docs(key)) ids.push_back(Int(d.get(), "msg_id"));
    return ids;
  }

  // The string from Encode lives until SendMsg returns, which keeps the span valid.
  platform::error::Error Send(const Msg& m, int64_t ts = 1700000000123) {
    return SendMsg(models_, Span(Encode(m)), ts);
  }

  static model::testing::Env* env_;
  static SendMsgModels models_;
  static platform::mongo::Collection* coll_;
};
model::testing::Env* SendMsgTest::env_;
SendMsgModels SendMsgTest::models_;
platform::mongo::Collection* SendMsgTest::coll_;

TEST(SendMsgKeyTest, CombinedKeyAndSelfMessages) {
  EXPECT_EQ(GetCombinedKey("b", "a"), "a_b");
  EXPECT_EQ(GetCombinedKey("a", "b"), "a_b");
  EXPECT_EQ(GetCombinedKey("Z", "a"), "Z_a");  // byte order: upper case first
  EXPECT_EQ(GetCombinedKey("ab", "a"), "a_ab");
  EXPECT_TRUE(IsContinueMsg("", ""));
  EXPECT_TRUE(IsContinueMsg("x", "x"));
  EXPECT_FALSE(IsContinueMsg("x", "y"));
}

// Swapping sender and receiver must not start a second conversation: the three messages get ids 1,
// 2 and 3 under one key. The last has its own timestamp, so the time checks cannot pass on the
// default.
TEST_F(SendMsgTest, BothDirectionsShareOneConversation) {
  Msg ab{.from = "\x01\x02", .to = "\x03\x04"};
  Msg ba{.from = "\x03\x04", .to = "\x01\x02"};
  ASSERT_TRUE(Send(ab).ok());
  ASSERT_TRUE(Send(ba).ok());
  ASSERT_TRUE(Send(ab, 1700000000999).ok());
  std::string a = B58String(ab.from), b = B58String(ab.to);
  std::string key = GetCombinedKey(a, b);
  // Worked out from the base58 texts, because the key compares those and not the raw address
  // bytes.
  EXPECT_EQ(key, (a < b ? a : b) + "_" + (a < b ? b : a));
  auto docs = Docs(key);
  ASSERT_EQ(docs.size(), 3u);
  EXPECT_EQ(Ids(key), (std::vector<int64_t>{1, 2, 3}));

  // The last document: fields, times to the millisecond, and the chat request it carries.
  const bson_t* last = docs[2].get();
  bson_iter_t it;
  ASSERT_TRUE(bson_iter_init_find(&it, last, "from_addr"));
  EXPECT_STREQ(bson_iter_utf8(&it, nullptr), a.c_str());
  ASSERT_TRUE(bson_iter_init_find(&it, last, "createAt"));
  EXPECT_EQ(bson_iter_date_time(&it), 1700000000999);
  ASSERT_TRUE(bson_iter_init_find(&it, last, "updateAt"));
  EXPECT_EQ(bson_iter_date_time(&it), 1700000000999);
  EXPECT_EQ(Int(last, "is_old"), 1);
  EXPECT_EQ(Int(last, "state"), 0);
  improto::SingleChatReq req = Request(last);
  EXPECT_EQ(req.receiveraddr(), b);
  EXPECT_EQ(req.senderpuk(), "01ab");
  EXPECT_TRUE(req.has_messagetype());
  EXPECT_EQ(req.messagetype(), improto::MESSAGE_TYPE_NORMAL);
  EXPECT_EQ(req.content(), "hi");
  // The request carries the receiver's address and the sender's key; the opposite pair stays
  // empty.
  EXPECT_EQ(req.senderaddr(), "");
  EXPECT_EQ(req.receiverpuk(), "");
}

// "5" and "500" only resemble the clearing command, so they are stored and bring the count to
// five. "50" deletes all five and is then stored itself with id 6, because deleting documents does
// not reset the counter.
TEST_F(SendMsgTest, ClearingCommandDeletesAndIdsGoOn) {
  Msg m{.from = "\x11", .to = "\x12"};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Send(m).ok());
  std::string key = GetCombinedKey(B58String(m.from), B58String(m.to));
  for (const char* notClearing : {"5", "500"}) {
    m.cmd = notClearing;
    ASSERT_TRUE(Send(m).ok());
  }
  EXPECT_EQ(Ids(key), (std::vector<int64_t>{1, 2, 3, 4, 5}));
  m.cmd = "50";
  ASSERT_TRUE(Send(m).ok());
  EXPECT_EQ(Ids(key), std::vector<int64_t>{6});
}

// The type is cut to its low byte and read as signed: 257 is 0x101 and becomes 1, 200 becomes 200
// - 256 = -56, and -1 keeps 0xff and stays -1. A separate receiver per case gives each its own
// conversation with one document.
TEST_F(SendMsgTest, MessageTypeKeepsLowByteAndEmptyContentStillCarriesRequest) {
  struct {
    std::string to;
    int64_t msgType;
    int64_t stored;
  } cases[] = {{"\x21", 257, 1}, {"\x22", 200, -56}, {"\x23", -1, -1}};
  for (const auto& c : cases) {
    Msg m{.from = "\x20", .to = c.to, .content = "", .msgType = c.msgType};
    ASSERT_TRUE(Send(m).ok());
    auto docs = Docs(GetCombinedKey(B58String(m.from), B58String(c.to)));
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(Int(docs[0].get(), "msg_type"), c.stored) << c.msgType;
    improto::SingleChatReq req = Request(docs[0].get());
    EXPECT_EQ(req.receiveraddr(), B58String(c.to));
    EXPECT_EQ(req.senderpuk(), "01ab");
    EXPECT_TRUE(req.has_messagetype());
  }
}

// A self message succeeds but leaves no document, no counter row and no change in the statistics,
// since SendMsg returns before reaching them. An undecodable record must give an error instead.
TEST_F(SendMsgTest, SelfMessageAndBadInputWriteNothing) {
  // Both counters are global and other tests raise them, so only the difference from here counts.
  uint64_t handled = singleMsgHandler.load(), added = singleMsgAddHandler.load();
  Msg self{.from = "\x31", .to = "\x31"};
  ASSERT_TRUE(Send(self).ok());
  EXPECT_TRUE(Docs(GetCombinedKey(B58String(self.from), B58String(self.to))).empty());
  EXPECT_EQ(singleMsgHandler.load(), handled);
  EXPECT_EQ(singleMsgAddHandler.load(), added);
  auto row = env_->db->QueryRow("select count(*) from message_versions where msg_key = ?",
                                {GetCombinedKey(B58String(self.from), B58String(self.to))});
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Int(0), 0);

  // Truncated, a wrong wire type for a known field, and field number 0.
  for (std::string bad : {std::string("\x0a\x05\x01", 3), std::string("\x08\x01", 2),
                          std::string("\x5a\x01\x01", 3), std::string("\x00\x01", 2)}) {
    // 0x0a announces 5 bytes where one follows; 0x08 sends field 1 as a varint, and 0x5a sends
    // field 11 as bytes. The explicit lengths keep the string that starts with a zero byte from
    // ending up empty.
    EXPECT_FALSE(SendMsg(models_, Span(bad), 0).ok()) << bad.size();
  }
}

// The handler takes its stores from SetSendMsgModels, not from an argument. Both calls run on one
// thread, so the second also requires ThreadCopy to pick up a later Set.
TEST_F(SendMsgTest, HandlerNeedsItsStores) {
  std::string data = Encode(Msg{.from = "\x41", .to = "\x42"});
  SetSendMsgModels({});
  EXPECT_FALSE(SendMsgHandler(1, Span(data), 0).ok());
  SetSendMsgModels(models_);
  EXPECT_TRUE(SendMsgHandler(1, Span(data), 0).ok());
}

TEST_F(SendMsgTest, ChatTextStaysOutOfTheLog) {
  std::ostringstream lines;
  auto previous = spdlog::default_logger();
  auto capture = std::make_shared<spdlog::logger>(
      "capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(lines));
  capture->set_level(spdlog::level::trace);
  spdlog::set_default_logger(capture);
  Msg m{.from = "\x51", .to = "\x52", .content = "the secret plans for tuesday"};
  Error err = Send(m);
  // Restored before the assertion: a failing ASSERT returns at once and would leave a default
  // logger that writes to a destroyed stream.
  spdlog::set_default_logger(previous);
  ASSERT_TRUE(err.ok()) << err.Text();
  // Finding the size proves that the line was captured; otherwise the missing text below would
  // prove nothing.
  EXPECT_NE(lines.str().find("content: 28 bytes"), std::string::npos) << lines.str();
  EXPECT_EQ(lines.str().find("secret plans"), std::string::npos) << lines.str();
}

// A message store that cuts the SQL connection of the allocation after storing, so that the
// allocation's commit fails once the document is in.
class CutAfterInsert {
 public:
  // Borrows both references, which must outlive this object; victim is the SQL connection id to
  // kill.
  CutAfterInsert(mongo::SingleMsgModel& inner, platform::sql::DB& admin, int64_t victim)
      : inner_(inner), admin_(admin), victim_(victim) {}
  // The kill comes after a successful insert, so the caller is told that all went well while its
  // transaction has already lost its connection.
  Error Insert(mongo::SingleMsg& doc) {
    if (Error err = inner_.Insert(doc)) return err;
    auto killed = admin_.Exec("kill ?", {victim_});
    return killed ? Error() : killed.error();
  }
  platform::error::Result<int64_t> Delete(std::string_view id) { return inner_.Delete(id); }

 private:
  mongo::SingleMsgModel& inner_;
  platform::sql::DB& admin_;
  int64_t victim_;
};

// The counter is in SQL and the document in MongoDB, so no single transaction covers both. If the
// commit fails after the insert, the document must be removed, or it would keep an id that the
// counter can hand out again.
TEST_F(SendMsgTest, AFailedCommitTakesTheStoredDocumentBack) {
  // The conversation's first message (no counter row yet) and a later one.
  for (bool first : {true, false}) {
    SCOPED_TRACE(first ? "first message" : "later message");
    std::string key = first ? "cut_first" : "cut_later";
    if (!first) {
      mongo::SingleMsg earlier;
      earlier.MsgKey = key;
      // Goes through the working stores: this document, id 1, must survive the failure that
      // follows.
      ASSERT_TRUE(StoreWithNextId(*models_.messageVersions, *models_.singleMsg, key, earlier).ok());
    }
    auto cfg = platform::sql::TestConfig(1);
    cfg.database = "sync_sendmsg";
    auto victimDb = platform::sql::DB::Open(cfg);
    ASSERT_TRUE(victimDb.has_value()) << victimDb.error().Text();
    // The pool has one connection, so the allocation's transaction runs on this one.
    auto victimId = (*victimDb)->QueryRow("select connection_id()");
    ASSERT_TRUE(victimId.has_value());
    auto versions = model::NewMessageVersionsModel(*victimDb, env_->cache);
    ASSERT_TRUE(versions.has_value());
    // The kill is sent through the suite's own pool, since the victim pool's only connection is
    // busy with the transaction.
    CutAfterInsert store(*models_.singleMsg, *env_->db, victimId->Int(0));
    mongo::SingleMsg doc;
    doc.MsgKey = key;
    EXPECT_FALSE(StoreWithNextId(**versions, store, key, doc).ok());
    // Without an ID the document was not stored at all, and the next check would pass for the
    // wrong reason.
    ASSERT_TRUE(doc.ID.has_value());
    EXPECT_EQ(Ids(key), first ? std::vector<int64_t>{} : std::vector<int64_t>{1});
  }
}

}  // namespace
}  // namespace morvela::synclog
