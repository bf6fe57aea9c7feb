#pragma once

// Replay records. The signing bytes cover neither an input's nonce nor its key, so a counted
// transaction resent with the next nonce would be valid again. Per sender, the SHA3-256 of the
// bytes its input 0 signs is recorded with the transaction's lock height; while that height has
// not passed, the same signed bytes are refused.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "wuzo_chain/mining/state/leveldb.h"
#include "wuzo_chain/mining/transaction/transaction.h"

namespace wuzo_chain::mining {

// 01 39, temporary store: sender address + digest → lock height, 8 bytes little-endian.
inline constexpr std::string_view DBKEY_signed_digest{"\x01\x39", 2};

std::string SignedDigestKey(const AddressCoin& sender, std::string_view digest);
Error SaveSignedDigest(LevelDB& temp, const AddressCoin& sender, std::string_view digest,
                       uint64_t lockHeight);
// The lock height recorded for the sender and digest, none without a record.
std::optional<uint64_t> SignedDigestLock(const LevelDB& temp, const AddressCoin& sender,
                                         std::string_view digest);
// True when a record's lock height is at least height.
bool SignedDigestSeen(const LevelDB& temp, const AddressCoin& sender, std::string_view digest,
                      uint64_t height);

// The SHA3-256 of the bytes input 0 of tx signs; empty without an input.
std::string SignedDigestOf(TxItr& tx);
// What counting tx records: nothing unless its input 0 carries a nonce. A record with a later
// lock height stays.
Error SaveSignedDigestOfTx(const TxEnv& env, TxItr& tx);
// Whether tx repeats the signed bytes of a counted transaction of its sender at height.
bool SignedDigestSeenTx(const TxEnv& env, TxItr& tx, uint64_t height);

}  // namespace wuzo_chain::mining
