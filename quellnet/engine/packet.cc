#include "quellnet/engine/packet.h"

#include <algorithm>
#include <cstring>

#include "quellnet/engine/log.h"
#include "quellnet/engine/protos/packet.rec.h"
#include "quellnet/engine/utils_bridge.h"
#include "record/runtime/wire.h"

namespace quellnet::engine {

using platform::error::Error;
using platform::error::Fail;
using platform::error::Result;

const Error ErrEndOfStream = Error::New("EOF");
const Error ErrUnexpectedEnd = Error::New("unexpected EOF");
const Error ErrClosedHere = Error::New("use of closed network connection");
const Error ErrResetByPeer = Error::New("connection reset by peer");
const Error ErrAbortedHere = Error::New("connection aborted locally");

const Error ErrPacketSizeTooBig = Error::New("packet size too big");
const Error ErrShortMessage = Error::New("message shorter than the 8-byte length field");

namespace {

constexpr uint64_t kFirstChunk = 64 * 1024;

Result<Packet> Decode(uint64_t size, std::string_view body) {
  protos::Packet rec;
  if (Error err = rec.Unmarshal(body)) {
    if (LeveledLogger* l = Log()) l->Error("recv packet proto unmarshal error:%s", err.Text());
    return Fail(err);
  }
  Packet p;
  p.MsgID = rec.MsgID;
  p.Size = size;
  if (rec.Data) p.Data = std::move(*rec.Data);
  if (rec.Dataplus) p.Dataplus = std::move(*rec.Dataplus);
  return p;
}

}  // namespace

// The packet record's encoding written straight into the frame, so that each payload is copied
// once: field 1 (MsgID) when not 0, fields 2 and 3 (Data, Dataplus) when not empty.
Result<std::string> MarshalPacket(uint64_t msgID, std::optional<std::string_view> data,
                                  std::optional<std::string_view> dataplus) {
  const std::string_view d = data.value_or(std::string_view());
  const std::string_view dp = dataplus.value_or(std::string_view());
  auto varintSize = [](uint64_t v) {
    size_t n = 1;
    for (; v >= 0x80; v >>= 7) n++;
    return n;
  };
  auto bytesSize = [&](std::string_view b) {
    return b.empty() ? 0 : 1 + varintSize(b.size()) + b.size();
  };
  const uint64_t size = (msgID != 0 ? 1 + varintSize(msgID) : 0) + bytesSize(d) + bytesSize(dp);
  std::string frame;
  const size_t length = static_cast<size_t>(8 + size);
  // The size it returns, not the one it is given: that can be the capacity.
  frame.resize_and_overwrite(length, [&](char* out, size_t) {
    for (int i = 0; i < 8; i++) *out++ = static_cast<char>(size >> (8 * i));
    auto varint = [&](uint64_t v) {
      for (; v >= 0x80; v >>= 7) *out++ = static_cast<char>(v | 0x80);
      *out++ = static_cast<char>(v);
    };
    if (msgID != 0) {
      *out++ = 0x08;
      varint(msgID);
    }
    for (auto [tag, b] : {std::pair{'\x12', d}, std::pair{'\x1a', dp}}) {
      if (b.empty()) continue;
      *out++ = tag;
      varint(b.size());
      out = std::copy(b.begin(), b.end(), out);
    }
    return length;
  });
  return frame;
}

namespace {

// The part of a frame's body not yet read from its stream. An end after the body's first byte is
// an unexpected one, wherever it falls.
struct BodyStream {
  ByteStream& stream;
  uint64_t unread;
  bool started = false;

