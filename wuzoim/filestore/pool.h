#pragma once

#include <cstdint>

#include "platform/memory/huge_pages.h"

namespace wuzoim::filestore {

// A block's bytes in memory. The pooled sizes are filled whole by one read or decode right after
// they are made, so they live on aligned huge pages, which takes a fault per 2 MiB filled.
using Buffer = platform::memory::HugePageString;

// An empty buffer from the block buffer pools (1, 4 and 8 MiB classes) or a new one.
Buffer getMsgBlockBuf(int64_t sz);
// Gives a buffer back to the pools; small ones are simply freed.
void recycleMsgBlockBuf(Buffer&& buf);

// Drops everything the pools hold (the pools may do so at any time anyway).
void drainMsgBlockPools();

}  // namespace wuzoim::filestore
