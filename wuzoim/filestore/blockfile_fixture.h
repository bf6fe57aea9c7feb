/*
 * Builds block file images in memory and moves whole files to and from disk. Block joins the
 * output of Record with nothing in between, and Record lays out fixed-width fields through Put in
 * host byte order, ending with the value from Checksum.
 */
#pragma once

// Test fixture: block files built byte by byte from the record layout, with the checksum taken
// straight from the hash library, independent of the store's own writer.

#include <highwayhash/c_bindings.h>
#include <openssl/sha.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

namespace wuzoim::filestore::testing {

struct Rec {
  uint64_t seq;
  std::string subj;
  std::string hdr;  // empty: no headers
  std::string msg;
  int64_t ts = 0;
  bool tomb = false;
  bool erased = false;
};

inline uint64_t Checksum(const std::string& key, const std::string& covered) {
  unsigned char k[32];
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), k);
  uint64_t lanes[4];
  std::memcpy(lanes, k, 32);  // little-endian host
  return ::HighwayHash64(lanes, covered.data(), covered.size());
}

template <class T>
void Put(std::string& out, T v) {
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

// One record of stream `name` in block `index`.
inline std::string Record(const std::string& name, uint32_t index, const Rec& r) {
  // Two flags share the word with the sequence, which must therefore stay below 2^62; seq 5 with
  // tomb set is stored as 0x4000000000000005.
  uint64_t seqWord = r.seq | (r.tomb ? uint64_t{1} << 62 : 0) | (r.erased ? uint64_t{1} << 63 : 0);
  // The 22 bytes are the length, sequence, timestamp and subject length fields, and the 8 are the
  // checksum. A 3-byte subject and 5-byte message give 38, and a 10-byte header raises that to 52.
  uint32_t rl = static_cast<uint32_t>(22 + r.subj.size() + r.msg.size() + 8 +
                                      (r.hdr.empty() ? 0 : 4 + r.hdr.size()));
  std::string out;
  Put<uint32_t>(out, rl | (r.hdr.empty() ? 0 : 0x80000000u));
  Put<uint64_t>(out, seqWord);
  Put<int64_t>(out, r.ts == 0 ? int64_t(r.seq) * 1000 : r.ts);
  Put<uint16_t>(out, static_cast<uint16_t>(r.subj.size()));
  out += r.subj;
  if (!r.hdr.empty()) {
    Put<uint32_t>(out, static_cast<uint32_t>(r.hdr.size()));
    out += r.hdr;
  }
  out += r.msg;
  // The checksum covers the sequence word and timestamp (bytes 4 to 19) and the three texts, but
  // none of the length fields.
  std::string covered = out.substr(4, 16) + r.subj + r.hdr + r.msg;
  Put<uint64_t>(out, Checksum(name + "-" + std::to_string(index), covered));
  return out;
}

inline std::string Block(const std::string& name, uint32_t index, const std::vector<Rec>& recs) {
  std::string out;
  for (const auto& r : recs) out += Record(name, index, r);
  return out;
}

inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace wuzoim::filestore::testing
