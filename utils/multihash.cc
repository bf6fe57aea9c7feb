/*
 * Holds the multihash names, codes and default digest lengths in three process-wide maps and fills
 * them in two steps, the fixed rows and then the BLAKE2 ranges. The accessors return references to
 * the live maps, which are empty until the first step runs. Nothing locks them, so both steps must
 * finish before other threads read.
 */
#include "utils/multihash.h"

#include "platform/format/printf.h"

namespace utils {

namespace {

struct Tables {
  std::map<std::string, uint64_t> names;
  std::map<uint64_t, std::string> codes;
  std::map<uint64_t, int> lengths;

  void Add(std::string name, uint64_t code, int length) {
    // This insertion has to precede the next, which moves the string away.
    names[name] = code;
    codes[code] = std::move(name);
    lengths[code] = length;
  }
};

Tables& T() {
  // Built on first use and never deleted, so references handed out stay valid through process
  // exit.
  static Tables* t = new Tables();
  return *t;
}

}  // namespace

const std::map<std::string, uint64_t>& Names() { return T().names; }
const std::map<uint64_t, std::string>& Codes() { return T().codes; }
const std::map<uint64_t, int>& DefaultLengths() { return T().lengths; }

void InitMultihashTables() {
  Tables& t = T();
  const struct {
    const char* name;
    uint64_t code;
    int length;
  } rows[] = {
      {"id", ID, -1},
      {"sha1", SHA1, 20},
      {"sha2-256", SHA2_256, 32},
      {"sha2-512", SHA2_512, 64},
      {"sha3-224", SHA3_224, 28},
      {"sha3-256", SHA3_256, 32},
      {"sha3-384", SHA3_384, 48},
      {"sha3-512", SHA3_512, 64},
      {"shake-128", SHAKE_128, 32},
      {"shake-256", SHAKE_256, 64},
      {"keccak-224", KECCAK_224, 28},
      {"keccak-256", KECCAK_256, 32},
      {"keccak-384", KECCAK_384, 48},
      {"keccak-512", KECCAK_512, 64},
      {"murmur3", MURMUR3, 4},
      {"dbl-sha2-256", DBL_SHA2_256, 32},
  };
  for (const auto& r : rows) t.Add(r.name, r.code, r.length);
  // Added to the names alone: through Add it would replace "sha3-512" as the name of the shared
  // code.
  t.names["sha3"] = SHA3;
}

void AddBlake2Rows() {
  Tables& t = T();
  for (uint64_t c = BLAKE2B_MIN; c <= BLAKE2B_MAX; c++) {
    // The offset in the range gives the digest size in bytes: 0xb201 is 1 byte, "blake2b-8", and
    // 0xb240 is 64 bytes, "blake2b-512".
    const int n = static_cast<int>(c - BLAKE2B_MIN + 1);
    t.Add(platform::format::Sprintf("blake2b-%d", n * 8), c, n);
  }
  for (uint64_t c = BLAKE2S_MIN; c <= BLAKE2S_MAX; c++) {
    const int n = static_cast<int>(c - BLAKE2S_MIN + 1);
    t.Add(platform::format::Sprintf("blake2s-%d", n * 8), c, n);
  }
}

}  // namespace utils
