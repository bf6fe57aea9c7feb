/*
 * Provides the models' error values; the not-found one refers to the client's own object.
 */
#include "morvela/mongo/errors.h"

#include "platform/mongo/collection.h"

namespace morvela::mongo {

const platform::error::Error& ErrNotFound = platform::mongo::ErrNoDocuments;
const platform::error::Error ErrInvalidObjectId = platform::error::Error::New("invalid objectId");

}  // namespace morvela::mongo
