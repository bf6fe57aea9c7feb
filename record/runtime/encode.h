#pragma once

// Sizes and backward writers of the field kinds, called by generated encoders, and the shared
// bodies of the generated Marshal entries. Keys are passed as their varint values and written
// after (before, in the output) the field's content. A string, byte string or list that would not
// be written adds nothing and writes nothing.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "record/runtime/box.h"
#include "record/runtime/wire.h"

namespace record::runtime {

// Sizes, key of keyLen bytes included. A byte-string map value that is empty is left out; a
// string value is always written.
// The writers of single scalar and text fields stay inline: each is a few instructions, and a
// call per field cost small records a third of their encoding time.
RECORD_ALWAYS_INLINE int64_t Delimited(size_t n, int keyLen) {
  return keyLen + VarintSize(n) + static_cast<int64_t>(n);
}
RECORD_ALWAYS_INLINE int64_t StringSize(const std::string& v, int keyLen) {
  return v.empty() ? 0 : Delimited(v.size(), keyLen);
}
RECORD_ALWAYS_INLINE int64_t BytesSize(const std::optional<std::string>& v, int keyLen) {
  return v && !v->empty() ? Delimited(v->size(), keyLen) : 0;
}
int64_t ListSize(const std::vector<std::string>& v, int keyLen);
int64_t PackedSize(const std::vector<int64_t>& v, int keyLen);
int64_t PackedSize(const std::vector<uint64_t>& v, int keyLen);
int64_t PackedSize(const std::vector<int32_t>& v, int keyLen);
int64_t MapSize(const std::map<int64_t, std::string>& m, int keyLen, bool bytes);
int64_t MapSize(const std::map<int64_t, uint64_t>& m, int keyLen);
int64_t MapSize(const std::map<int64_t, bool>& m, int keyLen);
int64_t MapSize(const std::map<std::string, std::string>& m, int keyLen, bool bytes);
int64_t MapSize(const std::map<std::string, uint64_t>& m, int keyLen);
int64_t MapSize(const std::map<std::string, bool>& m, int keyLen);

RECORD_ALWAYS_INLINE int64_t EntryKeySize(int64_t k) {
  return VarintSize(static_cast<uint64_t>(k));
}
RECORD_ALWAYS_INLINE int64_t EntryKeySize(const std::string& k) {
  return VarintSize(k.size()) + static_cast<int64_t>(k.size());
}

template <class T>
RECORD_ALWAYS_INLINE int64_t NestedSize(const T& m, int keyLen) {
  int64_t l = m.Size();
  return keyLen + VarintSize(l) + l;
}
template <class T>
int64_t ListSize(const std::vector<T>& v, int keyLen) {
  int64_t n = 0;
  for (const T& e : v) n += NestedSize(e, keyLen);
  return n;
}
template <class K, class T>
int64_t MapSize(const std::map<K, Box<T>>& m, int keyLen) {
  int64_t n = 0;
  for (const auto& [k, e] : m) {
    int64_t l = 1 + EntryKeySize(k);
    if (e) l += NestedSize(*e, 1);
    n += keyLen + VarintSize(l) + l;
  }
  return n;
}

// Backward writers: each puts its field so that it ends at p and returns its first byte.
// Keys of field numbers up to 2047 take two bytes at most: written without the general varint
// loop, which matters where a list or map writes its key once per element.
RECORD_ALWAYS_INLINE uint8_t* PutKey(uint8_t* p, uint32_t key) {
  if (key < 0x80) {
    *--p = static_cast<uint8_t>(key);
    return p;
  }
  if (key < 0x4000) {
    p -= 2;
    p[0] = static_cast<uint8_t>(key | 0x80);
    p[1] = static_cast<uint8_t>(key >> 7);
    return p;
  }
  return PutVarintBackward(p, key);
}
RECORD_ALWAYS_INLINE uint8_t* PutDelimited(uint8_t* p, std::string_view v, uint32_t key) {
  p = PutBytesBackward(p, v.data(), v.size());
  p = PutVarintBackward(p, v.size());
  return PutKey(p, key);
}
RECORD_ALWAYS_INLINE uint8_t* PutVarintField(uint8_t* p, uint64_t v, uint32_t key) {
  return PutKey(PutVarintBackward(p, v), key);
}
RECORD_ALWAYS_INLINE uint8_t* PutFixed64Field(uint8_t* p, uint64_t v, uint32_t key) {
  return PutKey(PutFixed64Backward(p, v), key);
}
RECORD_ALWAYS_INLINE uint8_t* PutString(uint8_t* p, const std::string& v, uint32_t key) {
  return v.empty() ? p : PutDelimited(p, v, key);
}
RECORD_ALWAYS_INLINE uint8_t* PutBytes(uint8_t* p, const std::optional<std::string>& v,
                                       uint32_t key) {
  return v && !v->empty() ? PutDelimited(p, *v, key) : p;
}
uint8_t* PutList(uint8_t* p, const std::vector<std::string>& v, uint32_t key);
// Elements in list order, as one length-delimited run.
uint8_t* PutPacked(uint8_t* p, const std::vector<int64_t>& v, uint32_t key);
uint8_t* PutPacked(uint8_t* p, const std::vector<uint64_t>& v, uint32_t key);
uint8_t* PutPacked(uint8_t* p, const std::vector<int32_t>& v, uint32_t key);
// Entries in ascending key order.
uint8_t* PutMap(uint8_t* p, const std::map<int64_t, std::string>& m, uint32_t key, bool bytes);
uint8_t* PutMap(uint8_t* p, const std::map<int64_t, uint64_t>& m, uint32_t key);
uint8_t* PutMap(uint8_t* p, const std::map<int64_t, bool>& m, uint32_t key);
uint8_t* PutMap(uint8_t* p, const std::map<std::string, std::string>& m, uint32_t key, bool bytes);
uint8_t* PutMap(uint8_t* p, const std::map<std::string, uint64_t>& m, uint32_t key);
uint8_t* PutMap(uint8_t* p, const std::map<std::string, bool>& m, uint32_t key);
// The length of the content that starts at p and ends at stop, and the key before it.
RECORD_ALWAYS_INLINE uint8_t* PutLength(uint8_t* p, const uint8_t* stop, uint32_t key) {
  return PutKey(PutVarintBackward(p, static_cast<uint64_t>(stop - p)), key);
}
// A map entry's key part.
RECORD_ALWAYS_INLINE uint8_t* PutEntryKey(uint8_t* p, int64_t k) {
  p = PutVarintBackward(p, static_cast<uint64_t>(k));
  *--p = 0x08;
  return p;
}
RECORD_ALWAYS_INLINE uint8_t* PutEntryKey(uint8_t* p, const std::string& k) {
  return PutDelimited(p, k, 0x0a);
}

template <class T>
RECORD_ALWAYS_INLINE uint8_t* PutNested(uint8_t* p, const T& m, uint32_t key) {
  uint8_t* stop = p;
  return PutLength(m.MarshalBackward(p), stop, key);
}
template <class T>
uint8_t* PutList(uint8_t* p, const std::vector<T>& v, uint32_t key) {
  for (size_t i = v.size(); i-- > 0;) p = PutNested(p, v[i], key);
  return p;
}
template <class K, class T>
uint8_t* PutMap(uint8_t* p, const std::map<K, Box<T>>& m, uint32_t key) {
  // Stepped back by hand: a reverse iterator steps its base once more on each dereference, a
  // call into the library each time.
  for (auto it = m.end(); it != m.begin();) {
    const auto& [k, e] = *--it;
    uint8_t* stop = p;
    if (e) p = PutNested(p, *e, 0x12);
    p = PutEntryKey(p, k);
    p = PutLength(p, stop, key);
  }
  return p;
}

// The Marshal entries of a record of the given encoded size, whose backward writer fn calls.
using WriteFn = uint8_t* (*)(const void* record, uint8_t* end);
template <class T>
uint8_t* WriteBackward(const void* record, uint8_t* end) {
  return static_cast<const T*>(record)->MarshalBackward(end);
}
platform::error::Result<std::string> MarshalNew(int64_t size, const void* record, WriteFn fn);
platform::error::Result<int64_t> MarshalAtStart(std::span<uint8_t> buf, int64_t size,
                                                const void* record, WriteFn fn);
platform::error::Result<int64_t> MarshalAtEnd(std::span<uint8_t> buf, int64_t size,
                                              const void* record, WriteFn fn);
// Appends to buf, whose content it takes.
platform::error::Result<std::string> MarshalAppend(std::string& buf, int64_t size,
                                                   const void* record, WriteFn fn);

}  // namespace record::runtime