  Error Read(char* to, size_t n) {
    if (n == 0) return {};
    Error err = stream.ReadExact(std::span<uint8_t>(reinterpret_cast<uint8_t*>(to), n));
    if (err && started && err == ErrEndOfStream) err = ErrUnexpectedEnd;
    started = true;
    unread -= n;
    return err;
  }
};

// Fills buf up to length bytes from the body. The buffer grows with what arrives (64 KiB, then
// doubling), and the read fills what it grows by: no zeros written first.
Error FillFromBody(std::string& buf, uint64_t length, BodyStream& body) {
  uint64_t have = buf.size();
  while (have < length) {
    const size_t want = static_cast<size_t>(std::min(length, std::max(kFirstChunk, have * 2)));
    buf.resize_and_overwrite(want, [want](char*, size_t) { return want; });
    if (Error err = body.Read(buf.data() + have, want - have)) return err;
    have = want;
  }
  return {};
}

// The body is read through a window: a small frame comes whole in one read, and a payload's bytes
// past the window go straight into the packet's own buffer. The window is topped up when it
// holds less than a key and its longest varint.
constexpr size_t kBodyWindow = 4096;
constexpr size_t kBodyKeyRoom = 11;

// Decodes the body while reading it, for the layout the frame writer gives: MsgID, Data,
// Dataplus in this order, each at most once. A payload is then read once, into the packet. Any
// other layout (repeats, unknown fields, a field cut short) goes to the record decoder over the
// whole body, rebuilt from what was read, which then decides as it always does.
Result<Packet> ReadBody(uint64_t size, ByteStream& stream) {
  BodyStream body{stream, size};
  Packet p;
  p.Size = size;
  char win[kBodyWindow];
  size_t pos = 0, end = 0;
  std::string keys[4];  // each field's key and varint as read, by field number
  uint8_t next = 1;     // the lowest field number that may follow
  for (;;) {
    if (end - pos < kBodyKeyRoom && body.unread > 0) {
      std::memmove(win, win + pos, end - pos);
      end -= pos;
      pos = 0;
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kBodyWindow - end, body.unread));
      if (Error err = body.Read(win + end, n)) return Fail(err);
      end += n;
    }
    if (pos == end) return p;
    const uint8_t key = static_cast<uint8_t>(win[pos]);
    const uint8_t field = key == 0x08 ? 1 : key == 0x12 ? 2 : key == 0x1a ? 3 : 0;
    if (field == 0 || field < next) break;
    // The window holds a whole varint whenever the body does.
    const uint8_t* q = reinterpret_cast<const uint8_t*>(win + pos + 1);
    uint64_t v;
    if (record::runtime::ReadVarint(q, reinterpret_cast<const uint8_t*>(win + end), v) !=
        record::runtime::VarintStatus::kOk) {
      break;
    }
    const size_t head = static_cast<size_t>(reinterpret_cast<const char*>(q) - (win + pos));
    if (field != 1 && v > end - pos - head + body.unread) break;
    keys[field].assign(win + pos, head);
    pos += head;
    next = field + 1;
    if (field == 1) {
      p.MsgID = v;
      continue;
    }
    std::string& out = field == 2 ? p.Data : p.Dataplus;
    const size_t inWindow = static_cast<size_t>(std::min<uint64_t>(v, end - pos));
    out.reserve(static_cast<size_t>(std::min(v, kFirstChunk)));
    out.assign(win + pos, inWindow);
    pos += inWindow;
    if (Error err = FillFromBody(out, v, body)) return Fail(err);
  }
  std::string whole = keys[1] + keys[2] + p.Data + keys[3] + p.Dataplus;
  whole.append(win + pos, end - pos);
  if (Error err = FillFromBody(whole, size, body)) return Fail(err);
  return Decode(size, whole);
}

}  // namespace

Result<std::string> ReadFull(uint64_t length, ByteStream& stream) {
  BodyStream body{stream, length};
  std::string buf;
  if (Error err = FillFromBody(buf, length, body)) return Fail(err);
  return buf;
}

Result<uint64_t> FrameLength(const void* field) {
  const auto* p = static_cast<const uint8_t*>(field);
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  if (v > max_size) return Fail(ErrPacketSizeTooBig);
  return v;
}

Result<Packet> RecvPackage(ByteStream& stream) {
  uint8_t head[8];
  if (Error err = stream.ReadExact(head)) return Fail(err);
  auto size = FrameLength(head);
  if (!size) return Fail(size.error());
  return ReadBody(*size, stream);
}

Result<Packet> RecvWsPackage(std::string_view message) {
  if (message.size() < 8) return Fail(ErrShortMessage);
  auto size = FrameLength(message.data());
  if (!size) return Fail(size.error());
  return Decode(*size, message.substr(8));
}

Result<Packet> RecvWsPackageTaking(std::string message) {
  if (message.size() < 8) return Fail(ErrShortMessage);
  auto frameLength = FrameLength(message.data());
  if (!frameLength) return Fail(frameLength.error());
  const uint64_t size = *frameLength;
  // Where each field's value lies in the message, for the writer's layout only; any other goes
  // to the record decoder, which decides as it always does.
  const auto* const end = reinterpret_cast<const uint8_t*>(message.data() + message.size());
  const auto* q = reinterpret_cast<const uint8_t*>(message.data() + 8);
  uint64_t msgID = 0;
  std::string_view values[4];
  uint8_t next = 1;
  while (q != end) {
    const uint8_t key = *q;
    const uint8_t field = key == 0x08 ? 1 : key == 0x12 ? 2 : key == 0x1a ? 3 : 0;
    if (field == 0 || field < next) return RecvWsPackage(message);
    q++;
    uint64_t v;
    if (record::runtime::ReadVarint(q, end, v) != record::runtime::VarintStatus::kOk) {
      return RecvWsPackage(message);
    }
    next = field + 1;
    if (field == 1) {
      msgID = v;
      continue;
    }
    if (v > static_cast<uint64_t>(end - q)) return RecvWsPackage(message);
    values[field] = {reinterpret_cast<const char*>(q), static_cast<size_t>(v)};
    q += v;
  }
  if (values[2].size() < values[3].size()) return RecvWsPackage(message);
  Packet p;
  p.MsgID = msgID;
  p.Size = size;
  if (values[2].empty()) return p;
  p.Dataplus.assign(values[3]);
  const size_t from = static_cast<size_t>(values[2].data() - message.data());
  const size_t length = values[2].size();
  p.Data = std::move(message);
  p.Data.resize(from + length);
  p.Data.erase(0, from);
  return p;
}

std::string HeartbeatFrame(uint32_t version) {
  std::optional<std::string> data;
  if (version != 0) data = Uint32ToBytes(version);
  return *MarshalPacket(MSGID_heartbeat, data, std::nullopt);
}

uint32_t HeartbeatVersion(std::string_view data) { return BytesToUint32(data); }

}  // namespace quellnet::engine
