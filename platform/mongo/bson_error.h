#pragma once

#include <bson/bson.h>

#include "platform/error/error.h"

namespace platform::mongo {

// The driver's error as our error value, with its text unchanged so that callers can look for
// server messages such as "duplicate key".
inline platform::error::Error ErrorFrom(const bson_error_t& err) {
  return platform::error::Error::New(err.message);
}

}  // namespace platform::mongo
