#pragma once

// The decoder that generated records share. A generated record decodes its fields with one call
// per field into these functions, which hold the wire-type checks, bounds checks and error values,
// so that each record's decoder is a short switch instead of inline code per field. All the
// nested records of one decode share one Reader; a fault stops the decode and leaves its error in
// the Reader.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "record/runtime/box.h"
#include "record/runtime/wire.h"

namespace record::runtime {

class Reader {
 public:
  Reader(const uint8_t* p, const uint8_t* end, int depth, const FileErrors& errs)
      : p_(p), end_(end), begin_(p), depth_(depth), errs_(&errs) {}

  // Reads the key of the next field of the current record. False at the record's end and on a
  // fault, which the record's decoder then reports with Done().
  bool Next(const char* record, int32_t& num, int& wireType) {
    if (p_ >= end_) return false;
    field_ = p_;
    uint64_t key;
    if (*p_ < 0x80) {
      key = *p_++;
    } else if (end_ - p_ >= 2 && p_[1] < 0x80) {
      // Fields 16 to 2047.
      key = (p_[0] & 0x7fu) | static_cast<uint64_t>(p_[1]) << 7;
      p_ += 2;
    } else if (!SlowKey(key)) {
      return false;
    }
    num = static_cast<int32_t>(static_cast<uint32_t>(key >> 3));
    wireType = static_cast<int>(key & 7);
    if (wireType == 4 || num <= 0) return BadKey(record, num, wireType);
    return true;
  }
  // Whether the decode so far has no fault.
  bool Done() const { return err_.ok(); }
  // Each schema file has its own error values: a record's decoder makes its file's the current
  // ones, and gives back the enclosing record's when it is done.
  const FileErrors* UseErrors(const FileErrors* errs) {
    const FileErrors* outer = errs_;
    errs_ = errs;
    return outer;
  }

  // One field each, with the wire-type check under the member's name. A number takes whatever
  // bits arrived, also when the input ends inside its varint.
  bool Int64(int wireType, const char* name, int64_t& m);
  bool Uint64(int wireType, const char* name, uint64_t& m);
  bool Int32(int wireType, const char* name, int32_t& m);
  bool Uint32(int wireType, const char* name, uint32_t& m);
  template <class E>
  bool Enum(int wireType, const char* name, E& m) {
    int32_t v = static_cast<int32_t>(m);
    bool ok = Int32(wireType, name, v);
    m = static_cast<E>(v);
    return ok;
  }
  bool Bool(int wireType, const char* name, bool& m);
  bool Double(int wireType, const char* name, double& m);
  bool String(int wireType, const char* name, std::string& m);
  bool Bytes(int wireType, const char* name, std::optional<std::string>& m);
  // An element of a list of strings or byte strings.
  bool Add(int wireType, const char* name, std::vector<std::string>& m);
  // A packed run of numbers, or one number outside a run.
  bool Packed(int wireType, const char* name, std::vector<int64_t>& m);
  bool Packed(int wireType, const char* name, std::vector<uint64_t>& m);
  bool Packed(int wireType, const char* name, std::vector<int32_t>& m);
  template <class T>
  bool Nested(int wireType, const char* name, Box<T>& m) {
    Frame outer;
    if (!Enter(wireType, name, outer)) return false;
    if (!m) m.emplace();
    if (!m->DecodeFields(*this)) return false;
    Leave(outer);
    return true;
  }
  // An element of a list of records.
  template <class T>
  bool Nested(int wireType, const char* name, std::vector<T>& m) {
    Frame outer;
    if (!Enter(wireType, name, outer)) return false;
    if (!m.emplace_back().DecodeFields(*this)) return false;
    Leave(outer);
    return true;
  }
  // One map entry; the last entry of a key wins, and fields of an entry other than key and
  // value are measured and dropped.
  template <class K, class V>
  bool Map(int wireType, const char* name, std::map<K, V>& m) {
    const uint8_t* stop = nullptr;
    if (!BeginEntry(wireType, name, stop)) return false;
    K k{};
    V e{};
    for (int part; (part = EntryPart(stop)) > 0;) {
      if (!(part == 1 ? EntryValue(stop, k) : EntryValue(stop, e))) return false;
    }
    if (!err_.ok()) return false;
    // Encoders write entries in ascending key order: a hint at the end makes each insert one
    // comparison instead of a search, and changes nothing for entries out of order.
    m.insert_or_assign(m.end(), std::move(k), std::move(e));
    return true;
  }
  // A field the record does not declare, kept with its key in `unrecognized`.
  bool Unknown(std::optional<std::string>& unrecognized);

