/*
 * Turns a transaction into its record JSON text and back by walking one list of fields with two
 * visitors. Writer and Reader both implement Fields, so the calls in BaseFields, InputFields,
 * OutputFields and TypeFields fix the keys for both directions and, through the Writer, the order
 * of the text. Encoding sends the common part and then the type's part to one JsonWriter. Decoding
 * reads "t" first to create the object and then runs the same two lists over it. The Reader holds
 * on to its first error, so DecodeRecordJSON can check once after the whole walk.
 */
#include "wuzo_chain/mining/transaction/tx_record_json.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "utils/json_codec.h"
#include "wuzo_chain/config/config.h"
#include "wuzo_chain/mining/transaction/tx_record_json_fields.h"

namespace wuzo_chain::mining {

namespace record_json {

// The order of these calls is the key order of the text; reading finds members by key and does not
// depend on it.
void InputFields(Vin& v, Fields& f) {
  f.Bytes("puk", v.Puk);
  f.Big("n", v.Nonce);
  f.Bytes("sign", v.Sign);
}

void OutputFields(Vout& v, Fields& f) {
  f.U("value", v.Value);
  f.Address("address", v.Address);
  f.U("frozen_height", v.FrozenHeight);
  f.Bytes("domain", v.Domain);
  f.U("domain_type", v.DomainType);
}

// The totals are stored numbers that nothing here compares with the lists: a text with one output
// and no "vot_t" keeps a total of 0 and is written back so. When decoding, "t" is read a second
// time here, to store it in Type.
void BaseFields(TxBase& b, Fields& f) {
  f.Bytes("h", b.Hash);
  f.U("t", b.Type);
  f.U("vin_t", b.Vin_total);
  f.Inputs("vin", b.Vin);
  f.U("vot_t", b.Vout_total);
  f.Outputs("vot", b.Vout);
  f.U("g", b.Gas);
  f.U("l_h", b.LockHeight);
  f.Bytes("p", b.Payload);
  f.Bytes("bh", b.BlockHash);
  // The field declares no key of its own.
  f.U("GasUsed", b.GasUsed);
  f.Bytes("c", b.Comment);
}

}  // namespace record_json

namespace {

using record_json::Fields;
using utils::JsonWriter;

// The view copies nothing, so it has to be used while the address is alive and unchanged.
std::string_view AddrBytes(const AddressCoin& a) {
  return {reinterpret_cast<const char*>(a.Bytes().data()), a.Bytes().size()};
}

AddressCoin AddrOf(std::string_view b) {
  return AddressCoin(std::vector<uint8_t>(b.begin(), b.end()));
}

// The visitor that writes. Each call emits a key and then exactly one value, null included, so no
// field is left out of the text. The mutable references come from sharing Fields with the Reader;
// nothing is changed through them.
class Writer : public Fields {
 public:
  explicit Writer(JsonWriter& w) : w_(w) {}

  void Bytes(std::string_view key, std::string& v) override { w_.Key(key).Bytes(v); }
  void Text(std::string_view key, std::string& v) override { w_.Key(key).Text(v); }
  void Uint(std::string_view key, uint64_t& v, int) override { w_.Key(key).Uint(v); }
  void Int(std::string_view key, int64_t& v) override { w_.Key(key).Int(v); }
  void Bool(std::string_view key, bool& v) override { w_.Key(key).Bool(v); }
  // JSON has no form for infinity or NaN, so they become null. The Reader takes null as absent,
  // and the field then keeps the initial value of the new object.
  void Double(std::string_view key, double& v) override {
    // The shortest text that reads back as the same double.
    w_.Key(key).Number(std::isfinite(v) ? fmt::format("{}", v) : "null");
  }
  // The decimal digits go out as a bare number without passing through a double or a 64-bit
  // integer, so wide values stay exact.
  void Big(std::string_view key, BigInt& v) override { w_.Key(key).Number(v.Text(10)); }
  void OptBig(std::string_view key, std::optional<BigInt>& v) override {
    w_.Key(key);
    if (v) {
      w_.Number(v->Text(10));
    } else {
      w_.Null();
    }
  }
  void Address(std::string_view key, AddressCoin& v) override { w_.Key(key).Bytes(AddrBytes(v)); }
  // An empty entry becomes null but keeps its place, and ReadBytes turns it back into an empty
  // entry.
  void BytesList(std::string_view key, std::vector<std::string>& v) override {
    List(key, v, [&](std::string& b) { w_.Bytes(b); });
  }
  void AddressList(std::string_view key, std::vector<AddressCoin>& v) override {
    List(key, v, [&](AddressCoin& a) { w_.Bytes(AddrBytes(a)); });
  }
  void Input(std::string_view key, Vin& v) override {
    w_.Key(key);
    Object([&] { record_json::InputFields(v, *this); });
  }
  void Inputs(std::string_view key, std::vector<Vin>& v) override {
    List(key, v, [&](Vin& in) { Object([&] { record_json::InputFields(in, *this); }); });
  }
  void Outputs(std::string_view key, std::vector<Vout>& v) override {
    List(key, v, [&](Vout& out) { Object([&] { record_json::OutputFields(out, *this); }); });
  }

