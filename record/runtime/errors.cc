/*
 * Builds the errors of the wire decoder and measures fields that a decoder passes over. Skip reads
 * one key, steps over the payload that its wire type calls for, and goes on while a group is open.
 * Its caller supplies the errors that differ from file to file.
 */
#include <fmt/format.h>

#include "record/runtime/wire.h"

namespace record::runtime {

const Error ErrUnexpectedEOF = Error::New("unexpected EOF");
const Error ErrNestingTooDeep = Error::New("proto: records nested too deeply");

Error EndGroupError(std::string_view record) {
  return Error::New(fmt::format("proto: {}: wiretype end group for non-group", record));
}

Error IllegalTagError(std::string_view record, int32_t fieldNum, int wireType) {
  return Error::New(
      fmt::format("proto: {}: illegal tag {} (wire type {})", record, fieldNum, wireType));
}

Error WrongWireTypeError(int wireType, std::string_view member) {
  return Error::New(fmt::format("proto: wrong wireType = {} for field {}", wireType, member));
}

Error IllegalWireTypeError(int wireType) {
  return Error::New(fmt::format("proto: illegal wireType {}", wireType));
}

Error ShortBufferError(size_t have, int64_t need) {
  return Error::New(
      fmt::format("proto: buffer of {} bytes cannot hold an encoding of {} bytes", have, need));
}

// Returns the length of the field at data, its key included: 08 96 01 gives 3. Fixed and
// length-delimited payloads are added without comparing with l, so the result can exceed end -
// data, and the caller has to compare before moving on.
platform::error::Result<int64_t> Skip(const uint8_t* data, const uint8_t* end,
                                      const FileErrors& errs) {
  using platform::error::Fail;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const int64_t l = end - data;
  int64_t j = 0;
  int64_t depth = 0;
  while (j < l) {
    const uint8_t* p = data + j;
    uint64_t wire;
    if (auto st = ReadVarint(p, end, wire); st != VarintStatus::kOk) {
      return Fail(VarintError(st, errs.intOverflow));
    }
    j = p - data;
    int wireType = static_cast<int>(wire & 7);
    switch (wireType) {
      case 0: {
        uint64_t v;
        if (auto st = ReadVarint(p, end, v); st != VarintStatus::kOk) {
          return Fail(VarintError(st, errs.intOverflow));
        }
        j = p - data;
        break;
      }
      case 1:
        j += 8;
        break;
      case 2: {
        uint64_t v;
        if (auto st = ReadVarint(p, end, v); st != VarintStatus::kOk) {
          return Fail(VarintError(st, errs.intOverflow));
        }
        j = p - data;
        // A length that is negative as a signed number, or that would carry the position past
        // the signed range, is refused alike.
        if (v > static_cast<uint64_t>(kMax - j)) return Fail(errs.invalidLength);
        j += static_cast<int64_t>(v);
        break;
      }
      case 3:
        ++depth;
        break;
      case 4:
        // An end marker with no group open belongs to an enclosing reader, not to a field that
        // starts here.
        if (depth == 0) return Fail(errs.unexpectedEndOfGroup);
        --depth;
        break;
      case 5:
        j += 4;
        break;
      default:
        return Fail(IllegalWireTypeError(wireType));
    }
    // True after a plain field or the end of the outermost group. In 0b 08 01 0c the depth is 1
    // until 0c brings it back to 0, and the result is 4.
    if (depth == 0) return j;
  }
  // Reached on empty input, or when the data runs out inside an open group.
  return Fail(ErrUnexpectedEOF);
}

}  // namespace record::runtime
