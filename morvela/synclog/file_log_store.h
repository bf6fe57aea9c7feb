#pragma once

#include "morvela/synclog/log_store.h"

namespace morvela::synclog {

// Opens a cluster's message log store on disk with the import's settings: no encryption, S2
// block compression, stream "db-global" on file storage, the store's defaults otherwise.
LogStoreOpener FileLogStoreOpener();

}  // namespace morvela::synclog
