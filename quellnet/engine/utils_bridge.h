#pragma once

// The shared utilities the engine draws on, in one place.

#include "quellnet/engine/utils_standin.h"

namespace quellnet::engine {

using standin::BytesToUint32;
using standin::GetAccNumber;
using standin::SyncList;
using standin::Uint32ToBytes;

}  // namespace quellnet::engine
