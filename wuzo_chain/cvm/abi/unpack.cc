/*
 * Decodes ABI-encoded bytes into AbiValue trees. toNativeType is the centre: it checks that a word
 * exists at the index, follows the offset where the type has one, charges the budget, and then
 * reads the word or hands arrays and tuples to forEachUnpack and forTupleUnpack, which call it
 * again for their elements. Arrays and tuples are read from a subspan that starts at their own
 * base, so offsets and indexes inside them count from there. One DecodeBudget passes by reference
 * through the whole recursion, so data reached through several offsets is paid for each time.
 */
#include "wuzo_chain/cvm/abi/unpack.h"

#include <fmt/format.h>

#include <limits>

#include "wuzo_chain/cvm/abi/abi.h"

namespace wuzo_chain::cvm::abi {

namespace {

using platform::error::Fail;
__extension__ typedef unsigned __int128 u128;

constexpr uint64_t kMaxInt64 = std::numeric_limits<int64_t>::max();

// The caller must have checked that at + 32 does not pass the end; subspan and first do not report
// it.
std::span<const uint8_t, 32> WordAt(std::span<const uint8_t> out, uint64_t at) {
  return out.subspan(at).first<32>();
}

// The word as a number when it fits 64 bits.
bool WordU64(std::span<const uint8_t, 32> w, uint64_t* v) {
  // Words are big-endian, so a number fits 64 bits when the upper 24 bytes are zero. On failure *v
  // is left unset, and callers must not read it.
  for (int i = 0; i < 24; ++i) {
    if (w[i] != 0) return false;
  }
  uint64_t x = 0;
  for (int i = 24; i < 32; ++i) x = (x << 8) | w[i];
  *v = x;
  return true;
}

std::string BigText(std::span<const uint8_t, 32> w, uint64_t plus) {
  return (BigInt::FromBytes(w) + BigInt::FromUint64(plus)).Text(10);
}

std::string U128Text(u128 v) {
  if (v <= std::numeric_limits<uint64_t>::max()) return fmt::format("{}", static_cast<uint64_t>(v));
  return (BigInt::FromUint64(static_cast<uint64_t>(v >> 64)) << 64 |
          BigInt::FromUint64(static_cast<uint64_t>(v)))
      .Text(10);
}

// Saturates, so that a position too large for 64 bits stays out of range and fails the next bounds
// check instead of wrapping to a valid index.
uint64_t Clamp(u128 v) {
  return v > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max()
                                                  : static_cast<uint64_t>(v);
}

// Compares before subtracting, so left cannot drop below zero. A refused charge leaves the budget
// as it was; len is used in the message alone.
Err Charge(DecodeBudget& b, u128 n, size_t len) {
  if (n > b.left) {
    return Err::New(fmt::format("abi: decoded values would exceed the data's size (len={})", len));
  }
  b.left -= static_cast<uint64_t>(n);
  return {};
}

bool IsStaticInline(const Type& t) {
  return (t.T == ArrayTy || t.T == TupleTy) && !isDynamicType(t);
}

}  // namespace

// Follows the offset word at index to a length word and returns where the contents start and their
// length. With 32 at index 0 and 3 at byte 32, the result is (64, 3), provided the output has at
// least 67 bytes. For a list the length counts elements, so forEachUnpack still has to check their
// real extent.
Result<std::pair<uint64_t, uint64_t>> lengthPrefixPointsTo(uint64_t index,
                                                           std::span<const uint8_t> output) {
  const uint64_t len = output.size();
  if (static_cast<u128>(index) + 32 > len) {
    return Fail(fmt::format("abi: cannot marshal in to go type: length insufficient {} require {}",
                            len, U128Text(static_cast<u128>(index) + 32)));
  }
  auto w = WordAt(output, index);
  uint64_t off;
  if (!WordU64(w, &off) || static_cast<u128>(off) + 32 > len) {
    return Fail(fmt::format(
        "abi: cannot marshal in to go slice: offset {} would go over slice boundary (len={})",
        BigText(w, 32), len));
  }
  uint64_t offsetEnd = off + 32;
  if (offsetEnd > kMaxInt64)
    return Fail(fmt::format("abi offset larger than int64: {}", offsetEnd));
  auto lw = WordAt(output, offsetEnd - 32);
  uint64_t length;
  if (!WordU64(lw, &length) || static_cast<u128>(offsetEnd) + length > kMaxInt64) {
    return Fail(fmt::format("abi: length larger than int64: {}", BigText(lw, offsetEnd)));
  }
  uint64_t total = offsetEnd + length;
  if (total > len) {
    return Fail(fmt::format("abi: cannot marshal in to go type: length insufficient {} require {}",
                            len, total));
  }
  return std::pair{offsetEnd, length};
}

// A dynamic tuple has an offset but no length word. The offset may equal the output's size; the
// tuple's fields then meet an empty span and fail their own check.
Result<uint64_t> tuplePointsTo(uint64_t index, std::span<const uint8_t> output) {
  const uint64_t len = output.size();
  if (static_cast<u128>(index) + 32 > len) {
    return Fail(fmt::format("abi: cannot marshal in to go type: length insufficient {} require {}",
                            len, U128Text(static_cast<u128>(index) + 32)));
  }
  auto w = WordAt(output, index);
  uint64_t off;
  if (!WordU64(w, &off) || off > len) {
    return Fail(fmt::format(
        "abi: cannot marshal in to go slice: offset {} would go over slice boundary (len={})",
        BigText(w, 0), len));
  }
  if (off > kMaxInt64) return Fail(fmt::format("abi offset larger than int64: {}", off));
  return off;
}

Result<AbiValue> forEachUnpack(const Type& t, std::span<const uint8_t> output, uint64_t start,
                               int64_t size, DecodeBudget& budget) {
  if (size < 0) {
    return Fail(fmt::format("cannot marshal input to array, size is negative ({})", size));
  }
  // Each element is counted as one word here, before reserve, so a huge claimed size is refused
  // without allocating for it. Wider elements are checked one by one in toNativeType.
  u128 end = static_cast<u128>(start) + static_cast<u128>(32) * static_cast<uint64_t>(size);
  if (end > output.size()) {
    return Fail(fmt::format(
        "abi: cannot marshal in to go array: offset {} would go over slice boundary (len={})",
        U128Text(end), output.size()));
  }
  if (t.T != SliceTy && t.T != ArrayTy) {
    return Fail("abi: invalid type in array/slice unpacking stage");
  }
  const Type& elem = *t.Elem;
  const u128 stride = static_cast<uint64_t>(getTypeSize(elem));
  // Elements of no size hold no word of their own; they are counted one unit each.
  if (stride == 0) {
    if (Err e = Charge(budget, static_cast<uint64_t>(size), output.size()); e) return Fail(e);
  }
  std::vector<AbiValue> elems;
  elems.reserve(static_cast<size_t>(size));
  for (int64_t j = 0; j < size; ++j) {
    auto v = toNativeType(Clamp(start + static_cast<u128>(j) * stride), elem, output, budget);
    if (!v) return v;
    elems.push_back(std::move(*v));
  }
  if (t.T == SliceTy) return AbiValue::List(elem.GetType(), std::move(elems));
  return AbiValue::Array(elem.GetType(), std::move(elems));
}

Result<AbiValue> forTupleUnpack(const Type& t, std::span<const uint8_t> output,
                                DecodeBudget& budget) {
  std::vector<AbiField> fields;
  fields.reserve(t.TupleElems.size());
  // Counts the words inline components take beyond one each. For (uint256[2],uint8) the array adds
  // 64 / 32 - 1 = 1, so the uint8 is read at (1 + 1) * 32 = 64. A component of size zero gives -1;
  // the unsigned wrap this can cause is undone when i is added.
  u128 extra = 0;
  for (size_t i = 0; i < t.TupleElems.size(); ++i) {
    const Type& c = *t.TupleElems[i];
    auto v = toNativeType(Clamp((i + extra) * 32), c, output, budget);
    if (!v) return v;
    if (IsStaticInline(c)) {
      int64_t words = getTypeSize(c) / 32 - 1;
      extra = words < 0 ? extra - 1 : extra + static_cast<uint64_t>(words);
    }
    fields.push_back({t.TupleType[i].Name, std::nullopt, std::move(*v)});
  }
  return AbiValue::Record("", std::move(fields));
}

AbiValue ReadInteger(const Type& t, std::span<const uint8_t, 32> word) {
  Kind k = reflectIntType(t.T == UintTy, t.Size);
  if (k == Kind::kBig) {
    BigInt v = BigInt::FromBytes(word);
    // A set top bit means a negative two's complement number; taking away 2^256 in these two steps
    // turns a word of all ones into -1.
    if (t.T == IntTy && (word[0] & 0x80)) v = v - MaxUint256 - BigInt(1);
    return AbiValue::Big(std::move(v));
  }
  int bytes = static_cast<int>(t.Size / 8);
  uint64_t x = 0;
  for (int i = 32 - bytes; i < 32; ++i) x = (x << 8) | word[i];
  if (t.T == UintTy) return AbiValue::Uint(k, x);
  // Moves the sign bit up to bit 63 and shifts back arithmetically: for int8, 0xff is shifted by
  // 56 both ways and becomes -1.
  int shift = 64 - 8 * bytes;
  int64_t s = static_cast<int64_t>(x << shift) >> shift;
  return AbiValue::Int(k, s);
}

const Err errBadBool = Err::New("abi: improperly encoded boolean value");

Result<bool> readBool(std::span<const uint8_t, 32> word) {
  for (int i = 0; i < 31; ++i) {
    if (word[i] != 0) return Fail(errBadBool);
  }
  if (word[31] > 1) return Fail(errBadBool);
  return word[31] == 1;
}

Result<AbiValue> ReadFixedBytes(const Type& t, std::span<const uint8_t, 32> word) {
  if (t.T != FixedBytesTy) return Fail("abi: invalid type in call to make fixed byte array");
  // A value longer than a word was never written by this codec, and reading on would take
  // bytes of the next value.
  if (t.Size > 32) return Fail(fmt::format("abi: a {}-byte value does not fit one word", t.Size));
  // Fixed bytes are left-aligned, unlike numbers and addresses, so they come from the front of the
  // word.
  return AbiValue::FixedBytes(std::vector<uint8_t>(word.begin(), word.begin() + t.Size));
}

Result<AbiValue> readFunctionType(const Type& t, std::span<const uint8_t, 32> word) {
  if (t.T != FunctionTy) return Fail("abi: invalid type in call to make function type byte array");
  for (int i = 24; i < 32; ++i) {
    if (word[i] != 0) {
      return Fail(
          fmt::format("abi: got improperly encoded function type, got [{}]", fmt::join(word, " ")));
    }
  }
  return AbiValue::FixedBytes(std::vector<uint8_t>(word.begin(), word.begin() + 24),
                              Flavor::kFunction);
}

// Starts a fresh budget for one top-level value: 640 bytes of output give 640 + 20 = 660 units.
// Nested reads must use the overload that takes the budget, or each would start again with a full
// one.
Result<AbiValue> toNativeType(uint64_t index, const Type& t, std::span<const uint8_t> output) {
  DecodeBudget budget{output.size() + output.size() / 32};
  return toNativeType(index, t, output, budget);
}

Result<AbiValue> toNativeType(uint64_t index, const Type& t, std::span<const uint8_t> output,
                              DecodeBudget& budget) {
  const uint64_t len = output.size();
  if (static_cast<u128>(index) + 32 > len) {
    return Fail(fmt::format("abi: cannot marshal in to go type: length insufficient {} require {}",
                            len, U128Text(static_cast<u128>(index) + 32)));
  }
  uint64_t begin = 0, length = 0;
  if (t.requiresLengthPrefix()) {
    auto p = lengthPrefixPointsTo(index, output);
    if (!p) return Fail(p.error());
    begin = p->first;
    length = p->second;
  }
  auto word = WordAt(output, index);
  // Every value with a word of its own counts that word; contents count their bytes.
  if (!IsStaticInline(t) && t.T != TupleTy) {
    // A list pays for its own word only, as its length counts elements and those are charged when
    // they are read; text and byte strings pay 32 plus their length.
    if (Err e = Charge(budget, 32 + static_cast<u128>(t.T == SliceTy ? 0 : length), len); e) {
      return Fail(e);
    }
  } else if (t.T == TupleTy && isDynamicType(t)) {
    if (Err e = Charge(budget, 32, len); e) return Fail(e);
  }
  switch (t.T) {
    case TupleTy: {
      uint64_t start = index;
      if (isDynamicType(t)) {
        auto s = tuplePointsTo(index, output);
        if (!s) return Fail(s.error());
        start = *s;
      }
      return forTupleUnpack(t, output.subspan(start), budget);
    }
    case SliceTy:
      // Offsets of dynamic elements count from the first element, after the length word, hence the
      // subspan at begin.
      return forEachUnpack(t, output.subspan(begin), 0, static_cast<int64_t>(length), budget);
    case ArrayTy: {
      // With dynamic elements the word here is an offset to the array, and the elements' own
      // offsets count from that place. Otherwise the elements start at index itself.
      if (isDynamicType(*t.Elem)) {
        uint64_t off = 0;
        for (int i = 24; i < 32; ++i) off = (off << 8) | word[i];
        if (off > len) {
          return Fail(fmt::format(
              "abi: toGoType offset greater than output length: offset: {}, len(output): {}", off,
              len));
        }
        return forEachUnpack(t, output.subspan(off), 0, t.Size, budget);
      }
      return forEachUnpack(t, output.subspan(index), 0, t.Size, budget);
    }
    case StringTy:
    case BytesTy: {
      auto content = output.subspan(begin, length);
      if (t.T == StringTy) return AbiValue::String(std::string(content.begin(), content.end()));
      return AbiValue::Bytes(std::vector<uint8_t>(content.begin(), content.end()));
    }
    case IntTy:
    case UintTy:
      return ReadInteger(t, word);
    case BoolTy: {
      auto b = readBool(word);
      if (!b) return Fail(b.error());
      return AbiValue::Bool(*b);
    }
    case AddressTy:
      return AbiValue::FixedBytes(std::vector<uint8_t>(word.begin() + 12, word.end()),
                                  Flavor::kAddress);
    case HashTy:
      return AbiValue::FixedBytes(std::vector<uint8_t>(word.begin(), word.end()), Flavor::kHash);
    case FixedBytesTy:
      return ReadFixedBytes(t, word);
    case FunctionTy:
      return readFunctionType(t, word);
    default:
      return Fail(fmt::format("abi: unknown type {}", t.T));
  }
}

}  // namespace wuzo_chain::cvm::abi
