/*
 * Encodes uploads, hands them to ApplyMsgReceipt and reads the outcome back from the contacts
 * table, the message store and the log. An Item describes one friend change; FriendBody nests it
 * in its records, Raw adds command and version, and Upload joins the list with the uploader's
 * address. The tests share one database through Shared(), so they create new addresses to stay
 * clear of each other's rows.
 */
#include <gtest/gtest.h>

#include "keystore/adapter/base58/base58.h"
#include "morvela/synclog/send_msg.h"
#include "morvela/synclog/user_imports_fixture.h"
#include "wuzoim/protos/data.rec.h"
#include "wuzoim/protos/usermessage.rec.h"

namespace morvela::synclog {
namespace msg_receipt_test {

using platform::mongo::Bson;
using testing::NewAddr;
using testing::NewUser;
using testing::Shared;
using testing::Span;
using testing::Text;

// One side of a friend pair, with addr as the text that the contacts table stores. Brace lists
// fill the fields in order: {b, "second", 0, 0, 1} leaves state and isGroup at 0 and sets isTop.
struct Entry {
  std::string addr{}, remark{};
  int32_t state = 0, isGroup = 0, isTop = 0;
};

// The defaults describe an add or update: opType is above 0 and cmd is the friend command. A
// removal needs opType 0 or a state of -1 on the chosen entry.
struct Item {
  int64_t tagVersion = 0;
  Entry to{}, from{};
  int64_t opType = 1;
  int32_t cmd = 1;
};

// Both keys are derived from the remark, so a check on "ed-first" tells which entry, and which
// item, supplied them.
wuzoim::protos::P2PFriendInfo Info(const Entry& e) {
  wuzoim::protos::P2PFriendInfo f;
  f.CNdAdd = e.addr;
  f.CPs = e.remark;
  f.CPubKey = "ed-" + e.remark;
  f.CPubCurve = "cur-" + e.remark;
  f.CState = e.state;
  f.CIsGroup = e.isGroup;
  f.CIsTop = e.isTop;
  return f;
}

// The body of one friend item: a wrapper holding the address data holding both entries.
std::string FriendBody(const Item& it) {
  // Built from the inside out, the reverse of the order in which ApplyMsgReceipt decodes. Both
  // sides are set because an item without either one is passed over.
  wuzoim::protos::P2PSyncFriendInfo info;
  info.To.emplace() = Info(it.to);
  info.From.emplace() = Info(it.from);
  wuzoim::protos::NewAddressData ad;
  ad.Content = *info.Marshal();
  ad.OpType = it.opType;
  wuzoim::protos::NewUserMessageBase base;
  base.Body = *ad.Marshal();
  return *base.Marshal();
}

// Takes a ready body, so a test can also pass bytes that do not decode.
wuzoim::protos::ToBeUploadData Raw(int64_t tagVersion, const std::string& body, int32_t cmd = 1) {
  wuzoim::protos::ToBeUploadData d;
  d.Cmd = cmd;
  d.TagVersion = tagVersion;
  d.Body = body;
  return d;
}

// ApplyMsgReceipt puts Addr through AddressText; Text(user) is the form it is expected to have in
// the tables.
std::string Upload(const std::string& user, const std::vector<wuzoim::protos::ToBeUploadData>& l) {
  wuzoim::protos::UserMessageRecv recv;
  auto& list = recv.ToBeUploadDataList.emplace();
  list.Addr = user;
  list.List = l;
  return *recv.Marshal();
}

// Keeps the items in the order given, leaving the sorting by tagVersion to the code under test.
std::string Upload(const std::string& user, const std::vector<Item>& items) {
  std::vector<wuzoim::protos::ToBeUploadData> l;
  for (const auto& it : items) l.push_back(Raw(it.tagVersion, FriendBody(it), it.cmd));
  return Upload(user, l);
}

platform::error::Error Apply(const std::string& payload, int64_t ts = 1700000000123) {
  return ApplyMsgReceipt(Shared().models, Span(payload), ts);
}

// A contact never added gives an ErrNotFound error. A removed one is still found, with State -1.
platform::error::Result<model::Contacts> Contact(const std::string& user,
                                                 const std::string& contact) {
  return Shared().models.contacts->FindOneByUserAddrContactAddr(user, contact);
}

TEST(SetMsgReceiptNewTest, AppliesItemsInTagVersionOrder) {
  std::string user = NewUser(), u = Text(user), b = Text(NewAddr()), absent = Text(NewAddr());
  // Listed out of order on purpose. Applied as listed, the removal at 9 would find nothing, and
  // the contact would end with State 0 and Version 2.
  ASSERT_FALSE(Apply(Upload(user, std::vector<Item>{
                                      {.tagVersion = 9, .to = {b}, .from = {u}, .opType = 0},
                                      {.tagVersion = 3, .to = {b, "first"}, .from = {u}},
                                      {.tagVersion = 1, .to = {absent}, .from = {u}, .opType = 0},
                                      {.tagVersion = 5, .to = {b, "second", 0, 0, 1}, .from = {u}},
                                  })));
  // Added at 3, updated at 5, removed at 9; the removal of a contact never held is passed over.
  auto c = Contact(u, b);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->Remark, "second");
  EXPECT_EQ(c->IsTop, 1);
  // The keys are written by the add alone; the update at 5 leaves them as they were.
  EXPECT_EQ(c->EdPuk, "ed-first");
  EXPECT_EQ(c->State, -1);
  // One step for each write: add, update, removal.
  EXPECT_EQ(c->Version, 3);
  EXPECT_TRUE(platform::error::Is(Contact(u, absent).error(), model::ErrNotFound));
}

TEST(SetMsgReceiptNewTest, UploaderOnTheToSideAddsTheFromEntry) {
  std::string user = NewUser(), u = Text(user), f = Text(NewAddr());
  // The uploader stands on the `to` side, so the `from` entry names the contact and supplies
  // remark, role and keys.
  Item add{.to = {u, "to side", 0, 0, 1}, .from = {f, "from side", 0, 1, 0}};
  ASSERT_FALSE(Apply(Upload(user, std::vector<Item>{add}), 1700000000001));
  auto c = Contact(u, f);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->Remark, "from side");
  EXPECT_EQ(c->RoleType, 1);
  EXPECT_EQ(c->EdPuk, "ed-from side");
  EXPECT_EQ(c->CurPuk, "cur-from side");
  // An add copies no top flag, so the 1 on the `to` side shows up only after the update below.
  EXPECT_EQ(c->IsTop, 0);
  EXPECT_EQ(c->CTime, 1700000000001);
  EXPECT_EQ(c->UTime, 1700000000001);
  EXPECT_EQ(c->Version, 1);
  // Choosing `to` here would have made the uploader a contact of themselves.
  EXPECT_FALSE(Contact(u, u).has_value());

