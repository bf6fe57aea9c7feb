#include "wuzo_chain/mining/consensus/cosign.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string_view>
#include <vector>

#include "keystore/adapter/crypto/crypto.h"
#include "utils/bytes.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/mining/block/chain.h"
#include "wuzo_chain/mining/block/import.h"
#include "wuzo_chain/mining/block/node_state.h"
#include "wuzo_chain/mining/consensus/production.h"
#include "wuzo_chain/mining/state/log.h"
#include "wuzo_chain/protos/blocksign.rec.h"

namespace wuzo_chain::mining {

const Error ErrCosignDecode = Error::New("co-sign request does not decode");
const Error ErrCosignStartHash = Error::New("co-sign request of another chain");
const Error ErrCosignHasExtSign = Error::New("co-sign request already carries co-signatures");
const Error ErrCosignBusy = Error::New("chain busy past the answer window");
const Error ErrCosignNoSlot = Error::New("no slot for the block");
const Error ErrCosignProducerSign = Error::New("head not signed by the slot's witness");
const Error ErrCosignNotWitness = Error::New("this node is no witness of the block's election");
const Error ErrCosignOtherHead =
    Error::New("another head of the producer signed at its slot or height");
const Error ErrCosignAdmission = Error::New("block refused by the signing check");
const Error ErrCosignBlockRefused = Error::New("block refused by the placement checks");
const Error ErrCosignKey = Error::New("coinbase key not available");
const Error ErrCosignNotRecorded = Error::New("co-signature not recorded in the store");

namespace {

namespace cfg = wuzo_chain::config;
using platform::error::Fail;

std::string AddrKeyCosign(const AddressCoin& a) {
  return std::string(a.Bytes().begin(), a.Bytes().end());
}

std::string SignedKey(std::string_view hash) {
  std::string k(DBKEY_cosign_signed);
  k.append(hash);
  return k;
}

// Integers as 8 bytes little-endian, byte fields each after its length as 8 bytes.
std::string EncodeSigned(const CosignRecord& r) {
  std::string out = utils::Uint64ToBytes(r.groupHeight) + utils::Uint64ToBytes(r.height) +
                    utils::Uint64ToBytes(static_cast<uint64_t>(r.until));
  for (const std::string* f : {&r.producer, &r.hash, &r.parent, &r.answer}) {
    out += utils::Uint64ToBytes(f->size());
    out += *f;
  }
  return out;
}

std::optional<CosignRecord> DecodeSigned(std::string_view in) {
  auto number = [&in](uint64_t& v) {
    if (in.size() < 8) return false;
    v = utils::BytesToUint64(in.substr(0, 8));
    in.remove_prefix(8);
    return true;
  };
  CosignRecord r;
  uint64_t until = 0;
  if (!number(r.groupHeight) || !number(r.height) || !number(until)) return std::nullopt;
  r.until = static_cast<int64_t>(until);
  for (std::string* f : {&r.producer, &r.hash, &r.parent, &r.answer}) {
    uint64_t n = 0;
    if (!number(n) || n > in.size()) return std::nullopt;
    f->assign(in.substr(0, n));
    in.remove_prefix(n);
  }
  if (!in.empty() || r.hash.empty()) return std::nullopt;
  return r;
}

// A block that waited for this node's own round takes the lock within a few tries once the
// round is over.
constexpr platform::clock::Duration kParentGrace = std::chrono::milliseconds(500);
constexpr platform::clock::Duration kParentPoll = std::chrono::milliseconds(20);

bool ParentPlaced(ChainCore& c, const BlockHead& h) {
  Witness* pre = FindPreWitnessForBlock(c.wc, h.Previousblockhash);
  return pre && pre->Block;
}

// Signed by the witness of the slot it names: no one else may end this node's round.
bool FromSlotWitness(ChainCore& c, const BlockHeadVO& bhvo) {
  auto [slot, beyond] = FindWitnessForBlockOnly(c.wc, bhvo);
  return slot && slot->Addr && bhvo.BH->CheckBlockHead(slot->Puk);
}

}  // namespace

Result<std::string> Cosigner::Sign(const std::string& content) {
  auto parsed = ParseBlockHeadVOProto(&content, ctx_.Registry);
  if (!parsed || !*parsed) return Fail(ErrCosignDecode);
  BlockHeadVO& bhvo = **parsed;
  if (!ctx_.StartBlockHash.empty() && bhvo.StaretBlockHash != ctx_.StartBlockHash) {
    return Fail(ErrCosignStartHash);
  }
  // A co-signature covers the head without co-signatures; one carrying some is not a request.
  if (!bhvo.BH->ExtSign.empty()) return Fail(ErrCosignHasExtSign);
  ChainCore& c = *ctx_.Core;
  const platform::clock::Duration deadline = c.clock.Now() + ctx_.LockWait;
  bool sawRound = false;
  // Once this node's own round is over: until when the parent may still be placed.
  constexpr platform::clock::Duration kUnset = platform::clock::Duration::max();
  platform::clock::Duration graceEnd = kUnset;
  for (;;) {
    const platform::clock::Duration now = c.clock.Now();
    {
      // Read only: the producer that asks holds its own lock, never this one; this node's
      // producer lends its hold while it waits for answers itself.
      ReadHold hold = HoldForRead(c.state.workModeLockStatic, c.clock,
                                  std::max(deadline - now, platform::clock::Duration::zero()));
      if (!hold) return Fail(ErrCosignBusy);
      std::lock_guard guard(mu_);
      if (!loaded_) {
        LoadLocked();
        loaded_ = true;
      }
      // While this node's own round waits for its answers, the blocks that came meanwhile wait
      // for it too. A head on one of them comes from a peer that placed it, so this node's round
      // has been overtaken: it is given up, and the head judged once the parent is placed, within
      // the asker's wait. Refused at once, the head's round would fail too, and its producer,
      // left waiting on a silent witness, would keep the next blocks unplaced on its own node in
      // turn: the chain would stop.
      // A head signed before gets its answer again at once.
      const bool placed = answers_.contains(bhvo.BH->Hash) || ParentPlaced(c, *bhvo.BH);
      if (hold.Lent() && !placed && ctx_.AbandonOwnRound && FromSlotWitness(c, bhvo)) {
        sawRound = true;
        graceEnd = kUnset;
        ctx_.AbandonOwnRound();
      } else if (sawRound && graceEnd == kUnset) {
        graceEnd = now + kParentGrace;
      }
      const bool wait = sawRound && !placed && now < std::min(deadline, graceEnd);
      if (!wait) return SignLocked(bhvo);
    }
    c.clock.WaitFor(kParentPoll, std::stop_token());
  }
}

Result<std::string> Cosigner::SignLocked(BlockHeadVO& bhvo) {
  ChainCore& c = *ctx_.Core;
  const BlockHead& h = *bhvo.BH;
  if (auto it = answers_.find(h.Hash); it != answers_.end()) return it->second.hash;
  ForgetLocked(c.chain.GetCurrentBlock());

  auto [slot, beyond] = FindWitnessForBlockOnly(c.wc, bhvo);
  if (!slot || !slot->Addr) return Fail(ErrCosignNoSlot);
  // The hash was rebuilt from the head bytes when the request was decoded.
  if (!h.CheckBlockHead(slot->Puk)) return Fail(ErrCosignProducerSign);
  if (auto err = CheckBlockTimeInSlot(c, h, *slot)) return Fail(err);
  auto cb = ctx_.Keystore->GetCoinbase();
  bool elected = false;
  if (cb && slot->WitnessBigGroup) {
    for (auto& w : slot->WitnessBigGroup->Witnesses) {
      elected = elected || (w->Addr && *w->Addr == cb->Addr);
    }
  }
  if (!elected || *slot->Addr == cb->Addr) return Fail(ErrCosignNotWitness);
  const std::pair<uint64_t, std::string> slotKey{h.GroupHeight, AddrKeyCosign(*slot->Addr)};
  const std::pair<uint64_t, std::string> heightKey{h.Height, slotKey.second};
  auto atHeight = byHeight_.find(heightKey);
  // While a signed head's slot can still make its block, the producer may offer that height again
  // from a later slot only on the same parent: a retry, not the other side of a fork.
  const bool open = atHeight != byHeight_.end() && c.clock.UnixSeconds() <= atHeight->second.until;
  if (bySlot_.contains(slotKey) || (open && atHeight->second.parent != h.Previousblockhash)) {
    LogWarn("CheckSign 已经签过名了 %d %d", h.GroupHeight, h.Height);
    return Fail(ErrCosignOtherHead);
  }
  if (!CheckBlockSign(c, bhvo)) return Fail(ErrCosignAdmission);
  if (checkTxOfImportBlock(c, bhvo) || CheckWitnessBlock(c, bhvo)) {
    return Fail(ErrCosignBlockRefused);
  }

  auto [unused, prk, puk, err] = ctx_.Keystore->GetKeyByAddr(cb->Addr, ctx_.Password);
  if (err) return Fail(ErrCosignKey);
  auto sign = keystore::adapter::crypto::Sign(prk, utils::String2bytes(h.Serialize()));
  protos::BlockSign rec;
  rec.Sign = std::string(sign.begin(), sign.end());
  rec.Witness = AddrKeyCosign(cb->Addr);
  auto answer = rec.Marshal();
  if (!answer) return Fail(answer.error());
  const int64_t blockTime = (c.wc.Context().BlockTime + cfg::kSecond - 1) / cfg::kSecond;
  CosignRecord r;
  r.groupHeight = h.GroupHeight;
  r.height = h.Height;
  r.until = slot->CreateBlockTime + 2 * blockTime + kSignWaitSeconds + 1;
  r.producer = slotKey.second;
  r.hash = h.Hash;
  r.parent = h.Previousblockhash;
  r.answer = *answer;
  // What was signed outlives the process before anyone holds the signature: a co-signer that
  // starts again then still refuses the other side of what it signed.
  if (Error err = StoreLocked(r)) {
    LogWarn("co-signature not recorded: %s", err.Text());
    return Fail(ErrCosignNotRecorded);
  }
  AddLocked(r);
  slot->SignExist = true;
  return *answer;
}

db::leveldb::LevelDB* Cosigner::StoreOf() const {
  return ctx_.Store ? ctx_.Store : ctx_.Core->env.LevelDB;
}

Error Cosigner::StoreLocked(const CosignRecord& r) {
  db::leveldb::LevelDB* store = StoreOf();
  if (!store) return ErrCosignNotRecorded;
  const std::string key = SignedKey(r.hash);
  if (Error err = store->Set(key, EncodeSigned(r))) return err;
  const std::string keys[] = {key};
  if (Error err = store->Commit(keys)) {
    // Not left pending for a later commit to write.
    (void)store->Remove(key);
    return err;
  }
  return Error();
}

void Cosigner::AddLocked(const CosignRecord& r) {
  bySlot_[{r.groupHeight, r.producer}] = {r.hash, r.height, r.until, r.parent};
  // Signed twice at one height only on one parent, or after the first window ended: the later
  // window is the one that still binds.
  Signed& at = byHeight_[{r.height, r.producer}];
  if (at.hash.empty() || r.until >= at.until) at = {r.hash, r.height, r.until, r.parent};
  answers_[r.hash] = {r.answer, r.height, r.until, r.parent};
}

void Cosigner::LoadLocked() {
  db::leveldb::LevelDB* store = StoreOf();
  if (!store) return;
  auto records = ReadCosignRecords(*store);
  for (const CosignRecord& r : records) AddLocked(r);
  if (!records.empty()) LogInfo("co-signatures read back from the store: %d", records.size());
}

std::vector<CosignRecord> ReadCosignRecords(const db::leveldb::LevelDB& store) {
  std::vector<CosignRecord> out;
  for (const auto& [key, value] : store.WrapLevelDBPrekeyRange(DBKEY_cosign_signed)) {
    auto r = DecodeSigned(value);
    if (!r) {
      LogWarn("co-signature record unreadable, %d bytes", value.size());
      continue;
    }
    out.push_back(std::move(*r));
  }
  return out;
}

std::string Cosigner::Receive(const std::string& content) {
  auto r = Sign(content);
  if (!r) {
    LogInfo("co-sign refused: %s", r.error().Text());
    return {};
  }
  return std::move(*r);
}

void Cosigner::ForgetLocked(uint64_t countedHeight) {
  auto below = [&](const auto& e) { return e.second.height <= countedHeight; };
  std::vector<std::string> gone;
  for (const auto& [hash, a] : answers_) {
    if (a.height <= countedHeight) gone.push_back(SignedKey(hash));
  }
  std::erase_if(bySlot_, below);
  std::erase_if(byHeight_, below);
  std::erase_if(answers_, below);
  db::leveldb::LevelDB* store = StoreOf();
  if (gone.empty() || !store) return;
  // One that stays is forgotten again after the next start.
  (void)store->Del(gone);
  if (Error err = store->Commit(gone)) LogWarn("co-signature records not removed: %s", err.Text());
}

}  // namespace wuzo_chain::mining
