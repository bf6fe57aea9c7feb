// JSON form of the overlay message, decoded with a SAX reader straight into the structs: a log
// replay decodes every entry, so no intermediate document tree is built.

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <array>
#include <charconv>
#include <cstring>
#include <string>

#include "fmt/format.h"
#include "quellnet/message_center/message.h"

namespace quellnet::message_center {

using platform::error::Fail;
using platform::error::Result;

namespace {

// Both markers are negative and the values 0 to 63 are not, so one sign test on several entries
// ORed together tells whether any of them is not an alphabet character.
constexpr int8_t kNotBase64 = -1;
constexpr int8_t kSkip = -2;

// Builds the lookup at compile time: every byte starts as kNotBase64, then the 64 alphabet
// characters get their index and CR and LF become kSkip. '=' stays kNotBase64, which stops the
// fast loop in DecodeBase64Into; the tail decoder therefore tests for '=' before it tests for
// kNotBase64.
constexpr std::array<int8_t, 256> MakeBase64Table() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = kNotBase64;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // The cast keeps the index non-negative where char is signed.
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
  t['\r'] = kSkip;
  t['\n'] = kSkip;
  return t;
}
constexpr std::array<int8_t, 256> kBase64 = MakeBase64Table();

// Declared ahead because Decoder::Bytes calls it. The returned Error tests true on failure.
platform::error::Error DecodeBase64Into(std::string_view text, std::string& out);

// Folds only A to Z, independent of locale; bytes outside ASCII must match exactly.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Index of key in names: an exact match wins over a case-insensitive one; -1 when none.
template <size_t N>
int FindField(const std::array<std::string_view, N>& names, std::string_view key) {
  // The exact pass must finish over all names before the folding pass starts, or a name that
  // merely folds to the key could win over a later exact one.
  for (size_t i = 0; i < N; ++i) {
    if (names[i] == key) return static_cast<int>(i);
  }
  for (size_t i = 0; i < N; ++i) {
    if (EqualFoldASCII(names[i], key)) return static_cast<int>(i);
  }
  return -1;
}

// The values index kMsgKeys, so the enum and the array must keep the same order.
enum MsgField { kHead, kBody, kDp };
constexpr std::array<std::string_view, 3> kMsgKeys = {"head", "body", "dp"};

// FindField returns a position in kHeadKeys that is then compared with these values, so a new
// entry goes to the same place in both lists. HeadScalar must also learn about it: whatever it
// does not recognise ends up in RecvMachineID.
enum HeadField {
  kRecvId,
  kRecvSuperId,
  kRecvVnode,
  kSender,
  kSenderSuperId,
  kSenderVnode,
  kAccurate,
  kOneByOne,
  kRecvProxyId,
  kSenderProxyId,
  kSearchVnodeEndId,
  kSelfVnodeId,
  kSenderMachineID,
  kRecvMachineID,
};
constexpr std::array<std::string_view, 14> kHeadKeys = {
    "r_id",     "r_s_id", "r_v_id", "s_id",     "s_s_id",      "s_v_id", "a",
    "onebyone", "r_p_id", "s_p_id", "s_v_e_id", "SelfVnodeId", "s_m_id", "r_m_id"};

// Same pairing with kBodyKeys. In BodyScalar a field that is neither a number, kContent nor kHash
// is stored as ReplyHash, so a new entry needs its own branch there.
enum BodyField {
  kMessageId,
  kCreateTime,
  kReplyTime,
  kHash,
  kReplyHash,
  kSendRand,
  kRecvRand,
  kContent
};
constexpr std::array<std::string_view, 8> kBodyKeys = {"m_id",   "c_time", "r_time", "hash",
                                                       "r_hash", "s_rand", "r_rand", "content"};

// Returns the slot for the fields that hold base64 bytes, and nullptr for the two flags and the
// two machine ids, which HeadScalar then handles itself.
Address* HeadAddress(MessageHead& h, int f) {
  switch (f) {
    case kRecvId:
      return &h.RecvId;
    case kRecvSuperId:
      return &h.RecvSuperId;
    case kRecvVnode:
      return &h.RecvVnode;
    case kSender:
      return &h.Sender;
    case kSenderSuperId:
      return &h.SenderSuperId;
    case kSenderVnode:
      return &h.SenderVnode;
    case kRecvProxyId:
      return &h.RecvProxyId;
    case kSenderProxyId:
      return &h.SenderProxyId;
    case kSearchVnodeEndId:
      return &h.SearchVnodeEndId;
    case kSelfVnodeId:
      return &h.SelfVnodeId;
    default:
      return nullptr;
  }
}

// Returns the slot for the uint64 fields; nullptr sends BodyScalar on to the content and hash
// fields.
uint64_t* BodyNumber(MessageBody& b, int f) {
  switch (f) {
    case kMessageId:
      return &b.MessageId;
    case kCreateTime:
      return &b.CreateTime;
    case kReplyTime:
      return &b.ReplyTime;
    case kSendRand:
      return &b.SendRand;
    case kRecvRand:
      return &b.RecvRand;
    default:
      return nullptr;
  }
}

enum class Kind { kNull, kBool, kNumber, kString, kObject, kArray };

const char* KindName(Kind k) {
  switch (k) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kObject:
      return "object";
    case Kind::kArray:
      return "array";
  }
  return "value";
}

