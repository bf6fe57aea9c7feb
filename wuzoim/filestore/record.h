#pragma once

#include <cstdint>
#include <cstring>
#include <span>

#include "wuzoim/filestore/hash.h"

namespace wuzoim::filestore {

inline uint16_t le16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
inline uint32_t le32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline uint64_t le64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline void put16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
inline void put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline void put64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

inline std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The fixed part of a record at the start of rec, checked so that nothing below can read past
// the record or wrap in unsigned arithmetic. hl is not read here: it is only needed to split the
// headers from the payload, which the checksum covers as one run.
struct RecordShape {
  uint64_t rl = 0;
  bool hasHdr = false;
  uint64_t seqWord = 0;
  int64_t ts = 0;
  uint64_t slen = 0;
  // Offset of the headers (after their 4-byte length) or of the payload.
  uint64_t dataOff = 0;
};

// No record is longer; a length above it is damage.
inline constexpr uint64_t kMaxRecordLen = 32 * 1024 * 1024;

// False when the bytes cannot hold a record of the length and subject they announce.
inline bool readShape(std::span<const uint8_t> rec, RecordShape& s) {
  constexpr uint64_t kFixed = 30, kBad = kMaxRecordLen;
  if (rec.size() < 22) return false;
  uint32_t lw = le32(rec.data());
  s.hasHdr = (lw & 0x80000000u) != 0;
  s.rl = lw & 0x7fffffffu;
  s.seqWord = le64(rec.data() + 4);
  s.ts = static_cast<int64_t>(le64(rec.data() + 12));
  s.slen = le16(rec.data() + 20);
  if (s.rl < kFixed || s.rl > kBad || s.rl > rec.size() || s.slen > s.rl - kFixed) return false;
  s.dataOff = 22 + s.slen;
  if (s.hasHdr) {
    if (s.rl < kFixed + 4 + s.slen) return false;
    s.dataOff += 4;
  }
  return true;
}

// The record checksum: the sequence word and timestamp as stored, the subject, then headers and
// payload as one run (the header length word is not covered).
inline uint64_t recordChecksum(HighwayHash64& hh, std::span<const uint8_t> rec,
                               const RecordShape& s) {
  hh.Reset();
  hh.Write(rec.subspan(4, 16));
  hh.Write(rec.subspan(22, s.slen));
  hh.Write(rec.subspan(s.dataOff, s.rl - 8 - s.dataOff));
  return hh.Sum64();
}

}  // namespace wuzoim::filestore
