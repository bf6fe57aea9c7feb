/*
 * Converts between machine words, byte strings, hashes and chain addresses. Words become
 * fixed-size big-endian bytes through LowBytes, which serves both the 32-byte and the 20-byte
 * form. The two chain address conversions take their prefix from the settings passed in, and so
 * fix that prefix on first use. The hashing helpers wrap the platform's Keccak-256, and NameHash
 * chains it over the labels of a name.
 */
#include "wuzo_chain/cvm/common/cvmutils/tools.h"

#include <algorithm>
#include <cstring>

#include "platform/crypto/keccak.h"
#include "platform/crypto/sha2.h"

namespace wuzo_chain::cvm::common::cvmutils {

common::Hash BlankHash;
common::Hash ZeroHash;
common::Address ZeroAddress;

namespace {

// The low-order N bytes of the magnitude, big-endian, left-padded.
template <size_t N>
std::array<uint8_t, N> LowBytes(const Int& x) {
  std::array<uint8_t, N> out{};
  if (x.Held()) {
    // The magnitude is used, not the reduced value: a held -5 gives 5. Bytes missing at the front
    // stay zero from the initialisation of out.
    const std::vector<uint8_t> mag = x.ToBig().Abs().Bytes();
    const size_t n = std::min(N, mag.size());
    std::copy(mag.end() - static_cast<std::ptrdiff_t>(n), mag.end(), out.end() - n);
    return out;
  }
  const Int::Words& w = x.words();
  uint8_t be[32];
  for (int limb = 0; limb < 4; ++limb) {
    // The swap puts a little-endian host's limb into big-endian order; limb 0 goes to the last 8
    // bytes, be[24] to be[31].
    const uint64_t v = __builtin_bswap64(w[limb]);
    std::memcpy(be + (3 - limb) * 8, &v, 8);
  }
  std::memcpy(out.data(), be + 32 - N, N);
  return out;
}

}  // namespace

std::array<uint8_t, hashLength> CVMIntToHashBytes(const Int& i) { return LowBytes<hashLength>(i); }

Int BytesDataToCVMIntHash(std::span<const uint8_t> data) {
  if (data.size() > 32) data = data.first(32);
  Int::Words w{};
  for (size_t i = 0; i < data.size(); ++i) {
    // For the two bytes 01 02, the first has fromLow 1 and is shifted by 8, giving 0x0102.
    const size_t fromLow = data.size() - 1 - i;  // byte position counted from the low end
    w[fromLow / 8] |= uint64_t{data[i]} << (8 * (fromLow % 8));
  }
  return Int::FromWords(w);
}

std::vector<uint8_t> GetDataFrom(std::span<const uint8_t> src, uint64_t offset, uint64_t size) {
  std::vector<uint8_t> out(size);
  CopyDataFrom(out, src, offset);
  return out;
}

void CopyDataFrom(std::span<uint8_t> dst, std::span<const uint8_t> src, uint64_t offset) {
  uint64_t n = 0;
  // Testing the offset first keeps the subtraction from wrapping; an offset of 2^64 - 1 copies
  // nothing and dst is all zeros.
  if (offset <= src.size()) {
    n = std::min<uint64_t>(dst.size(), src.size() - offset);
    std::copy_n(src.begin() + static_cast<std::ptrdiff_t>(offset), n, dst.begin());
  }
  std::fill(dst.begin() + static_cast<std::ptrdiff_t>(n), dst.end(), uint8_t{0});
}

std::vector<uint8_t> Keccak256(std::span<const uint8_t> data) {
  const auto d = platform::crypto::Keccak256(data);
  return {d.begin(), d.end()};
}

common::Hash Keccak256Hash(std::span<const uint8_t> data) {
  return common::Hash{platform::crypto::Keccak256(data)};
}

std::vector<uint8_t> Keccak256ByDatas(std::span<const std::span<const uint8_t>> data) {
  platform::crypto::Keccak256Hasher h;
  for (const auto& piece : data) h.Update(piece);
  const auto d = h.Final();
  return {d.begin(), d.end()};
}

AddressCoin AddressToAddressCoin(common::ChainSettings& settings,
                                 std::span<const uint8_t> publicRIPEMD160) {
  const std::string& pre = settings.AddrPreOrDefault();
  std::vector<uint8_t> out(pre.begin(), pre.end());
  out.insert(out.end(), publicRIPEMD160.begin(), publicRIPEMD160.end());
  // The digest's algorithm is fetched once: a one-shot digest fetches it again at every call,
  // which costs more than the hashing.
  namespace pc = platform::crypto;
  // The check covers the prefix and the input, so it is computed before anything else is appended.
  const std::string d = pc::Sha256(
      pc::Sha256(std::string_view(reinterpret_cast<const char*>(out.data()), out.size())));
  out.insert(out.end(), d.begin(), d.begin() + 4);
  // With "IM" and 20 input bytes the address has 2 + 20 + 4 + 1 = 27 bytes.
  out.push_back(static_cast<uint8_t>(pre.size()));
  return AddressCoin(std::move(out));
}

common::Address AddressCoinToAddress(common::ChainSettings& settings, const AddressCoin& addr) {
  // The prefix length comes from the settings, not from the address's last byte.
  const size_t n = settings.AddrPreOrDefault().size();
  common::Address a;
  const std::vector<uint8_t>& b = addr.Bytes();
  if (b.size() >= n + AddressLength) std::copy_n(b.begin() + n, AddressLength, a.b.begin());
  return a;
}

Address BigToAddress(const Int& b) { return LowBytes<AddressLength>(b); }

common::Hash NameHash(std::string_view inputName) {
  common::Hash node;
  // Without this return the empty name would be split into one empty label and hashed, instead of
  // giving 32 zero bytes.
  if (inputName.empty()) return node;
  // Every "." splits, so empty labels count.
  std::vector<std::string_view> labels;
  for (size_t start = 0;;) {
    const size_t dot = inputName.find('.', start);
    labels.push_back(inputName.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Labels are folded from the last to the first: "alice.im" hashes the zero node with the digest
  // of "im", then that node with the digest of "alice".
  for (auto it = labels.rbegin(); it != labels.rend(); ++it) {
    platform::crypto::Keccak256Hasher h;
    h.Update(node.b);
    h.Update(platform::crypto::Keccak256(*it));
    node.b = h.Final();
  }
  return node;
}

}  // namespace wuzo_chain::cvm::common::cvmutils
