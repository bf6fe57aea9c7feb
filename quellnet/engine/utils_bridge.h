#pragma once

// The shared utilities the engine draws on, in one place.

#include "utils/acc.h"
#include "utils/bytes.h"
#include "utils/sync_list.h"

namespace quellnet::engine {

using utils::BytesToUint32;
using utils::GetAccNumber;
using utils::SyncList;
using utils::Uint32ToBytes;

}  // namespace quellnet::engine