// A message needs two levels; stored and received texts are outside input, so anything far
// deeper is refused before the reader builds it up.
constexpr int kMaxNesting = 64;

// A state machine driven by the reader's events. ctx_ says which struct is being filled and field_
// which of its keys was read last, so Key must come before the value it names. Values of unknown
// keys are passed over with skip_ counting their open brackets. A handler that returns false stops
// the parse, with the reason in err_.
class Decoder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Decoder> {
 public:
  enum class Ctx { kTop, kMsg, kHead, kBody };

  bool Null() { return Scalar(Kind::kNull, {}, false); }
  bool Bool(bool b) { return Scalar(Kind::kBool, {}, b); }
  // Numbers arrive here as raw text because the parse flags ask for it, so a uint64 above 2^53
  // never passes through a double.
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    return Scalar(Kind::kNumber, std::string_view(s, n), false);
  }
  // The text points into the parse buffer, so whatever is kept must be copied or decoded during
  // this call.
  bool String(const char* s, rapidjson::SizeType n, bool) {
    return Scalar(Kind::kString, std::string_view(s, n), false);
  }
  bool StartArray() {
    if (!Deeper()) return false;
    // No known field takes an array, so one is either skipped or refused. For {"x":{"y":[1]}} the
    // unknown x sets field_ to -1, the object raises skip_ to 1 and the array to 2; the two end
    // events bring it back to 0 with ctx_ still kMsg.
    if (skip_ > 0 || SkippingField()) {
      ++skip_;
      return true;
    }
    return TypeError(Kind::kArray);
  }
  bool EndArray(rapidjson::SizeType) {
    --depth_;
    // No test is needed: StartArray lets an array through only after raising skip_.
    --skip_;
    return true;
  }
  bool StartObject() {
    if (!Deeper()) return false;
    if (skip_ > 0 || SkippingField()) {
      ++skip_;
      return true;
    }
    switch (ctx_) {
      case Ctx::kTop:
        msg_.emplace();
        ctx_ = Ctx::kMsg;
        return true;
      case Ctx::kMsg:
        if (field_ == kHead) {
          // A repeated "head" key fills the existing struct further instead of replacing it, so
          // fields from the first object survive unless the second names them again. "body"
          // behaves the same way.
          if (!msg_->Head) msg_->Head.emplace();
          ctx_ = Ctx::kHead;
          return true;
        }
        if (field_ == kBody) {
          if (!msg_->Body) msg_->Body.emplace();
          ctx_ = Ctx::kBody;
          return true;
        }
        return TypeError(Kind::kObject);
      default:
        return TypeError(Kind::kObject);
    }
  }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    // Keys inside a skipped value must not touch field_, which still belongs to the enclosing
    // object.
    if (skip_ > 0) return true;
    std::string_view key(s, n);
    switch (ctx_) {
      case Ctx::kMsg:
        field_ = FindField(kMsgKeys, key);
        break;
      case Ctx::kHead:
        field_ = FindField(kHeadKeys, key);
        break;
      case Ctx::kBody:
        field_ = FindField(kBodyKeys, key);
        break;
      case Ctx::kTop:
        field_ = -1;
        break;
    }
    return true;
  }
  bool EndObject(rapidjson::SizeType) {
    --depth_;
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    // The structs nest only one deep, so the parent is known without a stack: head and body return
    // to the message, the message to the top.
    ctx_ = (ctx_ == Ctx::kHead || ctx_ == Ctx::kBody) ? Ctx::kMsg : Ctx::kTop;
    field_ = -1;
    return true;
  }

  // Mutable so that DecodeMessageJSON can move the result out.
  std::optional<Message>& message() { return msg_; }
  // Empty when the reader itself found a syntax error, as only the handlers set it.
  const std::string& error() const { return err_; }

 private:
  // At the top field_ is also -1, but there the value is the message itself and must be checked,
  // not skipped.
  bool SkippingField() const { return ctx_ != Ctx::kTop && field_ < 0; }

  // Called for each opening bracket, skipped values included, so unknown fields cannot nest past
  // the limit either: level 64 passes, level 65 fails.
  bool Deeper() {
    if (++depth_ <= kMaxNesting) return true;
    err_ = fmt::format("json: value nested deeper than {} levels", kMaxNesting);
    return false;
  }

  // Outside kTop this needs field_ >= 0, which holds because values of unknown keys are skipped
  // before any error can be reported. The names are views of string literals, so data() ends in a
  // NUL.
  const char* FieldName() const {
    switch (ctx_) {
      case Ctx::kMsg:
        return kMsgKeys[field_].data();
      case Ctx::kHead:
        return kHeadKeys[field_].data();
      case Ctx::kBody:
        return kBodyKeys[field_].data();
      case Ctx::kTop:
        break;
    }
    return "";
  }

  // Always returns false, so a handler can return its result directly. A number given for r_id
  // reads "json: cannot unmarshal number into field head.r_id".
  bool TypeError(Kind got) {
    const char* where = ctx_ == Ctx::kHead ? "head." : ctx_ == Ctx::kBody ? "body." : "";
    if (ctx_ == Ctx::kTop) {
      err_ = fmt::format("json: cannot unmarshal {} into a message", KindName(got));
    } else {
      err_ = fmt::format("json: cannot unmarshal {} into field {}{}", KindName(got), where,
                         FieldName());
    }
    return false;
  }

  // May leave out partly filled on failure; that does no harm, since the parse stops and the
  // message is not returned.
  bool Bytes(std::string_view text, std::string& out) {
    if (auto e = DecodeBase64Into(text, out)) {
      err_ = fmt::format("json: field {}: {}", FieldName(), e.Text());
      return false;
    }
    return true;
  }

  bool Number(std::string_view text, uint64_t& out) {
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The whole text must be consumed and fit: -1, 1.5, 1e3 and 18446744073709551616 are all
    // refused, and out then keeps its old value.
    if (ec != std::errc() || end != text.data() + text.size()) {
      err_ = fmt::format("json: cannot unmarshal number {} into field {} of type uint64", text,
                         FieldName());
      return false;
    }
    out = v;
    return true;
  }

  bool Scalar(Kind kind, std::string_view text, bool b) {
    if (skip_ > 0 || SkippingField()) return true;
    switch (ctx_) {
      case Ctx::kTop:
        if (kind == Kind::kNull) return true;  // the text null: no message at all
        return TypeError(kind);
      case Ctx::kMsg:
        if (kind == Kind::kNull) {
          // A null undoes an earlier value of the same key, so with repeated keys the last one
          // decides.
          if (field_ == kHead) msg_->Head.reset();
          if (field_ == kBody) msg_->Body.reset();
          if (field_ == kDp) msg_->DataPlus.reset();
          return true;
        }
        if (field_ == kDp && kind == Kind::kString) {
          return Bytes(text, msg_->DataPlus.emplace());
        }
        return TypeError(kind);
      case Ctx::kHead:
        return HeadScalar(kind, text, b);
      case Ctx::kBody:
        return BodyScalar(kind, text);
    }
    return true;
  }

  bool HeadScalar(Kind kind, std::string_view text, bool b) {
    MessageHead& h = *msg_->Head;
    if (Address* addr = HeadAddress(h, field_)) {
      // Null leaves the address absent, while a string of zero length makes it present with no
      // bytes.
      if (kind == Kind::kNull) {
        addr->reset();
        return true;
      }
      if (kind != Kind::kString) return TypeError(kind);
      return Bytes(text, addr->emplace());
    }
    // The flags and machine ids have no absent state, so null leaves them as they are.
    if (kind == Kind::kNull) return true;
    if (field_ == kAccurate || field_ == kOneByOne) {
      if (kind != Kind::kBool) return TypeError(kind);
      (field_ == kAccurate ? h.Accurate : h.OneByOne) = b;
      return true;
    }
    // Only the two machine ids get this far; they are stored as plain text, not base64.
    if (kind != Kind::kString) return TypeError(kind);
    (field_ == kSenderMachineID ? h.SenderMachineID : h.RecvMachineID).assign(text);
    return true;
  }

  bool BodyScalar(Kind kind, std::string_view text) {
    MessageBody& body = *msg_->Body;
    if (uint64_t* num = BodyNumber(body, field_)) {
      // Null keeps the number's current value, unlike the hashes below, which it empties.
      if (kind == Kind::kNull) return true;
      if (kind != Kind::kNumber) return TypeError(kind);
      return Number(text, *num);
    }
    if (field_ == kContent) {
      if (kind == Kind::kNull) {
        body.Content.reset();
        return true;
      }
      if (kind != Kind::kString) return TypeError(kind);
      return Bytes(text, body.Content.emplace());
    }
    std::string& out = field_ == kHash ? body.Hash : body.ReplyHash;
    if (kind == Kind::kNull) {
      out.clear();
      return true;
    }
    if (kind != Kind::kString) return TypeError(kind);
    return Bytes(text, out);
  }

  Ctx ctx_ = Ctx::kTop;
  int field_ = -1;
  int skip_ = 0;   // depth inside a value that no field takes
  int depth_ = 0;  // open arrays and objects
  std::optional<Message> msg_;
  std::string err_;
};

}  // namespace