  // An update takes remark and top flag from the `to` entry, and makes the contact current again.
  ASSERT_FALSE(Shared().models.contacts->UpdateContact(u, f, {{"state", int64_t{5}}}));
  ASSERT_FALSE(Apply(Upload(user, std::vector<Item>{add}), 1700000000002));
  c = Contact(u, f);
  EXPECT_EQ(c->Remark, "to side");
  EXPECT_EQ(c->IsTop, 1);
  EXPECT_EQ(c->State, 0);
  EXPECT_EQ(c->RoleType, 1);
  // The add, the direct change of state and the second upload make three writes.
  EXPECT_EQ(c->Version, 3);
}

TEST(SetMsgReceiptNewTest, FailedRemovalStopsTheUpload) {
  std::string user = NewUser(), u = Text(user), c = Text(NewAddr()), later = Text(NewAddr());
  ASSERT_FALSE(Apply(Upload(user, std::vector<Item>{{.to = {c}, .from = {u}}})));
  // The removal needs this counter row. Its absence is a failure in its own right, unlike a
  // missing contact, which ApplyFriend passes over.
  ASSERT_TRUE(Shared().env.db->Exec("delete from `user_versions` where `user_addr` = ?", {u}));
  platform::error::Error err =
      Apply(Upload(user, std::vector<Item>{
                             {.tagVersion = 1, .to = {c}, .from = {u}, .opType = 0},
                             {.tagVersion = 2, .to = {later}, .from = {u}},
                         }));
  EXPECT_TRUE(platform::error::Contains(err, "failed to get contact version")) << err.Text();
  EXPECT_EQ(Contact(u, c)->State, 0);
  // Item 2 is not reached: the error ends the upload, which is to be replayed from its start.
  EXPECT_FALSE(Contact(u, later).has_value());
}

int64_t Docs(const std::string& key) {
  Bson filter(BCON_NEW("msg_key", BCON_UTF8(key.c_str())));
  auto docs = Shared().singleMsg->Find(filter.get());
  EXPECT_TRUE(docs.has_value());
  // -1 keeps a failed lookup from passing for the 0 documents that a removal should leave.
  return docs ? static_cast<int64_t>(docs->size()) : -1;
}

// Returns void because ASSERT macros leave the function with a plain return.
void Store(const std::string& key) {
  mongo::SingleMsg doc;
  doc.MsgKey = key;
  doc.MsgID = 1;
  ASSERT_FALSE(Shared().models.singleMsg->Insert(doc));
}

TEST(SetMsgReceiptNewTest, RemovalMarksTheContactAndClearsTheConversation) {
  // Removed by op_type 0, and by a removed state of the chosen entry.
  Item removals[] = {{.opType = 0}, {.opType = 1}};
  // Set on `to`, the entry chosen when the uploader is on the `from` side.
  removals[1].to.state = -1;
  for (Item& removal : removals) {
    std::string user = NewUser(), u = Text(user), c = Text(NewAddr()), other = Text(NewAddr());
    ASSERT_FALSE(Apply(Upload(user, std::vector<Item>{{.to = {c}, .from = {u}}})));
    // The key built here must equal the one the removal passes to ClearMsgByKey, or the three
    // documents would stay.
    std::string key = GetCombinedKey(u, c), otherKey = GetCombinedKey(u, other);
    for (int i = 0; i < 3; ++i) Store(key);
    // A second conversation of the same user shows that the clearing stops at one key.
    Store(otherKey);
    removal.to.addr = c;
    removal.from.addr = u;
    ASSERT_FALSE(Apply(Upload(user, std::vector<Item>{removal})));
    EXPECT_EQ(Contact(u, c)->State, -1);
    EXPECT_EQ(Docs(key), 0);
    EXPECT_EQ(Docs(otherKey), 1);
  }
}

