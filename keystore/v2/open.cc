#include "keystore/v2/open.h"

#include "keystore/v2/config/check_hash.h"
#include "keystore/v2/config/codes.h"
#include "keystore/v2/config/config.h"
#include "platform/crypto/compare.h"
#include "platform/crypto/pbkdf2.h"
#include "platform/log/console_logger.h"

namespace keystore::v2 {

using platform::error::Fail;
using platform::error::Result;

const platform::error::Error ErrStoredDamaged =
    platform::error::Error::New("stored key is damaged");

utils::ERROR Damaged() { return Code(config::ERROR_code_wallet_incomplete); }

Result<std::string> Hash32(std::string_view text, std::string_view salt, uint64_t rounds) {
  if (rounds > config::roundsMax) return Fail(ErrStoredDamaged);
  return platform::crypto::Pbkdf2HmacSha256(text, salt, rounds, 32);
}

Result<std::string> OpenWith(std::string_view password, std::string_view salt, uint64_t rounds,
                             uint64_t roundsTemp, std::string_view checkHash, SharedText& temp) {
  if (rounds > config::roundsMax) return Fail(ErrStoredDamaged);
  if (roundsTemp == 0) roundsTemp = 1;
  std::string quick = temp.Get();
  if (!quick.empty()) {
    auto h = Hash32(password, salt, roundsTemp);
    if (!h) return Fail(h.error());
    if (!platform::crypto::ConstantTimeEqual(*h, quick)) return Fail(config::ErrPasswordMismatch);
    if (roundsTemp == 1) return h;
    return Hash32(password, salt, 1);
  }
  auto key = config::OpenPassword(password, salt, rounds, checkHash);
  if (!key) return Fail(key.error());
  if (roundsTemp == 1) {
    temp.Set(*key);
  } else {
    auto t = Hash32(password, salt, roundsTemp);
    if (!t) return Fail(t.error());
    temp.Set(std::move(*t));
  }
  return key;
}

bool IsMismatch(const platform::error::Error& err) {
  return platform::error::Is(err, config::ErrPasswordMismatch);
}

utils::ERROR SysErr(const platform::error::Error& err) {
  if (platform::error::Is(err, ErrStoredDamaged)) return Damaged();
  return utils::NewErrorSysSelf(err);
}

void LogErr(const utils::ERROR& err) {
  platform::log::LogZero().Error().Str("ERR", err.String()).Send();
}

}  // namespace keystore::v2
