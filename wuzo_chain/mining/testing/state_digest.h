#pragma once

// A digest of a node's account state, for comparing two nodes or two runs: SHA-256 over the
// temporary store's entries in store-key order, pending writes included, leaving out what is
// local to a node (its balance history 01 03 and 01 17) and the snapshot keys (01 1B, 01 1C).
// Each entry adds its store key and its value, each preceded by its length as 8 bytes
// little-endian.

#include <string>

#include "wuzo_chain/db/leveldb/leveldb.h"

namespace wuzo_chain::mining::testing {

// 32 bytes.
std::string StateDigest(db::leveldb::LevelDB& temp);

}  // namespace wuzo_chain::mining::testing