namespace {

// Decodes text from pos on, appending to out, one character at a time: the reference for the
// error positions, and the whole decoder past the first group that is not four plain digits.
platform::error::Error DecodeBase64Tail(std::string_view text, size_t pos, std::string& out) {
  uint32_t quad = 0;
  int have = 0;  // sextets in quad
  int pad = 0;
  for (; pos < text.size(); ++pos) {
    unsigned char c = static_cast<unsigned char>(text[pos]);
    int8_t v = kBase64[c];
    if (v == kSkip) continue;
    if (c == '=') {
      // Padding completes the current group of four and must end the text.
      if (have < 2) break;
      pad = 4 - have;
      int seen = 0;
      for (; pos < text.size(); ++pos) {
        char p = text[pos];
        if (p == '\r' || p == '\n') continue;
        // Stops at the first surplus character, so "QQ==x" and "QQ===" both report byte 4, while
        // "QQ=" runs out and reports byte 3.
        if (p != '=' || seen == pad) break;
        ++seen;
      }
      if (seen != pad || pos != text.size()) {
        return platform::error::Error::New(
            fmt::format("illegal base64 data at input byte {}", pos));
      }
      // Moves the sextets to where a full group would have them. "QQ==" gives 16 << 6 | 16 = 1040,
      // shifted by 12 is 4259840, and its top byte is 65, 'A'. One '=' leaves two bytes, two leave
      // one.
      quad <<= 6 * pad;
      out.push_back(static_cast<char>(quad >> 16));
      if (pad == 1) out.push_back(static_cast<char>(quad >> 8));
      return {};
    }
    if (v == kNotBase64) break;
    quad = quad << 6 | static_cast<uint32_t>(v);
    if (++have == 4) {
      out.push_back(static_cast<char>(quad >> 16));
      out.push_back(static_cast<char>(quad >> 8));
      out.push_back(static_cast<char>(quad));
      quad = 0;
      have = 0;
    }
  }
  // Reached by a break on a bad character, or at the end of the text, where an unfinished group
  // without padding is also an error.
  if (pos != text.size() || have != 0) {
    return platform::error::Error::New(fmt::format("illegal base64 data at input byte {}", pos));
  }
  return {};
}

// Replaces out by the bytes of text. Whole groups of four alphabet characters are decoded
// without per-byte appends; the rest (padding, line breaks, faults) by the tail decoder, which
// starts on a group boundary exactly as if it had read everything before.
platform::error::Error DecodeBase64Into(std::string_view text, std::string& out) {
  const size_t groups = text.size() / 4;
  // Sized for the case that every group is plain, so the loop can write through o; the later
  // resize cuts it to what was decoded. For "QUJDRA==" 6 bytes are set aside, the first group
  // yields "ABC", the second stops at '=', out shrinks to 3 and the tail appends "D".
  out.resize(groups * 3);
  const auto* in = reinterpret_cast<const uint8_t*>(text.data());
  char* o = out.data();
  size_t i = 0;
  for (; i < groups * 4; i += 4) {
    const int32_t a = kBase64[in[i]], b = kBase64[in[i + 1]], c = kBase64[in[i + 2]],
                  d = kBase64[in[i + 3]];
    if ((a | b | c | d) < 0) break;
    const uint32_t v = static_cast<uint32_t>(a << 18 | b << 12 | c << 6 | d);
    o[0] = static_cast<char>(v >> 16);
    o[1] = static_cast<char>(v >> 8);
    o[2] = static_cast<char>(v);
    o += 3;
  }
  out.resize(i / 4 * 3);
  if (i == text.size()) return {};
  return DecodeBase64Tail(text, i, out);
}

}  // namespace

