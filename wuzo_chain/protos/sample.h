#pragma once

// Large, fully filled chain records shared by the package's tests and the codec benchmark.

#include <cstdint>
#include <string>

#include "wuzo_chain/protos/blockheadandtxs.rec.h"
#include "wuzo_chain/protos/snapshotchain.rec.h"

namespace wuzo_chain::protos {

// A block of `txs` pay transactions, each with one input and two outputs, their encodings in
// TxBs and their ids in the head.
BlockHeadAndTxs SampleBlock(int txs);

// A chain snapshot with `witnesses` full witness entries (each with its block and votes), small
// groups, rounds and a balance manager whose maps hold `witnesses` entries each, keyed by
// address bytes that are not valid UTF-8, or printable ones with `utf8` (for runtimes that
// refuse other text keys).
SnapshotChain SampleSnapshot(int witnesses, bool utf8 = false);

// The 25 address bytes of witness i: prefix, 20 varying bytes, 4 check bytes holding 00 and FF;
// with `utf8` every byte is mapped onto a printable character.
std::string SampleAddress(uint64_t i, bool utf8 = false);

}  // namespace wuzo_chain::protos
