/*
 * Converts chat messages to BSON for storage and back. Writing appends the fields one by one and
 * skips optional ones that are unset. Reading walks the document once, whatever its field order:
 * ReadFields hands each field to ReadMsg, which fills the members both message types share and
 * passes other names to the type's own reader. A known field of the wrong BSON type stops the read
 * with an error naming it, while unknown names are ignored.
 */
#include "morvela/mongo/documents.h"

#include <fmt/format.h>

#include <cstring>
#include <string_view>

namespace morvela::mongo {
namespace {

using platform::error::Error;
using platform::error::Result;
using platform::mongo::Bson;
using platform::mongo::ObjectId;

// The explicit length keeps text with embedded zero bytes whole; the -1 makes libbson measure the
// key itself.
void AppendText(bson_t* b, const char* key, const std::string& s) {
  bson_append_utf8(b, key, -1, s.data(), static_cast<int>(s.size()));
}

void AppendBinary(bson_t* b, const char* key, const std::vector<uint8_t>& v) {
  bson_append_binary(b, key, -1, BSON_SUBTYPE_BINARY, v.data(), static_cast<uint32_t>(v.size()));
}

void AppendId(bson_t* b, const std::optional<ObjectId>& id) {
  if (!id) return;
  bson_oid_t oid = id->ToOid();
  bson_append_oid(b, "_id", -1, &oid);
}

void AppendTimes(bson_t* b, const std::optional<Time>& updateAt,
                 const std::optional<Time>& createAt) {
  // Time counts milliseconds, the unit of a BSON date, so the count goes in unconverted.
  if (updateAt) bson_append_date_time(b, "updateAt", -1, updateAt->time_since_epoch().count());
  if (createAt) bson_append_date_time(b, "createAt", -1, createAt->time_since_epoch().count());
}

// Reads one field into the member it names; fields of other names are ignored.
class FieldReader {
 public:
  // Borrows the iterator and caches the current key, so a reader serves just the field the
  // iterator stands on and must not be used after it moves.
  explicit FieldReader(bson_iter_t* it) : it_(it), key_(bson_iter_key(it)) {}

  bool Is(std::string_view key) const { return key_ == key; }

  Error Text(std::string& out) const {
    if (!BSON_ITER_HOLDS_UTF8(it_)) return Mismatch("text");
    uint32_t len = 0;
    const char* s = bson_iter_utf8(it_, &len);
    out.assign(s, len);
    return {};
  }
  Error Binary(std::vector<uint8_t>& out) const {
    if (!BSON_ITER_HOLDS_BINARY(it_)) return Mismatch("binary");
    bson_subtype_t subtype;
    uint32_t len = 0;
    const uint8_t* data = nullptr;
    bson_iter_binary(it_, &subtype, &len, &data);
    // The subtype is fetched but not compared, so binary data of any subtype is accepted.
    out.assign(data, data + len);
    return {};
  }
  template <class Int>
  Error Number(Int& out) const {
    if (!BSON_ITER_HOLDS_NUMBER(it_)) return Mismatch("number");
    // Doubles lose their fraction, and a narrower member keeps the low bits: 200 read into an
    // int8_t becomes -56.
    out = static_cast<Int>(bson_iter_as_int64(it_));
    return {};
  }
  Error Id(std::optional<ObjectId>& out) const {
    if (!BSON_ITER_HOLDS_OID(it_)) return Mismatch("object id");
    out = ObjectId::FromOid(*bson_iter_oid(it_));
    return {};
  }
  Error Date(std::optional<Time>& out) const {
    if (!BSON_ITER_HOLDS_DATE_TIME(it_)) return Mismatch("date");
    out = Time(std::chrono::milliseconds(bson_iter_date_time(it_)));
    return {};
  }