Result<std::string> DecodeBase64(std::string_view text) {
  std::string out;
  if (auto e = DecodeBase64Into(text, out)) return Fail(e);
  return out;
}

// Writes standard base64 with padding and no line breaks, which DecodeBase64 reads back.
std::string EncodeBase64(std::string_view in) {
  static constexpr char kA[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups: 4 input bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  auto at = [&](size_t k) { return uint32_t{static_cast<uint8_t>(in[k])}; };
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kA[(v >> s) & 63]);
  }
  // One leftover byte gives two characters and "==", two give three and "=". The missing bytes
  // count as zero: 'A' is 0x410000, whose top two sextets are both 16, hence "QQ==".
  if (size_t rest = in.size() - i; rest > 0) {
    uint32_t v = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
    out.push_back(kA[v >> 18]);
    out.push_back(kA[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kA[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// Success with an empty optional means the text was null; {} instead gives a message without head
// or body. Callers have to tell both from a failure.
Result<std::optional<Message>> DecodeMessageJSON(std::string_view json) {
  // Parsed in place in a copy of the text: strings are then unescaped where they lie instead of
  // being gathered on the reader's stack. A NUL ends the text in both stream kinds. The reader's
  // vector paths load whole aligned 16-byte blocks, so the copy ends in a block of NULs that
  // such a load past the first one stays inside.
  thread_local std::string text;
  text.assign(json);
  text.append(16, '\0');
  Decoder decoder;
  rapidjson::Reader reader;
  // The pointer is taken after the append, which may move the buffer.
  rapidjson::InsituStringStream stream(text.data());
  // The iterative reader keeps its nesting on the heap, not on the call stack.
  constexpr unsigned kFlags = rapidjson::kParseInsituFlag | rapidjson::kParseNumbersAsStringsFlag |
                              rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseIterativeFlag;
  rapidjson::ParseResult ok = reader.Parse<kFlags>(stream, decoder);
  if (!ok) {
    // A handler that returns false shows up in the reader only as a generic termination code, so
    // the decoder's own text goes first.
    if (!decoder.error().empty()) return Fail(decoder.error());
    return Fail(fmt::format("invalid JSON at offset {}: {}", ok.Offset(),
                            rapidjson::GetParseError_En(ok.Code())));
  }
  // Only white space may follow the value.
  for (size_t i = stream.Tell(); i < json.size(); ++i) {
    // Reads json, not text, which the parse has rewritten in place; the stream's offsets still
    // match the original. A NUL after the value is caught here too.
    char c = json[i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      return Fail(
          fmt::format("invalid JSON at offset {}: invalid character after top-level value", i));
    }
  }
  // message() returns a reference, so without the move the whole message would be copied.
  return std::move(decoder.message());
}

}  // namespace quellnet::message_center