 private:
  template <class F>
  void Object(F&& body) {
    w_.BeginObject();
    body();
    w_.EndObject();
  }
  // An empty list is written as null, as an unset list is.
  template <class T, class F>
  void List(std::string_view key, std::vector<T>& v, F&& each) {
    w_.Key(key);
    if (v.empty()) {
      w_.Null();
      return;
    }
    w_.BeginArray();
    for (T& e : v) each(e);
    w_.EndArray();
  }

  JsonWriter& w_;
};

// The visitor that reads one JSON object. It borrows the object, which must outlive it. A missing
// member is no error; once a value is refused, Take finds nothing more and the rest of the walk
// reads no further values.
class Reader : public Fields {
 public:
  explicit Reader(const nlohmann::json& obj) : obj_(&obj) {}

  Error err;

  void Bytes(std::string_view key, std::string& v) override {
    if (const auto* j = Take(key)) ReadBytes(key, *j, v);
  }
  void Text(std::string_view key, std::string& v) override {
    if (const auto* j = Take(key)) {
      if (!j->is_string()) return Bad(key, "is not a text");
      v = j->get<std::string>();
    }
  }
  void Uint(std::string_view key, uint64_t& v, int bits) override {
    const auto* j = Take(key);
    if (!j) return;
    if (!j->is_number_unsigned()) return Bad(key, "is not an unsigned integer");
    const uint64_t got = j->get<uint64_t>();
    // The shift leaves the bits beyond the field's width: 65536 >> 16 is 1 and is refused for 16
    // bits, 65535 >> 16 is 0 and passes. Without this the cast in U would cut 65536 to 0
    // unnoticed. Shifting a 64-bit value by 64 is undefined, hence the test of bits first.
    if (bits < 64 && got >> bits != 0) {
      return Bad(key, fmt::format("does not fit {} bits", bits));
    }
    v = got;
  }
  void Int(std::string_view key, int64_t& v) override {
    const auto* j = Take(key);
    if (!j) return;
    // nlohmann::json counts an unsigned number as an integer too, so this branch is kept for
    // values held as signed, such as -3. Unsigned ones pass up to 9223372036854775807; one more is
    // refused instead of wrapping to a negative.
    if (j->is_number_integer() && !j->is_number_unsigned()) {
      v = j->get<int64_t>();
    } else if (j->is_number_unsigned() &&
               j->get<uint64_t>() <= uint64_t{std::numeric_limits<int64_t>::max()}) {
      v = static_cast<int64_t>(j->get<uint64_t>());
    } else {
      Bad(key, "is not a 64-bit integer");
    }
  }
  void Bool(std::string_view key, bool& v) override {
    if (const auto* j = Take(key)) {
      if (!j->is_boolean()) return Bad(key, "is not true or false");
      v = j->get<bool>();
    }
  }
  void Double(std::string_view key, double& v) override {
    if (const auto* j = Take(key)) {
      if (!j->is_number()) return Bad(key, "is not a number");
      v = j->get<double>();
    }
  }
  void Big(std::string_view key, BigInt& v) override {
    if (const auto* j = Take(key)) ReadBig(key, *j, v);
  }
  // The number goes into a local first, so the optional gains a value only from a good one.
  void OptBig(std::string_view key, std::optional<BigInt>& v) override {
    if (const auto* j = Take(key)) {
      BigInt got;
      if (ReadBig(key, *j, got)) v = std::move(got);
    }
  }
  // Unlike Bytes, this assigns in any case: for an absent or refused value v becomes an address
  // made from no bytes.
  void Address(std::string_view key, AddressCoin& v) override {
    std::string b;
    Bytes(key, b);
    v = AddrOf(b);
  }
  void BytesList(std::string_view key, std::vector<std::string>& v) override {
    List(key, v, [&](const nlohmann::json& j, std::string& out) { ReadBytes(key, j, out); });
  }
  void AddressList(std::string_view key, std::vector<AddressCoin>& v) override {
    List(key, v, [&](const nlohmann::json& j, AddressCoin& out) {
      std::string b;
      ReadBytes(key, j, b);
      out = AddrOf(b);
    });
  }
  void Input(std::string_view key, Vin& v) override {
    if (const auto* j = Take(key))
      Object(key, *j, [&](Reader& r) { record_json::InputFields(v, r); });
  }
  void Inputs(std::string_view key, std::vector<Vin>& v) override {
    List(key, v, [&](const nlohmann::json& j, Vin& out) {
      Object(key, j, [&](Reader& r) { record_json::InputFields(out, r); });
    });
  }
  void Outputs(std::string_view key, std::vector<Vout>& v) override {
    List(key, v, [&](const nlohmann::json& j, Vout& out) {
      Object(key, j, [&](Reader& r) { record_json::OutputFields(out, r); });
    });
  }

