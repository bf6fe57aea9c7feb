/*
 * Turns passwords into keys with PBKDF2 and maps failures to the key store's error codes. OpenWith
 * is the way in: it checks a password against the quick value in temp when there is one, and
 * otherwise against the slow stored check value, after which it fills temp for the next call.
 * Key32 wraps Hash32's bytes as a secret, and SysErr turns their errors into a utils::ERROR.
 */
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

Result<secret::Secret> Key32(std::string_view text, std::string_view salt, uint64_t rounds) {
  auto h = Hash32(text, salt, rounds);
  if (!h) return Fail(h.error());
  return secret::Secret::Take(std::move(*h));
}

Result<secret::Secret> OpenWith(std::string_view password, std::string_view salt, uint64_t rounds,
                                uint64_t roundsTemp, std::string_view checkHash,
                                SharedSecret& temp) {
  // The quick path below does not use rounds, so without this test a damaged count would pass
  // unnoticed while temp is filled.
  if (rounds > config::roundsMax) return Fail(ErrStoredDamaged);
  if (roundsTemp == 0) roundsTemp = 1;
  secret::Secret quick = temp.Get();
  if (!quick.empty()) {
    auto h = Key32(password, salt, roundsTemp);
    if (!h) return Fail(h.error());
    if (!platform::crypto::ConstantTimeEqual(h->view(), quick.view()))
      return Fail(config::ErrPasswordMismatch);
    // With one round the compared hash is itself the key; another count makes it a check value
    // only, and the key is derived separately.
    if (roundsTemp == 1) return h;
    return Key32(password, salt);
  }
  auto opened = config::OpenPassword(password, salt, rounds, checkHash);
  if (!opened) return Fail(opened.error());
  secret::Secret key = secret::Secret::Take(std::move(*opened));
  if (roundsTemp == 1) {
    temp.Set(key.Clone());
  } else {
    auto t = Key32(password, salt, roundsTemp);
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
