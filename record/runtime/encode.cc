/*
 * Sizes and writes packed lists, string lists and maps, and holds the shared bodies of the Marshal
 * entries. Encoding takes two passes: the size functions count the bytes, then the writers fill a
 * buffer from its end towards its start, so that a length is just a pointer difference when its
 * turn comes. Each writer takes the end of its free space and returns the new front, which the
 * next writer takes as its end. A size function and its writer must agree to the byte, since the
 * writers here do not check for room.
 */
#include "record/runtime/encode.h"

namespace record::runtime {
namespace {

uint64_t AsVarint(int64_t v) { return static_cast<uint64_t>(v); }
uint64_t AsVarint(uint64_t v) { return v; }
// Widened with its sign, so that -1 is sized and written as 2^64 - 1 in ten bytes. Going through
// uint32_t would give 4294967295, which a 64-bit reader takes for another number.
uint64_t AsVarint(int32_t v) { return static_cast<uint64_t>(static_cast<int64_t>(v)); }

// Key, payload length and payload. For {1, 300} and a one-byte key the payload is 1 + 2 = 3 bytes,
// its length takes one more, and the result is 5.
template <class T>
int64_t PackedSizeOf(const std::vector<T>& v, int keyLen) {
  // PutPackedOf writes nothing for an empty list either, not even the key.
  if (v.empty()) return 0;
  int64_t l = 0;
  for (T e : v) l += VarintSize(AsVarint(e));
  return keyLen + VarintSize(l) + l;
}

int64_t EntryValueSize(const std::string& e, bool bytes) {
  if (bytes && e.empty()) return 0;
  // The 1 is the value's key byte, 0x12 in PutEntryValue. An empty string value still costs two
  // bytes, the key and a zero length.
  return Delimited(e.size(), 1);
}
int64_t EntryValueSize(uint64_t e) { return 1 + VarintSize(e); }
// Key byte and value byte, for false as well as true.
int64_t EntryValueSize(bool) { return 2; }

// The flag pack holds one bool for string values and nothing for the others, which picks the
// EntryValueSize overload. For {5: true} and a one-byte key, l is 1 + 1 + 2 = 4 and the result 1 +
// 1 + 4 = 6.
template <class M, class... Flag>
int64_t MapSizeOf(const M& m, int keyLen, Flag... bytes) {
  int64_t n = 0;
  for (const auto& [k, e] : m) {
    // The leading 1 is the key byte that PutEntryKey puts before the entry's key, 0x08 or 0x0a.
    int64_t l = 1 + EntryKeySize(k) + EntryValueSize(e, bytes...);
    n += keyLen + VarintSize(l) + l;
  }
  return n;
}

template <class T>
uint8_t* PutPackedOf(uint8_t* p, const std::vector<T>& v, uint32_t key) {
  if (v.empty()) return p;
  // Marks the payload's end, from which PutLength later takes the byte count.
  uint8_t* stop = p;
  // Written from the last element, which leaves them in list order.
  for (auto it = v.rbegin(); it != v.rend(); ++it) p = PutVarintBackward(p, AsVarint(*it));
  return PutLength(p, stop, key);
}

uint8_t* PutEntryValue(uint8_t* p, const std::string& e, bool bytes) {
  if (bytes && e.empty()) return p;
  return PutDelimited(p, e, 0x12);
}
// Zero is written too, as EntryValueSize counts it.
uint8_t* PutEntryValue(uint8_t* p, uint64_t e) {
  p = PutVarintBackward(p, e);
  *--p = 0x10;
  return p;
}
uint8_t* PutEntryValue(uint8_t* p, bool e) {
  *--p = e ? 1 : 0;
  *--p = 0x10;
  return p;
}

// Runs loop with a writer of the given key whose length the compiler knows, so that a list or map
// writes its key per element as a plain store.
template <class Loop>
uint8_t* WithKey(uint32_t key, Loop loop) {
  if (key < 0x80) {
    return loop([b = static_cast<uint8_t>(key)](uint8_t* p) {
      *--p = b;
      return p;
    });
  }
  if (key < 0x4000) {
    return loop(
        [b0 = static_cast<uint8_t>(key | 0x80), b1 = static_cast<uint8_t>(key >> 7)](uint8_t* p) {
          // Low seven bits first with the continuation bit set, then the rest: key 130 gives 0x82
          // 0x01.
          p -= 2;
          p[0] = b0;
          p[1] = b1;
          return p;
        });
  }
  return loop([key](uint8_t* p) { return PutVarintBackward(p, key); });
}

template <class M, class... Flag>
uint8_t* PutMapOf(uint8_t* p, const M& m, uint32_t key, Flag... bytes) {
  if (m.empty()) return p;
  return WithKey(key, [&](auto putKey) {
    // Taken from the highest key down, so the entries stand in ascending key order; stepped back
    // by hand, as a reverse iterator steps its base again on each dereference.
    for (auto it = m.end(); it != m.begin();) {
      const auto& [k, e] = *--it;
      uint8_t* stop = p;
      // Value before key, since writing runs backwards and the key has to stand first in the
      // entry.
      p = PutEntryValue(p, e, bytes...);
      p = PutEntryKey(p, k);
      p = putKey(PutVarintBackward(p, static_cast<uint64_t>(stop - p)));
    }
    return p;
  });
}

}  // namespace

int64_t ListSize(const std::vector<std::string>& v, int keyLen) {
  int64_t n = 0;
  for (const std::string& e : v) n += Delimited(e.size(), keyLen);
  return n;
}
int64_t PackedSize(const std::vector<int64_t>& v, int keyLen) { return PackedSizeOf(v, keyLen); }
int64_t PackedSize(const std::vector<uint64_t>& v, int keyLen) { return PackedSizeOf(v, keyLen); }
int64_t PackedSize(const std::vector<int32_t>& v, int keyLen) { return PackedSizeOf(v, keyLen); }
int64_t MapSize(const std::map<int64_t, std::string>& m, int keyLen, bool bytes) {
  return MapSizeOf(m, keyLen, bytes);
}
int64_t MapSize(const std::map<int64_t, uint64_t>& m, int keyLen) { return MapSizeOf(m, keyLen); }
int64_t MapSize(const std::map<int64_t, bool>& m, int keyLen) { return MapSizeOf(m, keyLen); }
int64_t MapSize(const std::map<std::string, std::string>& m, int keyLen, bool bytes) {
  return MapSizeOf(m, keyLen, bytes);
}
int64_t MapSize(const std::map<std::string, uint64_t>& m, int keyLen) {
  return MapSizeOf(m, keyLen);
}
int64_t MapSize(const std::map<std::string, bool>& m, int keyLen) { return MapSizeOf(m, keyLen); }

uint8_t* PutList(uint8_t* p, const std::vector<std::string>& v, uint32_t key) {
  if (v.empty()) return p;
  return WithKey(key, [&](auto putKey) {
    // Elements and sizes held in locals: the copy of each element could otherwise change them,
    // as the compiler sees it, and it would load them again.
    for (const std::string *first = v.data(), *e = first + v.size(); e != first;) {
      --e;
      size_t n = e->size();
      p = PutBytesBackward(p, e->data(), n);
      // An empty element still gets its key and a zero length, so the list keeps its element
      // count.
      p = putKey(PutVarintBackward(p, n));
    }
    return p;
  });
}
uint8_t* PutPacked(uint8_t* p, const std::vector<int64_t>& v, uint32_t key) {
  return PutPackedOf(p, v, key);
}
uint8_t* PutPacked(uint8_t* p, const std::vector<uint64_t>& v, uint32_t key) {
  return PutPackedOf(p, v, key);
}
uint8_t* PutPacked(uint8_t* p, const std::vector<int32_t>& v, uint32_t key) {
  return PutPackedOf(p, v, key);
}
uint8_t* PutMap(uint8_t* p, const std::map<int64_t, std::string>& m, uint32_t key, bool bytes) {
  return PutMapOf(p, m, key, bytes);
}
uint8_t* PutMap(uint8_t* p, const std::map<int64_t, uint64_t>& m, uint32_t key) {
  return PutMapOf(p, m, key);
}
uint8_t* PutMap(uint8_t* p, const std::map<int64_t, bool>& m, uint32_t key) {
  return PutMapOf(p, m, key);
}
uint8_t* PutMap(uint8_t* p, const std::map<std::string, std::string>& m, uint32_t key, bool bytes) {
  return PutMapOf(p, m, key, bytes);
}
uint8_t* PutMap(uint8_t* p, const std::map<std::string, uint64_t>& m, uint32_t key) {
  return PutMapOf(p, m, key);
}
uint8_t* PutMap(uint8_t* p, const std::map<std::string, bool>& m, uint32_t key) {
  return PutMapOf(p, m, key);
}

platform::error::Result<std::string> MarshalNew(int64_t size, const void* record, WriteFn fn) {
  std::string out;
  size_t n = static_cast<size_t>(size);
  // Reserving first keeps the length passed to the writer exact (libstdc++ 12 passes the grown
  // capacity when resize_and_overwrite has to allocate).
  out.reserve(n);
  // Leaves the new bytes unset before fn fills them from the end. So size has to be exact: a
  // larger one would leave unset bytes at the front, a smaller one would send fn past the start.
  out.resize_and_overwrite(n, [&](char* buf, size_t len) {
    fn(record, reinterpret_cast<uint8_t*>(buf) + len);
    return len;
  });
  return out;
}

platform::error::Result<int64_t> MarshalAtStart(std::span<uint8_t> buf, int64_t size,
                                                const void* record, WriteFn fn) {
  if (buf.size() < static_cast<size_t>(size)) {
    return std::unexpected(ShortBufferError(buf.size(), size));
  }
  // The end handed over is size bytes in, not the buffer's end, so the encoding starts at the
  // first byte. With size 30 in a buffer of 100 it fills bytes 0 to 29.
  fn(record, buf.data() + size);
  return size;
}

platform::error::Result<int64_t> MarshalAtEnd(std::span<uint8_t> buf, int64_t size,
                                              const void* record, WriteFn fn) {
  if (buf.size() < static_cast<size_t>(size)) {
    return std::unexpected(ShortBufferError(buf.size(), size));
  }
  uint8_t* end = buf.data() + buf.size();
  // The count comes from the front that fn returns. With 30 bytes written into 100 the encoding
  // fills bytes 70 to 99, and the caller finds its start at buf.size() less the result.
  return end - fn(record, end);
}

platform::error::Result<std::string> MarshalAppend(std::string& buf, int64_t size,
                                                   const void* record, WriteFn fn) {
  // Growing may move the storage, so the end pointer is taken after it. The old content stays in
  // front, and fn fills just the added tail.
  buf.resize(buf.size() + static_cast<size_t>(size));
  fn(record, reinterpret_cast<uint8_t*>(buf.data()) + buf.size());
  return std::move(buf);
}

}  // namespace record::runtime