 private:
  // The member under key; null when it is absent or null, or after an error.
  const nlohmann::json* Take(std::string_view key) const {
    if (err) return nullptr;
    const nlohmann::json* j = utils::JsonMember(*obj_, key);
    return j == nullptr || j->is_null() ? nullptr : j;
  }
  void Bad(std::string_view key, std::string_view what) {
    if (!err) err = Error::New(fmt::format("json: field {} {}", key, what));
  }
  // List entries do not pass through Take, so null is handled here as well and leaves the entry
  // empty.
  void ReadBytes(std::string_view key, const nlohmann::json& j, std::string& out) {
    if (j.is_null()) return;
    if (!j.is_string()) return Bad(key, "is not a base64 text");
    auto b = utils::DecodeBase64(j.get_ref<const std::string&>());
    if (!b) return Bad(key, b.error().Text());
    out = std::move(*b);
  }
  // The minus sign is refused before parsing, because the form has no negative big integers. False
  // tells OptBig to leave its optional alone.
  bool ReadBig(std::string_view key, const nlohmann::json& j, BigInt& out) {
    auto digits = utils::JsonIntegerLiteral(j);
    if (!digits || digits->starts_with('-') || !BigInt::Parse(*digits, 10, &out)) {
      Bad(key, "is not an unsigned integer");
      return false;
    }
    return true;
  }
  // Reads a nested object with a Reader of its own, so lookups stay inside it, then passes its
  // error up. The message names the inner key alone: a bad nonce in "vin" is reported as field n.
  template <class F>
  void Object(std::string_view key, const nlohmann::json& j, F&& fields) {
    if (j.is_null()) return;
    if (!j.is_object()) return Bad(key, "is not an object");
    Reader inner(j);
    fields(inner);
    if (inner.err && !err) err = inner.err;
  }
  // The list gets its full size before the loop, so the elements do not move while they are
  // filled, and old entries are dropped. The loop ends at the first error.
  template <class T, class F>
  void List(std::string_view key, std::vector<T>& v, F&& each) {
    const auto* j = Take(key);
    if (!j) return;
    if (!j->is_array()) return Bad(key, "is not a list");
    v.assign(j->size(), T{});
    for (size_t i = 0; i < j->size() && !err; ++i) each((*j)[i], v[i]);
  }

  const nlohmann::json* obj_;
};

}  // namespace

Result<std::string> EncodeRecordJSON(TxItr& tx) {
  JsonWriter w(config::json);
  Writer fields(w);
  w.BeginObject();
  record_json::BaseFields(tx.Base(), fields);
  // TypeFields returns false for two reasons, and NewOfClass tells them apart: null means that the
  // class has no type, an object means that tx is of another type. The common part already written
  // is dropped with w.
  if (!record_json::TypeFields(tx, fields)) {
    if (!record_json::NewOfClass(tx.Class()))
      return platform::error::Fail(ErrUnknownTransactionType);
    return platform::error::Fail(
        fmt::format("json: the transaction is not of the type of class {}", tx.Class()));
  }
  w.EndObject();
  return w.Take();
}

Result<TxRef> DecodeRecordJSON(std::string_view text) {
  auto root = config::json.Parse(text);
  if (!root) return platform::error::Fail(root.error());
  if (!root->is_object()) return platform::error::Fail("json: the text is not an object");
  uint64_t cls = 0;
  Reader fields(*root);
  // The class must be known before there is an object to fill. An absent "t" leaves 0, which ends
  // as an unknown type, while a "t" of the wrong kind is reported before the class is looked up.
  fields.U("t", cls);
  if (fields.err) return platform::error::Fail(fields.err);
  TxRef tx = record_json::NewOfClass(cls);
  if (!tx) return platform::error::Fail(ErrUnknownTransactionType);
  record_json::BaseFields(tx->Base(), fields);
  // The result is not looked at, since NewOfClass made the object that TypeFields expects for this
  // class. An error from either walk is caught below, and the partly filled transaction is
  // dropped.
  record_json::TypeFields(*tx, fields);
  if (fields.err) return platform::error::Fail(fields.err);
  return tx;
}

}  // namespace wuzo_chain::mining