TEST(SetMsgReceiptNewTest, BadItemsAreLoggedAndPassedOver) {
  std::string user = NewUser(), u = Text(user), good = Text(NewAddr());
  wuzoim::protos::NewUserMessageBase badAddrData;
  badAddrData.Body = "\x0a\x7f";
  wuzoim::protos::NewAddressData noFrom;
  // Has only its `to` side: it decodes, but the check for both sides rejects it under the same log
  // line as a decode failure.
  wuzoim::protos::P2PSyncFriendInfo half;
  half.To.emplace() = Info({good});
  noFrom.Content = *half.Marshal();
  wuzoim::protos::NewUserMessageBase noFromBase;
  noFromBase.Body = *noFrom.Marshal();
  // One item for each way to be passed over: wrong command, undecodable body, undecodable address
  // data, missing `from`. The good item comes last to show that the loop goes on after them.
  std::vector<wuzoim::protos::ToBeUploadData> items = {
      Raw(1, FriendBody({.to = {good}, .from = {u}}), 2),
      Raw(2, "\x0a\x7f"),
      Raw(3, *badAddrData.Marshal()),
      Raw(4, *noFromBase.Marshal()),
      Raw(5, FriendBody({.to = {good, "kept"}, .from = {u}})),
  };
  testing::LogCapture log;
  ASSERT_FALSE(Apply(Upload(user, items)));
  EXPECT_EQ(log.Count("error UpdateContacts err"), 1);
  EXPECT_EQ(log.Count("error UpdateContacts friend.Unmarshal"), 1);
  EXPECT_EQ(log.Count("error UpdateContacts ad.Unmarshal"), 1);
  EXPECT_EQ(log.Count("error UpdateContacts info.Unmarshal"), 1);
  auto c = Contact(u, good);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->Remark, "kept");
  // Items 1 and 4 name the same contact, so a single version step proves that neither of them
  // wrote.
  EXPECT_EQ(c->Version, 1);
}

TEST(SetMsgReceiptNewTest, FailedWritesAreLoggedWithTheirCause) {
  std::string user = NewUser(), u = Text(user), c = Text(NewAddr());
  ASSERT_FALSE(Apply(Upload(user, std::vector<Item>{{.to = {c}, .from = {u}}})));
  // Started after the first upload, so the counts below cover the second one alone.
  testing::LogCapture log;
  // No contact address; a remark beyond what the column holds.
  ASSERT_FALSE(
      Apply(Upload(user, std::vector<Item>{
                             {.tagVersion = 1, .to = {""}, .from = {u}},
                             {.tagVersion = 2, .to = {c, std::string(70000, 'r')}, .from = {u}},
                         })));
  // Both writes fail and the upload still succeeds: failed adds and updates are logged, while a
  // failed removal would have ended it.
  EXPECT_EQ(log.Count("error UpdateContacts AddContact err: contactAddr cannot be empty"), 1);
  EXPECT_EQ(log.Count("error UpdateContacts UpdateContact err: failed to update contact: "), 1);
  EXPECT_EQ(Contact(u, c)->Version, 1);
}

TEST(SetMsgReceiptNewTest, UploadsWithoutUsableUser) {
  std::string c = Text(NewAddr());
  // The `from` address matches no uploader, so `to` would be the contact if these items were ever
  // applied.
  std::vector<Item> items = {{.to = {c}, .from = {"x"}}};
  // Ends in "I", which the base58 alphabet leaves out, so the address fails on a character and not
  // on its length.
  std::string notBase58 = keystore::adapter::base58::Encode(NewAddr()).substr(0, 43) + "I";
  // The first payload does not decode as an upload; the other two decode and then fail on the
  // uploader's address, before an item is looked at.
  struct Case {
    std::string payload, error;
  } cases[] = {
      {"\x3a\x7f", "unexpected EOF"},
      {Upload(std::string(91, 'z'), items), "characters is too long"},
      {Upload(notBase58, items), "is not a base58 digit"},
  };
  for (const auto& cs : cases) {
    platform::error::Error err = Apply(cs.payload);
    EXPECT_TRUE(platform::error::Contains(err, cs.error)) << err.Text();
  }
  // Without an upload list there is nothing to do.
  wuzoim::protos::UserMessageRecv empty;
  empty.FriendVer = 3;
  EXPECT_FALSE(Apply(*empty.Marshal()));
  // Counted over all users, since the failing uploads have no user to search by.
  auto rows =
      Shared().env.db->QueryRow("select count(*) from `contacts` where `contact_addr` = ?", {c});
  EXPECT_EQ(rows->Int(0), 0);
}

}  // namespace msg_receipt_test
}  // namespace morvela::synclog
