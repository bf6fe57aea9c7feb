#pragma once

// Opening values at rest: the key of a password is handed out only after the password matched its
// owner's check value, and the one-iteration value that makes later checks cheap is kept beside
// the owner, safe to read and fill from any thread.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>

#include "keystore/secret/secret.h"
#include "platform/error/error.h"
#include "utils/error.h"

namespace keystore::v2 {

// A value that threads holding only a shared lock (or none) may fill and read; readers get their
// own copy.
template <class T>
class Shared {
 public:
  Shared() = default;
  Shared(const Shared& o) : v_(o.Get()) {}
  Shared& operator=(const Shared& o) {
    if (this != &o) Set(o.Get());
    return *this;
  }
  T Get() const {
    std::lock_guard l(mu_);
    if constexpr (std::is_copy_constructible_v<T>) {
      return v_;
    } else {
      return v_.Clone();
    }
  }
  void Set(T v) {
    std::lock_guard l(mu_);
    v_ = std::move(v);
  }
  bool empty() const {
    std::lock_guard l(mu_);
    return v_.empty();
  }
  // Whether the value is v, or passes test, without a copy.
  bool Holds(std::string_view v) const {
    std::lock_guard l(mu_);
    return v_ == v;
  }
  template <class Test>
  bool Passes(const Test& test) const {
    std::lock_guard l(mu_);
    return test(v_);
  }

 private:
  mutable std::mutex mu_;
  T v_;
};

using SharedText = Shared<std::string>;
// The in-memory one-iteration check value, which is also the key of its owner's values at rest.
using SharedSecret = Shared<secret::Secret>;

// The 32-byte key (one iteration over salt) of password, when password matches: through the
// in-memory value temp when it is there, else through the stored check value, after which temp
// holds the one-iteration value. A mismatch is config::ErrPasswordMismatch; an empty check value
// matches nothing; a stored round count above config::roundsMax is ErrStoredDamaged, refused
// before any hashing.
platform::error::Result<secret::Secret> OpenWith(std::string_view password, std::string_view salt,
                                                 uint64_t rounds, uint64_t roundsTemp,
                                                 std::string_view checkHash, SharedSecret& temp);

// PBKDF2-HMAC-SHA256 of 32 bytes; more rounds than config::roundsMax are ErrStoredDamaged.
platform::error::Result<std::string> Hash32(std::string_view text, std::string_view salt,
                                            uint64_t rounds);
// The same for a key or a one-iteration check value: a secret.
platform::error::Result<secret::Secret> Key32(std::string_view text, std::string_view salt,
                                              uint64_t rounds = 1);

// Whether err is a password mismatch.
bool IsMismatch(const platform::error::Error& err);

// A stored value that cannot be what the key store wrote: a round count above config::roundsMax,
// or a value that does not belong with what is stored beside it. It is refused without being
// used, with the key store's code for a damaged file (40007).
extern const platform::error::Error ErrStoredDamaged;
utils::ERROR Damaged();

// The key store's result of a failed primitive: code 2 with its text; 40007 for a damaged value.
utils::ERROR SysErr(const platform::error::Error& err);
inline utils::ERROR Code(uint64_t code, std::string msg = {}) {
  return utils::ERROR{code, std::move(msg)};
}

// One error-level line on the console logger with the record's JSON text under "ERR".
void LogErr(const utils::ERROR& err);

}  // namespace keystore::v2