  // The decode's result: empty on success.
  Error TakeError() { return std::move(err_); }

 private:
  // The bounds of the enclosing record while a nested one decodes.
  struct Frame {
    const uint8_t* end;
    const uint8_t* begin;
  };

  template <class T>
  bool Number(int wireType, const char* name, T& m);
  template <class T>
  bool PackedOf(int wireType, const char* name, std::vector<T>& m);
  bool SlowKey(uint64_t& key);
  bool BadKey(const char* record, int32_t num, int wireType);
  bool Fail(Error err);
  bool WireType(int wireType, int want, const char* name);
  bool Length(const uint8_t* limit, const uint8_t*& stop);
  bool Varint(const uint8_t* limit, uint64_t& v);
  // Checks a nested record's key and length and makes it the current record.
  bool Enter(int wireType, const char* name, Frame& outer);
  bool Nest(const uint8_t* stop, Frame& outer);
  void Leave(const Frame& outer);
  bool BeginEntry(int wireType, const char* name, const uint8_t*& stop);
  // The number of the entry's next part: 1 for the key, 2 for the value, 0 at its end and -1 on
  // a fault; parts of other numbers are skipped. Inline for the usual one-byte key of a part.
  int EntryPart(const uint8_t* stop) {
    if (p_ >= stop) return 0;
    if (int num = *p_ >> 3; *p_ < 0x80 && (num == 1 || num == 2)) {
      ++p_;
      return num;
    }
    return SlowEntryPart(stop);
  }
  int SlowEntryPart(const uint8_t* stop);
  bool EntryValue(const uint8_t* stop, int64_t& v);
  bool EntryValue(const uint8_t* stop, uint64_t& v);
  bool EntryValue(const uint8_t* stop, bool& v);
  bool EntryValue(const uint8_t* stop, std::string& v);
  template <class T>
  bool EntryValue(const uint8_t* stop, Box<T>& v) {
    Frame outer;
    const uint8_t* vs = nullptr;
    if (!Length(stop, vs) || !Nest(vs, outer)) return false;
    if (!v.emplace().DecodeFields(*this)) return false;
    Leave(outer);
    return true;
  }

  const uint8_t* p_;
  const uint8_t* end_;
  // The start of the current record's input and of its current field.
  const uint8_t* begin_;
  const uint8_t* field_ = nullptr;
  int depth_;
  const FileErrors* errs_;
  Error err_;
};

extern template bool Reader::Map(int, const char*, std::map<int64_t, std::string>&);
extern template bool Reader::Map(int, const char*, std::map<int64_t, uint64_t>&);
extern template bool Reader::Map(int, const char*, std::map<int64_t, bool>&);
extern template bool Reader::Map(int, const char*, std::map<std::string, std::string>&);
extern template bool Reader::Map(int, const char*, std::map<std::string, uint64_t>&);
extern template bool Reader::Map(int, const char*, std::map<std::string, bool>&);

// Decodes [p, end) into a record at the given nesting depth with its DecodeFields, through fn.
using DecodeFn = bool (*)(void* record, Reader& r);
template <class T>
bool DecodeInto(void* record, Reader& r) {
  return static_cast<T*>(record)->DecodeFields(r);
}
Error Decode(const uint8_t* p, const uint8_t* end, int depth, const FileErrors& errs, void* record,
             DecodeFn fn);

}  // namespace record::runtime
