/*
 * Builds an error text from a caller's context and libcrypto's latest queued error, then empties
 * the queue.
 */
#include "platform/crypto/openssl_error.h"

#include <openssl/err.h>

namespace platform::crypto {

std::string OpenSslError(std::string_view context) {
  unsigned long code = ERR_peek_last_error();
  std::string text(context);
  text += ": ";
  if (code == 0) {
    text += "unknown libcrypto failure";
  } else {
    char buf[256];
    // Longer text is cut to fit buf and still ends in a null byte.
    ERR_error_string_n(code, buf, sizeof buf);
    text += buf;
  }
  ERR_clear_error();
  return text;
}

}  // namespace platform::crypto
