/*
 * Implements the out-of-line part of Reader, which walks one input buffer with a single cursor,
 * p_. Decode starts a Reader and calls the record's decoder through fn; that decoder asks Next for
 * a key and passes the wire type to the method for the field, which must leave p_ just past the
 * field. end_ and begin_ bound the current record and are swapped by Nest and Leave around nested
 * ones, while field_ marks the current key. Methods report a fault by storing it in err_ and
 * returning false, after which the caller must stop.
 */
#include "record/runtime/decode.h"

#include <bit>
#include <cstring>
#include <type_traits>

namespace record::runtime {

namespace {

// Keeps the low bits that fit T. A negative int32 arrives sign-extended to 64 bits, so -1 comes in
// as all ones and its low 32 bits give -1 again.
template <class T>
T FromVarint(uint64_t v) {
  if constexpr (std::is_same_v<T, int32_t>) {
    return static_cast<int32_t>(static_cast<uint32_t>(v));
  } else {
    return static_cast<T>(v);
  }
}

}  // namespace

bool Reader::Fail(Error err) {
  err_ = std::move(err);
  return false;
}

// Reached from Next when the key is not complete within two bytes: field numbers from 2048 up,
// overlong encodings, and keys cut off by the end of the record.
bool Reader::SlowKey(uint64_t& key) {
  if (VarintStatus st = ReadVarint(p_, end_, key); st != VarintStatus::kOk) {
    return Fail(VarintError(st, errs_->intOverflow));
  }
  return true;
}

// Wire type 4 is tested first, so an end-group key is reported as such even when its field number
// is also invalid.
bool Reader::BadKey(const char* record, int32_t num, int wireType) {
  if (wireType == 4) return Fail(EndGroupError(record));
  return Fail(IllegalTagError(record, num, wireType));
}

bool Reader::WireType(int wireType, int want, const char* name) {
  if (wireType == want) return true;
  return Fail(WrongWireTypeError(wireType, name));
}

// On success p_ stands at the first payload byte and `stop` just past the last. `limit` is the
// bound that applies: the record's end for a field, the entry's end inside a map entry.
bool Reader::Length(const uint8_t* limit, const uint8_t*& stop) {
  if (Error e = ReadLength(p_, limit, begin_, stop, *errs_)) return Fail(std::move(e));
  return true;
}

bool Reader::Varint(const uint8_t* limit, uint64_t& v) {
  if (VarintStatus st = ReadVarint(p_, limit, v); st != VarintStatus::kOk) {
    return Fail(VarintError(st, errs_->intOverflow));
  }
  return true;
}

// v starts at zero and m is assigned before the status is examined, so a failed read still
// overwrites m. A wrong wire type returns earlier and leaves m alone.
template <class T>
bool Reader::Number(int wireType, const char* name, T& m) {
  if (!WireType(wireType, 0, name)) return false;
  uint64_t v = 0;
  VarintStatus st = ReadVarint(p_, end_, v);
  m = FromVarint<T>(v);
  return st == VarintStatus::kOk || Fail(VarintError(st, errs_->intOverflow));
}

bool Reader::Int64(int wireType, const char* name, int64_t& m) { return Number(wireType, name, m); }
bool Reader::Uint64(int wireType, const char* name, uint64_t& m) {
  return Number(wireType, name, m);
}
bool Reader::Int32(int wireType, const char* name, int32_t& m) { return Number(wireType, name, m); }
bool Reader::Uint32(int wireType, const char* name, uint32_t& m) {
  return Number(wireType, name, m);
}

// Any nonzero varint is true, tested on all 64 bits: a value of 2 or of 2^32 both give true.
// Unlike the numbers above, m keeps its old value on a fault.
bool Reader::Bool(int wireType, const char* name, bool& m) {
  uint64_t v = 0;
  if (!WireType(wireType, 0, name) || !Varint(end_, v)) return false;
  m = v != 0;
  return true;
}

bool Reader::Double(int wireType, const char* name, double& m) {
  if (!WireType(wireType, 1, name)) return false;
  // The length is checked before the load, which reads eight bytes from p_ at once.
  if (end_ - p_ < 8) return Fail(ErrUnexpectedEOF);
  m = std::bit_cast<double>(LoadFixed64(p_));
  p_ += 8;
  return true;
}

// Assigns instead of appending, so when a field occurs more than once the last occurrence wins.
bool Reader::String(int wireType, const char* name, std::string& m) {
  const uint8_t* stop = nullptr;
  if (!WireType(wireType, 2, name) || !Length(end_, stop)) return false;
  m.assign(reinterpret_cast<const char*>(p_), stop - p_);
  p_ = stop;
  return true;
}

bool Reader::Bytes(int wireType, const char* name, std::optional<std::string>& m) {
  const uint8_t* stop = nullptr;
  if (!WireType(wireType, 2, name) || !Length(end_, stop)) return false;
  // A value already present is overwritten in its own buffer. Either way m ends up engaged, so a
  // zero-length field becomes present and empty.
  if (m) {
    m->assign(reinterpret_cast<const char*>(p_), stop - p_);
  } else {
    m.emplace(reinterpret_cast<const char*>(p_), stop - p_);
  }
  p_ = stop;
  return true;
}

bool Reader::Add(int wireType, const char* name, std::vector<std::string>& m) {
  // p_ is just past the key here, so this is the key's length; it must be taken before p_ moves.
  // For field 3, the input 1a 01 61 1a 01 62 yields "a" and then "b" in one call, since the byte
  // after "a" equals the key 1a.
  const size_t keyLen = p_ - field_;
  for (;;) {
    const uint8_t* stop = nullptr;
    if (!WireType(wireType, 2, name) || !Length(end_, stop)) return false;
    m.emplace_back(reinterpret_cast<const char*>(p_), stop - p_);
    p_ = stop;
    // The elements of a list usually follow one another: each next one with the same key is read
    // here, as the record's decoder would, without a return to it per element.
    if (static_cast<size_t>(end_ - p_) <= keyLen || std::memcmp(p_, field_, keyLen) != 0) {
      return true;
    }
    // field_ follows to the repeated key, keeping it at the start of the current field as Next
    // would have left it.
    field_ = p_;
    p_ += keyLen;
  }
}

// Accepts both forms of a repeated number: wire type 0 adds one element, wire type 2 a whole run.
// Several runs of the same field accumulate in m.
template <class T>
bool Reader::PackedOf(int wireType, const char* name, std::vector<T>& m) {
  uint64_t v;
  if (wireType == 0) {
    if (!Varint(end_, v)) return false;
    m.push_back(FromVarint<T>(v));
    return true;
  }
  const uint8_t* stop = nullptr;
  if (!WireType(wireType, 2, name) || !Length(end_, stop)) return false;
  // Only the first run reserves. The bytes 01 96 01 contain two below 0x80, so room is made for
  // two elements, 1 and 150. Later runs rely on the vector's own growth.
  if (m.empty()) {
    // One allocation for the whole run: every element ends in exactly one byte below 0x80.
    size_t count = 0;
    for (const uint8_t* q = p_; q < stop; ++q) count += *q < 0x80;
    m.reserve(count);
  }
  while (p_ < stop) {
    // Bounded by `stop` and not end_, so an element cut off at the end of the run is a fault
    // instead of borrowing bytes from the next field.
    if (!Varint(stop, v)) return false;
    m.push_back(FromVarint<T>(v));
  }
  p_ = stop;
  return true;
}

bool Reader::Packed(int wireType, const char* name, std::vector<int64_t>& m) {
  return PackedOf(wireType, name, m);
}
bool Reader::Packed(int wireType, const char* name, std::vector<uint64_t>& m) {
  return PackedOf(wireType, name, m);
}
bool Reader::Packed(int wireType, const char* name, std::vector<int32_t>& m) {
  return PackedOf(wireType, name, m);
}

// Measures from field_, not p_, so that the copied bytes include the key and can be written back
// as they are. Successive unknown fields are appended in input order.
bool Reader::Unknown(std::optional<std::string>& unrecognized) {
  int64_t n = 0;
  if (Error e = SkipField(field_, end_, begin_, *errs_, n)) return Fail(std::move(e));
  if (!unrecognized) unrecognized.emplace();
  unrecognized->append(reinterpret_cast<const char*>(field_), n);
  p_ = field_ + n;
  return true;
}

// The order matters: `stop` is set by Length, and Nest takes the p_ that Length left at the
// payload as the start of the nested record.
bool Reader::Enter(int wireType, const char* name, Frame& outer) {
  const uint8_t* stop = nullptr;
  return WireType(wireType, 2, name) && Length(end_, stop) && Nest(stop, outer);
}

// The depth is tested before anything changes. The old bounds go to `outer`, which the caller must
// hand back to Leave after a successful decode; after a fault the decode ends and they are not
// restored.
bool Reader::Nest(const uint8_t* stop, Frame& outer) {
  if (depth_ >= kMaxDepth) return Fail(ErrNestingTooDeep);
  outer = {end_, begin_};
  end_ = stop;
  begin_ = p_;
  ++depth_;
  return true;
}

void Reader::Leave(const Frame& outer) {
  // Must come before end_ is restored, as end_ is still the nested record's end at this point.
  p_ = end_;
  end_ = outer.end;
  begin_ = outer.begin;
  --depth_;
}

// An entry is not entered as a record: end_, begin_ and the depth stay those of the enclosing
// record, and the entry's parts are held to `stop` instead.
bool Reader::BeginEntry(int wireType, const char* name, const uint8_t*& stop) {
  return WireType(wireType, 2, name) && Length(end_, stop);
}

int Reader::SlowEntryPart(const uint8_t* stop) {
  while (p_ < stop) {
    // Remembers where the key starts, because SkipField measures a field together with its key.
    const uint8_t* at = p_;
    uint64_t key;
    if (!Varint(stop, key)) return -1;
    int32_t num = static_cast<int32_t>(static_cast<uint32_t>(key >> 3));
    if (num == 1 || num == 2) return num;
    // Measured against the whole record, then held to the entry.
    int64_t n = 0;
    if (Error e = SkipField(at, end_, begin_, *errs_, n)) {
      Fail(std::move(e));
      return -1;
    }
    // With 3 bytes left in the entry, a skipped field of 5 bytes may still fit the record but is
    // refused here.
    if (n > stop - at) {
      Fail(ErrUnexpectedEOF);
      return -1;
    }
    p_ = at + n;
  }
  return 0;
}

// The overloads are picked by the key or value type of the map. They read up to the entry's end
// and leave v unchanged on a fault.
bool Reader::EntryValue(const uint8_t* stop, int64_t& v) {
  uint64_t u;
  if (!Varint(stop, u)) return false;
  v = static_cast<int64_t>(u);
  return true;
}

bool Reader::EntryValue(const uint8_t* stop, uint64_t& v) { return Varint(stop, v); }

bool Reader::EntryValue(const uint8_t* stop, bool& v) {
  uint64_t u;
  if (!Varint(stop, u)) return false;
  v = u != 0;
  return true;
}

bool Reader::EntryValue(const uint8_t* stop, std::string& v) {
  const uint8_t* vs = nullptr;
  if (!Length(stop, vs)) return false;
  v.assign(reinterpret_cast<const char*>(p_), vs - p_);
  p_ = vs;
  return true;
}

// These match the extern template declarations in the header, so the common maps are compiled
// once, here. Strings and bytes share the std::string forms; maps of records are instantiated
// where they are used.
template bool Reader::Map(int, const char*, std::map<int64_t, std::string>&);
template bool Reader::Map(int, const char*, std::map<int64_t, uint64_t>&);
template bool Reader::Map(int, const char*, std::map<int64_t, bool>&);
template bool Reader::Map(int, const char*, std::map<std::string, std::string>&);
template bool Reader::Map(int, const char*, std::map<std::string, uint64_t>&);
template bool Reader::Map(int, const char*, std::map<std::string, bool>&);

Error Decode(const uint8_t* p, const uint8_t* end, int depth, const FileErrors& errs, void* record,
             DecodeFn fn) {
  Reader r(p, end, depth, errs);
  // The returned bool can be dropped, since a fault is also kept in the Reader and TakeError hands
  // it out.
  fn(record, r);
  return r.TakeError();
}

}  // namespace record::runtime
