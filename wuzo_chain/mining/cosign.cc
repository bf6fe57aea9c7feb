/*
 * Answers a producer's request to co-sign a block head. Sign decodes and filters the request and
 * takes the chain's lock for reading; SignLocked then checks slot, producer, election and block,
 * and signs with the coinbase key. Three maps remember what was signed, by slot, by height and by
 * hash, so a repeated request gets its stored answer and a rival head of the same producer is
 * refused.
 */
#include "wuzo_chain/mining/cosign.h"

#include <algorithm>
#include <shared_mutex>

#include "keystore/adapter/crypto/crypto.h"
#include "utils/bytes.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/mining/chain.h"
#include "wuzo_chain/mining/import.h"
#include "wuzo_chain/mining/log.h"
#include "wuzo_chain/mining/node_state.h"
#include "wuzo_chain/mining/production.h"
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

namespace {

namespace cfg = wuzo_chain::config;
using platform::error::Fail;

std::string AddrKeyCosign(const AddressCoin& a) {
  return std::string(a.Bytes().begin(), a.Bytes().end());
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
  // Read only: the producer that asks holds its own lock, never this one; this node's producer
  // lends its hold while it waits for answers itself.
  ReadHold hold = HoldForRead(c.state.workModeLockStatic, c.clock, ctx_.LockWait);
  if (!hold) return Fail(ErrCosignBusy);
  // Taken after the read hold, so a request waiting for a busy chain does not block the others.
  // Held through signing, or two rival heads could both pass the map checks.
  std::lock_guard guard(mu_);
  return SignLocked(bhvo);
}

// Needs the read hold and mu_. The maps are written only once the answer is built, so a refused
// head is not recorded and may be asked for again.
Result<std::string> Cosigner::SignLocked(BlockHeadVO& bhvo) {
  ChainCore& c = *ctx_.Core;
  const BlockHead& h = *bhvo.BH;
  // Must precede the slot check, where a repeated head would be refused because of its own entry.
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
  // elected can only be true when a coinbase exists, so cb is not dereferenced when empty. The
  // slot's own witness is the producer and does not co-sign itself.
  if (!elected || *slot->Addr == cb->Addr) return Fail(ErrCosignNotWitness);
  const std::pair<uint64_t, std::string> slotKey{h.GroupHeight, AddrKeyCosign(*slot->Addr)};
  const std::pair<uint64_t, std::string> heightKey{h.Height, slotKey.second};
  auto atHeight = byHeight_.find(heightKey);
  // While a signed head's slot can still make its block, the producer may offer that height again
  // from a later slot only on the same parent: a retry, not the other side of a fork.
  const bool open = atHeight != byHeight_.end() && c.clock.UnixSeconds() <= atHeight->second.until;
  // Say a head of group 7 at height 50 on parent P was signed. Another head for group 7 is
  // refused; one from group 8 at height 50 passes on P, but on another parent only after the
  // window has ended.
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
  bySlot_[slotKey] = {h.Hash, h.Height, 0, h.Previousblockhash};
  // Rounds up to whole seconds, so a block time of 2.5 s counts as 3.
  const int64_t blockTime = (c.wc.Context().BlockTime + cfg::kSecond - 1) / cfg::kSecond;
  const int64_t until = slot->CreateBlockTime + 2 * blockTime + kSignWaitSeconds + 1;
  // A retry keeps the later of the two ends, so signing again does not shorten an open window.
  byHeight_[heightKey] = {h.Hash, h.Height, open ? std::max(until, atHeight->second.until) : until,
                          h.Previousblockhash};
  answers_[h.Hash] = {*answer, h.Height, 0, h.Previousblockhash};
  slot->SignExist = true;
  return *answer;
}

// A refusal reaches the caller as an empty string; the reason goes only to the log.
std::string Cosigner::Receive(const std::string& content) {
  auto r = Sign(content);
  if (!r) {
    LogInfo("co-sign refused: %s", r.error().Text());
    return {};
  }
  return std::move(*r);
}

// With a counted height of 100, entries for 100 and below go and 101 stays. The caller holds mu_.
void Cosigner::ForgetLocked(uint64_t countedHeight) {
  auto below = [&](const auto& e) { return e.second.height <= countedHeight; };
  std::erase_if(bySlot_, below);
  std::erase_if(byHeight_, below);
  std::erase_if(answers_, below);
}

}  // namespace wuzo_chain::mining
