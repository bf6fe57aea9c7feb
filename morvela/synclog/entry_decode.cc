/*
 * Pulls a few fields out of protobuf-encoded buffers: log entries, business envelopes and user
 * messages. Each decoder hands its buffer and a callback to ForEachField, which reads key after
 * key through a WireReader and offers each field to the callback; a field it declines is skipped.
 * A callback that accepts a field must consume its value, since the next key is read from where
 * the reader then stands. The first error ends the walk and becomes the decoder's result. An
 * absent field keeps its empty or zero default, and a repeated one keeps its last value.
 */
#include "morvela/synclog/entry_decode.h"

#include "quellnet/message_center/message.h"

namespace morvela::synclog {

using platform::error::Error;
using platform::error::Fail;
using platform::error::Result;

namespace {

// A reader of the protobuf wire format for the few fields the replay takes out of a record.
// Every field, known or not, is walked, so malformed input is refused as a whole.
class WireReader {
 public:
  explicit WireReader(std::string_view buf) : buf_(buf) {}

  bool Done() const { return pos_ >= buf_.size(); }

  // Builds the value from groups of seven bits, lowest first, up to a byte whose top bit is clear:
  // 0xAC 0x02 gives 0x2C + (2 << 7) = 300. Ten bytes without such an end count as overflow.
  Result<uint64_t> Varint() {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ >= buf_.size()) return Fail("unexpected EOF");
      uint8_t b = static_cast<uint8_t>(buf_[pos_++]);
      v |= uint64_t{b & 0x7Fu} << shift;
      if (b < 0x80) return v;
    }
    return Fail("proto: integer overflow");
  }

  Result<std::string_view> Bytes() {
    auto n = Varint();
    if (!n) return Fail(n.error());
    if (static_cast<int64_t>(*n) < 0)
      return Fail("proto: negative length found during unmarshaling");
    // Compared with what is left, not as pos_ + n, which could wrap around for a huge n. pos_
    // never passes the buffer size, so the subtraction cannot wrap.
    if (*n > buf_.size() - pos_) return Fail("unexpected EOF");
    std::string_view v = buf_.substr(pos_, *n);
    pos_ += *n;
    return v;
  }

  // Skips one value of wire type wt whose key was just read.
  Error Skip(uint64_t wt, uint64_t field) {
    switch (wt) {
      case 0:
        return Varint() ? Error() : Error::New("unexpected EOF");
      case 1:
        return Advance(8);
      case 2: {
        auto b = Bytes();
        return b ? Error() : b.error();
      }
      case 5:
        return Advance(4);
      case 3: {  // a group: skip until its matching end
        for (;;) {
          auto key = Varint();
          if (!key) return key.error();
          uint64_t f = *key >> 3, w = *key & 7;
          // Ends of nested groups are consumed by the recursive Skip below, so an end seen here
          // must carry this group's own field number.
          if (w == 4) {
            return f == field ? Error() : Error::New("proto: unexpected end of group");
          }
          if (Error e = Skip(w, f)) return e;
        }
      }
      case 4:
        return Error::New("proto: unexpected end of group");
      default:
        return Error::New("proto: illegal wireType " + std::to_string(wt));
    }
  }

 private:
  Error Advance(size_t n) {
    if (n > buf_.size() - pos_) return Error::New("unexpected EOF");
    pos_ += n;
    return {};
  }

  std::string_view buf_;
  size_t pos_ = 0;
};

// Walks every field of buf, handing length-delimited and varint fields of interest to `take`,
// which returns false when it did not take the field.
template <class Take>
Error ForEachField(std::string_view buf, Take take) {
  WireReader r(buf);
  while (!r.Done()) {
    auto key = r.Varint();
    if (!key) return key.error();
    // A key holds the field number above three bits of wire type: 0x22 is field 4 with wire type
    // 2.
    uint64_t field = *key >> 3, wt = *key & 7;
    if (field == 0) return Error::New("proto: illegal tag 0");
    Error err;
    // The take helpers answer true on an error too, so err keeps their message and Skip does not
    // run on a value already begun.
    if (!take(field, wt, r, err)) err = r.Skip(wt, field);
    if (err) return err;
  }
  return {};
}

Error WrongWireType(uint64_t wt, const char* name) {
  return Error::New("proto: wrong wireType = " + std::to_string(wt) + " for field " + name);
}

// Reads a bytes field into out when wt fits.
bool TakeBytes(uint64_t wt, WireReader& r, Error& err, const char* name, std::string_view& out) {
  if (wt != 2) {
    err = WrongWireType(wt, name);
    return true;
  }
  auto v = r.Bytes();
  if (v)
    out = *v;
  else
    err = v.error();
  return true;
}

bool TakeVarint(uint64_t wt, WireReader& r, Error& err, const char* name, uint64_t& out) {
  if (wt != 0) {
    err = WrongWireType(wt, name);
    return true;
  }
  auto v = r.Varint();
  if (v)
    out = *v;
  else
    err = v.error();
  return true;
}

}  // namespace

Result<LogEntry> DecodeLogEntry(std::string_view payload) {
  LogEntry e;
  uint64_t appended = 0;
  Error err = ForEachField(payload, [&](uint64_t f, uint64_t wt, WireReader& r, Error& out) {
    switch (f) {
      case 1:
        return TakeVarint(wt, r, out, "MsgID", e.MsgID);
      case 4:
        return TakeBytes(wt, r, out, "Data", e.Data);
      case 5:
        return TakeVarint(wt, r, out, "AppendedAt", appended);
      default:
        return false;
    }
  });
  if (err) return Fail(err);
  // TakeVarint fills an unsigned value; a negative time travels as its 64-bit two's complement,
  // and the cast brings the sign back.
  e.AppendedAt = static_cast<int64_t>(appended);
  return e;
}

Result<std::string> EnvelopeData(std::string_view content) {
  std::string_view data;
  Error err = ForEachField(content, [&](uint64_t f, uint64_t wt, WireReader& r, Error& out) {
    return f == 2 && TakeBytes(wt, r, out, "Data", data);
  });
  if (err) return Fail(err);
  // Copied, because data is a view into content and the result may outlive it.
  return std::string(data);
}

Result<Parties> UserMessageParties(std::string_view data) {
  std::string_view from, to;
  Error err = ForEachField(data, [&](uint64_t f, uint64_t wt, WireReader& r, Error& out) {
    if (f == 1) return TakeBytes(wt, r, out, "From", from);
    if (f == 2) return TakeBytes(wt, r, out, "To", to);
    return false;
  });
  if (err) return Fail(err);
  return Parties{std::string(from), std::string(to)};
}

std::string B58String(std::string_view addr) { return quellnet::message_center::B58Encode(addr); }

}  // namespace morvela::synclog
