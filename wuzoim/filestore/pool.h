#pragma once

#include <cstdint>
#include <string>

namespace wuzoim::filestore {

using Buffer = std::string;

// An empty buffer from the block buffer pools (1, 4 and 8 MiB classes) or a new one.
Buffer getMsgBlockBuf(int64_t sz);
// Gives a buffer back to the pools; small ones are simply freed.
void recycleMsgBlockBuf(Buffer&& buf);

// Drops everything the pools hold (the pools may do so at any time anyway).
void drainMsgBlockPools();

}  // namespace wuzoim::filestore
