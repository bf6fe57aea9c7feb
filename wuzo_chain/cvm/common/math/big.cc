/*
 * Builds shared powers of two and turns big integers into big-endian bytes. U256Bytes masks with
 * tt256m1, so Init must run before it.
 */
#include "wuzo_chain/cvm/common/math/big.h"

#include <mutex>

namespace wuzo_chain::cvm::common::math {

BigInt tt255, tt256, tt256m1, tt63, MaxBig256, MaxBig63;

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    tt255 = BigPow(2, 255);
    tt256 = BigPow(2, 256);
    tt256m1 = tt256 - BigInt(1);
    tt63 = BigPow(2, 63);
    MaxBig256 = tt256m1;
    MaxBig63 = tt63 - BigInt(1);
  });
}

BigInt BigPow(int64_t a, int64_t b) {
  if (b <= 0) return BigInt(1);
  return BigInt::Pow(BigInt(a), static_cast<unsigned long>(b));
}

std::vector<uint8_t> PaddedBigBytes(const BigInt& bigint, int n) {
  std::vector<uint8_t> mag = bigint.Bytes();
  // Below this limit the magnitude fits: 0x1234 has 13 bits, 13 / 8 = 1, and its two bytes fill n
  // = 2.
  if (n < 0 || bigint.BitLen() / 8 >= static_cast<size_t>(n)) return mag;
  std::vector<uint8_t> out(static_cast<size_t>(n));
  std::copy(mag.begin(), mag.end(), out.end() - static_cast<std::ptrdiff_t>(mag.size()));
  return out;
}

std::vector<uint8_t> U256Bytes(BigInt& n) {
  // Masking turns -1 into 2^256 - 1.
  n = n & tt256m1;
  return PaddedBigBytes(n, 32);
}

}  // namespace wuzo_chain::cvm::common::math
