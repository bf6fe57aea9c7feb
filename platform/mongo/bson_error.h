#pragma once

#include <bson/bson.h>
#include <mongoc/mongoc.h>

#include "platform/error/error.h"

namespace platform::mongo {

extern const platform::error::Error ErrUnavailable;

// The driver's error as our error value, with its text unchanged so that callers can look for
// server messages such as "duplicate key". A failure to reach a server, or a connection lost on
// the way, carries ErrUnavailable as its cause.
inline platform::error::Error ErrorFrom(const bson_error_t& err) {
  if (err.domain == MONGOC_ERROR_STREAM || err.domain == MONGOC_ERROR_SERVER_SELECTION) {
    return platform::error::Error::WithCause(err.message, ErrUnavailable);
  }
  return platform::error::Error::New(err.message);
}

}  // namespace platform::mongo
