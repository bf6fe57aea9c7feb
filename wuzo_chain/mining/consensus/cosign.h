#pragma once

// The co-signing side of production: a witness asked (10230) to co-sign another witness's block
// checks it as its own import would, without placing anything, and signs at most one head per
// slot; and per producer and height, while the signed head's slot can still make its block (two
// block times and the co-signing wait after its slot time), only heads on the same parent, so
// that it never signs both sides of a fork. A producer's retry of a failed round from its next
// slot is signed, and after the window any parent is, as another producer's head always is: that
// is how the chain goes on after rounds whose co-signing failed. What it signed is committed to
// the node's main store before the answer leaves and read back at the first request after a
// start, so that a co-signer started again refuses what it refused before; a signature it cannot
// record it does not give. Asked while its own round waits for answers to co-sign a head on a
// block not placed here (the block waits for that round), it gives the round up and judges the
// head once the block is placed.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "keystore/adapter/keystore_interface.h"
#include "platform/clock/clock.h"
#include "platform/error/error.h"
#include "wuzo_chain/db/leveldb/leveldb.h"
#include "wuzo_chain/mining/block/placement.h"

namespace wuzo_chain::mining {

// Why a co-signing request gets no answer.
extern const Error ErrCosignDecode;        // "co-sign request does not decode"
extern const Error ErrCosignStartHash;     // "co-sign request of another chain"
extern const Error ErrCosignHasExtSign;    // "co-sign request already carries co-signatures"
extern const Error ErrCosignBusy;          // "chain busy past the answer window"
extern const Error ErrCosignNoSlot;        // "no slot for the block"
extern const Error ErrCosignProducerSign;  // "head not signed by the slot's witness"
extern const Error ErrCosignNotWitness;    // "this node is no witness of the block's election"
extern const Error
    ErrCosignOtherHead;  // "another head of the producer signed at its slot or height"
extern const Error ErrCosignAdmission;     // "block refused by the signing check"
extern const Error ErrCosignBlockRefused;  // "block refused by the placement checks"
extern const Error ErrCosignKey;           // "coinbase key not available"
extern const Error ErrCosignNotRecorded;   // "co-signature not recorded in the store"
// A head dated before its slot gets ErrBlockTimeBeforeSlot, as its import would.

// Core and Keystore are required and outlive the co-signer.
struct CosignContext {
  ChainCore* Core = nullptr;
  keystore::adapter::KeystoreInterface* Keystore = nullptr;
  std::string Password;        // unlocks the coinbase key
  std::string StartBlockHash;  // of the chain this node follows; empty accepts any
  const TxCtrlRegistry* Registry = nullptr;
  // How long a request may wait for the node's work-mode lock: the asker waits no longer.
  platform::clock::Duration LockWait = std::chrono::seconds(10);
  // Where what was signed is recorded; the node's main store unless given.
  db::leveldb::LevelDB* Store = nullptr;
  // Ends the collecting of this node's own producer (Producer::AbandonRound). With it, a head
  // whose parent is not placed because that round keeps the parent waiting is judged once the
  // round is over; without it, at once.
  std::function<void()> AbandonOwnRound;
};

// 01 40, main store: head hash → what was signed for it, kept until its height is counted.
inline constexpr std::string_view DBKEY_cosign_signed{"\x01\x40", 2};

// One signature given: the head's group height, height, producer address bytes, hash and
// parent; the end of its slot's chance to make its block, in Unix seconds; the answer.
struct CosignRecord {
  uint64_t groupHeight = 0;
  uint64_t height = 0;
  int64_t until = 0;
  std::string producer;
  std::string hash;
  std::string parent;
  std::string answer;
};

// The records under DBKEY_cosign_signed; unreadable ones are left out.
std::vector<CosignRecord> ReadCosignRecords(const db::leveldb::LevelDB& store);

class Cosigner {
 public:
  explicit Cosigner(CosignContext ctx) : ctx_(std::move(ctx)) {}
  Cosigner(const Cosigner&) = delete;
  Cosigner& operator=(const Cosigner&) = delete;

  // 10230: the BlockSign answer, or the reason for answering nothing. The same head asked again
  // gets the same answer.
  Result<std::string> Sign(const std::string& content);
  // The receiver: the answer, empty for a refusal.
  std::string Receive(const std::string& content);

 private:
  Result<std::string> SignLocked(BlockHeadVO& bhvo);
  // Drops the records of heights at or below the counted height, in memory and in the store: no
  // block goes there any more.
  void ForgetLocked(uint64_t countedHeight);
  // The records of the store, read at the first request after a start.
  void LoadLocked();
  Error StoreLocked(const CosignRecord& r);
  void AddLocked(const CosignRecord& r);
  db::leveldb::LevelDB* StoreOf() const;

  CosignContext ctx_;
  std::mutex mu_;
  struct Signed {
    std::string hash;  // of the head, or the answer given for it
    uint64_t height = 0;
    int64_t until = 0;   // Unix seconds: the end of the slot's chance to make its block
    std::string parent;  // of the head signed
  };
  // (group height, producer address bytes) → the head signed; (height, producer address bytes)
  // → the head signed; head hash → the answer.
  std::map<std::pair<uint64_t, std::string>, Signed> bySlot_;    // guarded by mu_
  std::map<std::pair<uint64_t, std::string>, Signed> byHeight_;  // guarded by mu_
  std::map<std::string, Signed> answers_;                        // guarded by mu_
  bool loaded_ = false;                                          // guarded by mu_
};

}  // namespace wuzo_chain::mining
