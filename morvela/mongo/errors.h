#pragma once

#include "platform/error/error.h"

namespace morvela::mongo {

// No document has the requested id: the client's own no-documents value, so callers may compare
// either by identity.
extern const platform::error::Error& ErrNotFound;
// An id text that is not 24 hexadecimal characters.
extern const platform::error::Error ErrInvalidObjectId;

}  // namespace morvela::mongo
