#include "morvela/tools/tools.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <limits>

namespace morvela::tools {

std::string LowerHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // Sized once and filled in place: appending char by char checks the room for every digit.
  std::string out(bytes.size() * 2, '\0');
  char* p = out.data();
  for (unsigned char c : bytes) {
    *p++ = kDigits[c >> 4];
    *p++ = kDigits[c & 15];
  }
  return out;
}

namespace {

// Fetched once per thread: the one-shot call fetches the digest on every call, under a lock
// that the replay tasks of all clusters share, for every log entry. The context is kept too, so
// that a digest allocates, wipes and frees no context of its own.
struct FetchedSha256 {
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~FetchedSha256() {
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
  }
};

}  // namespace

Digest Sha256(std::span<const uint8_t> data) {
  static thread_local FetchedSha256 fetched;
  Digest d;
  unsigned int len = 0;
  // The default provider always has SHA-256: a failure is a broken libcrypto.
  if (fetched.md == nullptr || fetched.ctx == nullptr ||
      EVP_DigestInit_ex2(fetched.ctx, fetched.md, nullptr) != 1 ||
      EVP_DigestUpdate(fetched.ctx, data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(fetched.ctx, d.data(), &len) != 1) {
    std::abort();
  }
  return d;
}

std::string HashKey(std::span<const uint8_t> data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  Digest d = Sha256(data);
  std::string out;
  out.reserve(43);
  size_t i = 0;
  for (; i + 3 <= d.size(); i += 3) {
    uint32_t v = uint32_t{d[i]} << 16 | uint32_t{d[i + 1]} << 8 | d[i + 2];
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  // 32 = 10 * 3 + 2: two bytes left, three characters, no padding.
  uint32_t v = uint32_t{d[i]} << 16 | uint32_t{d[i + 1]} << 8;
  for (int s = 18; s >= 6; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  return out;
}

namespace {

// Decodes one code point at s[i], advancing i; malformed input yields U+FFFD for one byte.
uint32_t NextCodePoint(std::string_view s, size_t& i) {
  constexpr uint32_t kBad = 0xFFFD;
  auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = 0;
  uint32_t cp = 0, min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return kBad;
  }
  if (i + len > s.size()) {
    ++i;
    return kBad;
  }
  for (int k = 1; k < len; ++k) {
    uint8_t b = byte(i + k);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return kBad;
    }
    cp = cp << 6 | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return kBad;
  }
  i += len;
  return cp;
}

}  // namespace

int64_t StrHash(std::string_view str) {
  uint64_t h = 0;  // unsigned, so the wrap-around is defined
  for (size_t i = 0; i < str.size();) h = h * 65599 + NextCodePoint(str, i);
  return static_cast<int64_t>(h);
}

int64_t GetVirtualClusterIdByAddr(std::string_view b58) {
  if (b58.empty()) return 0;
  int64_t h = StrHash(b58);
  if (h == std::numeric_limits<int64_t>::min()) return h % 1000 + 1;  // |h| does not fit
  int64_t abs = h < 0 ? -h : h;
  return abs % 1000 + 1;
}

}  // namespace morvela::tools
