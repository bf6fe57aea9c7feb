/*
 * Turns a serialized protobuf record into a UserMsg by walking the wire format tag by tag. Decode
 * stops at the first malformed field and names its number in the error; DecodeUserMsg calls it,
 * logs a failure and passes the result on. Fields may come in any order, and a repeated one
 * overwrites the earlier value.
 */
#include "morvela/synclog/user_message.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>
#include <spdlog/spdlog.h>

namespace morvela::synclog {
namespace {

using google::protobuf::internal::WireFormatLite;
using platform::error::Error;
using platform::error::Result;

Error Malformed(uint32_t field) {
  return Error::New("proto: cannot parse invalid wire-format data in UserMessage field " +
                    std::to_string(field));
}

Result<UserMsg> Decode(std::span<const uint8_t> data) {
  google::protobuf::io::CodedInputStream in(data.data(), static_cast<int>(data.size()));
  UserMsg m;
  for (;;) {
    uint32_t tag = in.ReadTag();
    if (tag == 0) {
      // 0 is also what a tag of field 0 or a broken varint reads as: only the end is fine.
      if (in.CurrentPosition() == static_cast<int>(data.size())) break;
      return platform::error::Fail(Malformed(0));
    }
    uint32_t field = WireFormatLite::GetTagFieldNumber(tag);
    auto type = WireFormatLite::GetTagWireType(tag);
    // Set only for the length-delimited fields, which break out of the switch to share the read
    // below; the other cases continue the loop themselves.
    std::string* bytes = nullptr;
    switch (field) {
      case 1:
        bytes = &m.From;
        break;
      case 2:
        bytes = &m.To;
        break;
      case 4:
        bytes = &m.CurPuk;
        break;
      case 7:
        bytes = &m.Content;
        break;
      case 21:
        bytes = &m.Cmd;
        break;
      case 11: {
        uint64_t v;
        if (type != WireFormatLite::WIRETYPE_VARINT || !in.ReadVarint64(&v)) {
          return platform::error::Fail(Malformed(field));
        }
        // A negative value travels as its 64-bit two's complement, so 2^64 - 1 becomes -1 here.
        m.MsgType = static_cast<int64_t>(v);
        continue;
      }
      default:
        // Tags 1 to 7 are not zero yet carry field number 0. SkipField consumes a group through
        // its end tag, so an end tag met here has no start.
        if (field == 0 || type == WireFormatLite::WIRETYPE_END_GROUP ||
            !WireFormatLite::SkipField(&in, tag)) {
          return platform::error::Fail(Malformed(field));
        }
        continue;
    }
    if (type != WireFormatLite::WIRETYPE_LENGTH_DELIMITED ||
        !WireFormatLite::ReadBytes(&in, bytes)) {
      return platform::error::Fail(Malformed(field));
    }
  }
  return m;
}

}  // namespace

platform::error::Result<UserMsg> DecodeUserMsg(std::span<const uint8_t> data) {
  auto m = Decode(data);
  if (!m) spdlog::error("ParseUserMessage Unmarshal =======> error: {}", m.error().Text());
  return m;
}

}  // namespace morvela::synclog
