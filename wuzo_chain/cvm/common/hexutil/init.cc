/*
 * Fills the shared error values and the digits-per-word count that the hex readers use, so it must
 * finish before they run. The work happens once per process, and a concurrent caller waits until
 * it is done.
 */
#include "wuzo_chain/cvm/common/hexutil/init.h"

#include <fmt/format.h>

#include <mutex>

#include "platform/bigint/bigint.h"
#include "platform/log/abnormal_stop.h"
#include "wuzo_chain/cvm/common/hexutil/errors.h"

namespace wuzo_chain::cvm::common::hexutil {

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    ErrEmptyString = Error::New("empty hex string");
    ErrSyntax = Error::New("invalid hex string");
    ErrMissingPrefix = Error::New("hex string without 0x prefix");
    ErrOddLength = Error::New("hex string of odd length");
    ErrEmptyNumber = Error::New("hex string \"0x\"");
    ErrLeadingZero = Error::New("hex number with leading zero digits");
    ErrUint64Range = Error::New("hex number > 64 bits");
    // The text follows uintBits: 64 gives "hex number > 64 bits".
    ErrUintRange = Error::New(fmt::format("hex number > {} bits", uintBits));
    ErrBig256Range = Error::New("hex number > 256 bits");

    // Forty bits take one 64-bit word or two 32-bit ones.
    platform::bigint::BigInt probe;
    platform::bigint::BigInt::Parse("FFFFFFFFFF", 16, &probe);
    switch (probe.WordCount()) {
      case 1:
        // At four bits a digit, 16 digits fill a 64-bit word; Big::UnmarshalText groups its digits
        // by this count.
        bigWordNibbles = 16;
        break;
      case 2:
        bigWordNibbles = 8;
        break;
      default:
        platform::log::AbnormalStop("hexutil: unexpected machine word size", 1);
    }
  });
}

}  // namespace wuzo_chain::cvm::common::hexutil