 private:
  // A BSON null ends here too: a field may be absent, but when present it must have the expected
  // type.
  Error Mismatch(const char* want) const {
    return Error::New(fmt::format("field \"{}\" is not a {}", key_, want));
  }
  bson_iter_t* it_;
  std::string_view key_;
};

// Calls read(FieldReader) for every field of doc and stops at the first error.
template <class Fn>
Error ReadFields(const bson_t* doc, Fn read) {
  bson_iter_t it;
  if (!bson_iter_init(&it, doc)) return Error::New("invalid BSON document");
  while (bson_iter_next(&it)) {
    if (Error e = read(FieldReader(&it))) return e;
  }
  return {};
}

// Reads the fields both message documents have, and hands the others to readOwn.
template <class Msg, class Fn>
Error ReadMsg(const bson_t* doc, Msg& out, Fn readOwn) {
  // Decodes into a fresh message and moves it out only on success. After an error the caller's
  // object is unchanged, and after a success the fields the document lacks hold defaults, not what
  // the object held before.
  Msg m;
  Error e = ReadFields(doc, [&m, &readOwn](const FieldReader& f) -> Error {
    if (f.Is("_id")) return f.Id(m.ID);
    if (f.Is("msg_key")) return f.Text(m.MsgKey);
    if (f.Is("msg_id")) return f.Number(m.MsgID);
    if (f.Is("from_addr")) return f.Text(m.FromAddr);
    if (f.Is("content")) return f.Binary(m.Content);
    if (f.Is("msg_type")) return f.Number(m.MsgType);
    if (f.Is("state")) return f.Number(m.State);
    if (f.Is("is_old")) return f.Number(m.IsOld);
    if (f.Is("updateAt")) return f.Date(m.UpdateAt);
    if (f.Is("createAt")) return f.Date(m.CreateAt);
    return readOwn(f, m);
  });
  if (e) return e;
  out = std::move(m);
  return {};
}

}  // namespace

// BasicMsgModel::Update sends this document under $set, so an unset CreateAt leaves the stored
// date untouched, whereas an empty text or a zero overwrites the stored value.
Bson ToBson(const SingleMsg& m) {
  Bson b(bson_new());
  AppendId(b.get(), m.ID);
  AppendText(b.get(), "msg_key", m.MsgKey);
  bson_append_int64(b.get(), "msg_id", -1, m.MsgID);
  AppendText(b.get(), "from_addr", m.FromAddr);
  AppendText(b.get(), "to_addr", m.ToAddr);
  AppendBinary(b.get(), "content", m.Content);
  bson_append_int32(b.get(), "msg_type", -1, m.MsgType);
  bson_append_int32(b.get(), "state", -1, m.State);
  bson_append_int64(b.get(), "send_time", -1, m.SendTime);
  bson_append_int64(b.get(), "read_time", -1, m.ReadTime);
  bson_append_int32(b.get(), "is_old", -1, m.IsOld);
  AppendTimes(b.get(), m.UpdateAt, m.CreateAt);
  return b;
}

Bson ToBson(const GroupMsg& m) {
  Bson b(bson_new());
  AppendId(b.get(), m.ID);
  AppendText(b.get(), "msg_key", m.MsgKey);
  bson_append_int64(b.get(), "msg_id", -1, m.MsgID);
  AppendText(b.get(), "from_addr", m.FromAddr);
  AppendBinary(b.get(), "content", m.Content);
  bson_append_int32(b.get(), "msg_type", -1, m.MsgType);
  bson_append_int32(b.get(), "state", -1, m.State);
  AppendText(b.get(), "at_list", m.AtList);
  bson_append_int32(b.get(), "is_old", -1, m.IsOld);
  AppendTimes(b.get(), m.UpdateAt, m.CreateAt);
  return b;
}

Error FromBson(const bson_t* doc, SingleMsg& out) {
  return ReadMsg(doc, out, [](const FieldReader& f, SingleMsg& m) -> Error {
    if (f.Is("to_addr")) return f.Text(m.ToAddr);
    if (f.Is("send_time")) return f.Number(m.SendTime);
    if (f.Is("read_time")) return f.Number(m.ReadTime);
    return {};
  });
}

// Names only a single-chat message has, such as to_addr, fall through here and are ignored.
Error FromBson(const bson_t* doc, GroupMsg& out) {
  return ReadMsg(doc, out, [](const FieldReader& f, GroupMsg& m) -> Error {
    if (f.Is("at_list")) return f.Text(m.AtList);
    return {};
  });
}

}  // namespace morvela::mongo
